#include "camera_session.h"

#include "report.h"

namespace morvax_demo {

namespace {

// The SDK writes at most MORVAX_TEXT_BUFFER_SIZE bytes, but need not
// terminate them; the extra byte is never written, so the text handed on to
// C_OpenMORVAX always ends inside the buffer. Lines print at most the
// SDK's bytes, control bytes escaped (printable_text).
static_assert(MORVAX_TEXT_BUFFER_SIZE == sdk_text_bytes, "the report lines show at most 40 bytes");
using TextBuffer = char[MORVAX_TEXT_BUFFER_SIZE + 1];

constexpr double bits_16 = 16.0;
constexpr double exposure_50_ms = 50000.0;  // microseconds
constexpr double gain_50 = 50.0;
constexpr double offset_50 = 50.0;

}  // namespace

std::optional<OpenCamera> bring_up_camera(StreamMode stream_mode) {
  std::uint32_t status = C_InitMORVAXResource();
  report("C_InitMORVAXResource() ret = %d\n", as_signed(status));

  const std::uint32_t camera_count = C_ScanMORVAX();
  report("C_ScanMORVAX() num = %d\n", as_signed(camera_count));
  if (camera_count == 0) return std::nullopt;

  TextBuffer id = {};
  status = C_GetMORVAXId(0, id);
  report("C_GetMORVAXId() ret = %d id = %s\n", as_signed(status), printable_text(id).text);

  MORVAX_HANDLE handle = C_OpenMORVAX(id);
  if (handle == nullptr) return std::nullopt;
  report("C_OpenMORVAX() handle = 0x%x\n", low_32_bits(handle));

  std::uint32_t read_mode_count = 0;
  status = C_GetMORVAXReadModeNumber(handle, &read_mode_count);
  report("C_GetMORVAXReadModeNumber() ret = %d modeNum = %d\n", as_signed(status),
         as_signed(read_mode_count));

  TextBuffer read_mode_name = {};
  status = C_GetMORVAXReadModeName(handle, 0, read_mode_name);
  report("C_GetMORVAXReadModeName() ret = %d modeName = %s\n", as_signed(status),
         printable_text(read_mode_name).text);

  status = C_SetMORVAXReadMode(handle, 0);
  report("C_SetMORVAXReadMode() read mode 0 ret = %d\n", as_signed(status));

  status = C_SetMORVAXStreamMode(handle, static_cast<std::uint32_t>(stream_mode));
  if (stream_mode == StreamMode::single_frame)
    report("C_SetMORVAXStreamMode() stream mode 0 ret = %d\n", as_signed(status));
  else
    report("C_SetMORVAXStreamMode() stream mode 1 ret = %d\n", as_signed(status));

  status = C_InitMORVAX(handle);
  report("C_InitMORVAX() ret = %d\n", as_signed(status));

  status = C_SetMORVAXDebayerOnOff(handle, 0);
  report("C_SetMORVAXDebayerOnOff() debayer false ret = %d\n", as_signed(status));

  status = C_SetMORVAXParam_Bits(handle, bits_16);
  report("C_SetMORVAXParam_Bits() 16 bits ret = %d\n", as_signed(status));

  double chip_width_mm = 0.0;
  double chip_height_mm = 0.0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  double pixel_width_um = 0.0;
  double pixel_height_um = 0.0;
  std::uint32_t bits_per_pixel = 0;
  status = C_GetMORVAXChipInfo(handle, &chip_width_mm, &chip_height_mm, &image_width, &image_height,
                               &pixel_width_um, &pixel_height_um, &bits_per_pixel);
  report(
      "C_GetMORVAXChipInfo() ret = %d chipw = %fmm chiph = %fmm imagew = %d imageh = %d "
      "pixelw = %fum pixelh = %fum bpp = %d\n",
      as_signed(status), chip_width_mm, chip_height_mm, as_signed(image_width),
      as_signed(image_height), pixel_width_um, pixel_height_um, as_signed(bits_per_pixel));

  status = C_SetMORVAXBinMode(handle, 1, 1);
  report("C_SetMORVAXBinMode() bin 1x1 ret = %d\n", as_signed(status));

  status = C_SetMORVAXResolution(handle, 0, 0, image_width, image_height);
  report("C_SetMORVAXResolution() resolution %d x %d ret = %d\n", as_signed(image_width),
         as_signed(image_height), as_signed(status));

  status = C_SetMORVAXParam_Exposure(handle, exposure_50_ms);
  report("C_SetMORVAXParam_Exposure() exposure 50ms ret = %d\n", as_signed(status));

  status = C_SetMORVAXParam_Gain(handle, gain_50);
  report("C_SetMORVAXParam_Gain() gain 50 ret = %d\n", as_signed(status));

  status = C_SetMORVAXParam_Offset(handle, offset_50);
  report("C_SetMORVAXParam_Offset() offset 50 ret = %d\n", as_signed(status));

  return OpenCamera{handle, image_width, image_height};
}

void shut_down_camera(MORVAX_HANDLE handle) {
  std::uint32_t status = C_CloseMORVAX(handle);
  report("C_CloseMORVAX() ret = %d\n", as_signed(status));

  status = C_ReleaseMORVAXResource();
  report("C_ReleaseMORVAXResource() ret = %d\n", as_signed(status));
}

}  // namespace morvax_demo

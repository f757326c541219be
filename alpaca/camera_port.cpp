#include "camera_port.h"

#include <morvax_wrapper.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace morvax_alpaca {

namespace {

constexpr std::size_t kTextBytes = 40;  // the SDK's identifier and name buffers

// The SDK's resources are started with the first open camera and released
// with the last one.
std::mutex resources_mutex;
unsigned open_cameras = 0;

// A 40-byte text as the SDK wrote it: up to its terminator, or all 40 bytes
// when it wrote none.
std::string text_of(const char (&buffer)[kTextBytes + 1]) {
  return std::string(buffer, strnlen(buffer, kTextBytes));
}

void check(const char *call, std::uint32_t status) {
  if (status != 0) throw CameraError(call, status);
}

// Calls an export and throws on a non-zero status, naming it once.
#define MORVAX_CHECK(fn, ...) check(#fn, fn(__VA_ARGS__))

void start_resources() {
  if (open_cameras == 0) MORVAX_CHECK(C_InitMORVAXResource);
}

void release_resources() {
  if (open_cameras == 0) C_ReleaseMORVAXResource();
}

std::string camera_id(std::uint32_t index) {
  char id[kTextBytes + 1] = {};
  MORVAX_CHECK(C_GetMORVAXId, index, id);
  return text_of(id);
}

std::uint64_t sample_bytes(std::uint32_t bits) {
  return bits <= 8 ? 1 : 2;
}

}  // namespace

CameraError::CameraError(const std::string &call, std::uint32_t status)
    : std::runtime_error(call + " failed with status " + std::to_string(status) + " (0x" +
                         [status] {
                           char hex[16];
                           std::snprintf(hex, sizeof hex, "%X", status);
                           return std::string(hex);
                         }() +
                         ")") {}

const CameraRanges &camera_ranges() {
  // The camera's controls: range and value at power-up.
  static const CameraRanges ranges{
      {0, 600, 0},            // gain
      {0, 255, 10},           // offset
      {32, 3600000000.0, 0},  // exposure, microseconds
      {-50, 50, 0},           // cooler target, degrees Celsius
  };
  return ranges;
}

std::vector<std::string> scan_cameras() {
  std::lock_guard lock(resources_mutex);
  start_resources();
  std::vector<std::string> ids;
  try {
    const std::uint32_t count = C_ScanMORVAX();
    for (std::uint32_t i = 0; i < count && i < 64; ++i) ids.push_back(camera_id(i));
  } catch (...) {
    release_resources();
    throw;
  }
  release_resources();
  return ids;
}

std::uint64_t frame_buffer_size(const ChipInfo &chip, const FrameSettings &settings,
                                std::uint32_t channels, std::uint64_t mem_length) {
  const std::uint64_t frame =
      std::uint64_t{settings.width} * settings.height * channels * sample_bytes(settings.bits);
  const std::uint64_t largest = std::uint64_t{chip.width} * chip.height * 3 * 2;
  const std::uint64_t size = std::max(frame, mem_length);
  if (frame == 0 || size > largest || size > 0xFFFFFFFFull) return 0;
  return size;
}

std::unique_ptr<CameraPort> CameraPort::open(std::uint32_t index) {
  std::unique_ptr<CameraPort> port(new CameraPort);
  std::lock_guard lock(resources_mutex);
  start_resources();
  try {
    const std::uint32_t count = C_ScanMORVAX();
    if (index >= count)
      throw CameraError("C_ScanMORVAX found " + std::to_string(count) + " cameras, not camera " +
                        std::to_string(index));
    port->id_ = camera_id(index);
    char id[kTextBytes + 1] = {};
    std::memcpy(id, port->id_.data(), port->id_.size());
    port->handle_ = C_OpenMORVAX(id);
    if (!port->handle_) throw CameraError("C_OpenMORVAX gave no handle for \"" + port->id_ + "\"");
    ++open_cameras;
  } catch (...) {
    release_resources();
    throw;
  }
  // From here the destructor closes and releases.
  void *h = port->handle_;
  std::uint32_t modes = 0;
  MORVAX_CHECK(C_GetMORVAXReadModeNumber, h, &modes);
  for (std::uint32_t i = 0; i < modes && i < 16; ++i) {
    char name[kTextBytes + 1] = {};
    MORVAX_CHECK(C_GetMORVAXReadModeName, h, i, name);
    port->read_modes_.push_back(text_of(name));
  }
  if (port->read_modes_.empty()) throw CameraError("C_GetMORVAXReadModeNumber reported no mode");
  MORVAX_CHECK(C_SetMORVAXReadMode, h, 0);
  MORVAX_CHECK(C_SetMORVAXStreamMode, h, 0);
  MORVAX_CHECK(C_InitMORVAX, h);
  // A colour sensor is one that accepts debayering; frames stay raw.
  const bool colour = C_SetMORVAXDebayerOnOff(h, 1) == 0;
  MORVAX_CHECK(C_SetMORVAXDebayerOnOff, h, 0);
  MORVAX_CHECK(C_SetMORVAXParam_Bits, h, 16.0);
  double chip_w = 0, chip_h = 0;
  ChipInfo &chip = port->chip_;
  MORVAX_CHECK(C_GetMORVAXChipInfo, h, &chip_w, &chip_h, &chip.width, &chip.height,
               &chip.pixel_width_um, &chip.pixel_height_um, &chip.bits_per_pixel);
  if (chip.width == 0 || chip.height == 0 || chip.width > 65535 || chip.height > 65535)
    throw CameraError("C_GetMORVAXChipInfo gave an image of " + std::to_string(chip.width) + " x " +
                      std::to_string(chip.height));
  if (chip.bits_per_pixel == 0 || chip.bits_per_pixel > 16) chip.bits_per_pixel = 16;
  MORVAX_CHECK(C_SetMORVAXBinMode, h, 1, 1);
  MORVAX_CHECK(C_SetMORVAXResolution, h, 0, 0, chip.width, chip.height);
  port->colour_ = colour;
  FrameSettings &a = port->applied_;
  a.width = chip.width;
  a.height = chip.height;
  const CameraRanges &r = camera_ranges();
  a.gain = r.gain.start;
  a.offset = r.offset.start;
  a.exposure_us = r.exposure_us.start;
  return port;
}

CameraPort::~CameraPort() {
  close();
}

void CameraPort::close() noexcept {
  if (!handle_) return;
  C_CancelMORVAXExposingAndReadout(handle_);
  C_CloseMORVAX(handle_);
  handle_ = nullptr;
  std::lock_guard lock(resources_mutex);
  --open_cameras;
  release_resources();
}

void CameraPort::start_exposure(const FrameSettings &s) {
  FrameSettings &a = applied_;
  if (s.read_mode != a.read_mode) {
    MORVAX_CHECK(C_SetMORVAXReadMode, handle_, s.read_mode);
    a.read_mode = s.read_mode;
  }
  if (s.bits != a.bits) {
    MORVAX_CHECK(C_SetMORVAXParam_Bits, handle_, double(s.bits));
    a.bits = s.bits;
  }
  // Binning selects the whole binned chip, so the region follows it.
  const bool rebin = s.bin_x != a.bin_x || s.bin_y != a.bin_y;
  if (rebin) {
    MORVAX_CHECK(C_SetMORVAXBinMode, handle_, s.bin_x, s.bin_y);
    a.bin_x = s.bin_x;
    a.bin_y = s.bin_y;
  }
  if (rebin || s.x != a.x || s.y != a.y || s.width != a.width || s.height != a.height) {
    MORVAX_CHECK(C_SetMORVAXResolution, handle_, s.x, s.y, s.width, s.height);
    a.x = s.x, a.y = s.y, a.width = s.width, a.height = s.height;
  }
  if (s.exposure_us != a.exposure_us) {
    MORVAX_CHECK(C_SetMORVAXParam_Exposure, handle_, s.exposure_us);
    a.exposure_us = s.exposure_us;
  }
  if (s.gain != a.gain) {
    MORVAX_CHECK(C_SetMORVAXParam_Gain, handle_, s.gain);
    a.gain = s.gain;
  }
  if (s.offset != a.offset) {
    MORVAX_CHECK(C_SetMORVAXParam_Offset, handle_, s.offset);
    a.offset = s.offset;
  }
  MORVAX_CHECK(C_ExpMORVAXSingleFrame, handle_);
}

void CameraPort::prepare_frame(Frame &frame) {
  const FrameSettings &a = applied_;
  const std::uint64_t size = frame_buffer_size(chip_, a, 1, C_GetMORVAXMemLength(handle_));
  if (size == 0) {
    C_CancelMORVAXExposingAndReadout(handle_);
    throw CameraError("C_GetMORVAXMemLength: no frame buffer fits the frame of " +
                      std::to_string(a.width) + " x " + std::to_string(a.height));
  }
  frame.bytes.resize(size);
}

void CameraPort::read_frame(Frame &frame) {
  const FrameSettings &a = applied_;
  std::uint32_t w = 0, h = 0, bits = 0, channels = 0;
  MORVAX_CHECK(C_GetMORVAXSingleFrame, handle_, &w, &h, &bits, &channels, frame.bytes.data());
  if (w != a.width || h != a.height || bits != a.bits || channels != 1)
    throw CameraError("C_GetMORVAXSingleFrame gave a frame of " + std::to_string(w) + " x " +
                      std::to_string(h) + ", " + std::to_string(bits) + " bits, " +
                      std::to_string(channels) + " channels for " + std::to_string(a.width) +
                      " x " + std::to_string(a.height) + ", " + std::to_string(a.bits) +
                      " bits, 1 channel");
  frame.width = w;
  frame.height = h;
  frame.bits = bits;
  frame.channels = channels;
}

void CameraPort::cancel() {
  MORVAX_CHECK(C_CancelMORVAXExposingAndReadout, handle_);
}

double CameraPort::temperature() {
  return C_GetMORVAXParam_CurTempture(handle_);
}

void CameraPort::set_target_temperature(double celsius) {
  MORVAX_CHECK(C_SetMORVAXParam_TargetTemperature, handle_, celsius);
}

void CameraPort::set_cooler_power(double percent) {
  MORVAX_CHECK(C_SetMORVAXParam_CoolerPWM, handle_, percent);
}

}  // namespace morvax_alpaca

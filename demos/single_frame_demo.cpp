// single_frame_demo: brings camera 0 up in single-frame mode, takes one
// exposure, reads the frame, cancels exposing and readout, and shuts down.
#include <cstdint>

#include "camera_session.h"
#include "demo_programs.h"
#include "frame_buffer.h"
#include "morvax_wrapper.h"
#include "report.h"

namespace morvax_demo {

int run_single_frame_demo() {
  const auto camera = bring_up_camera(StreamMode::single_frame);
  if (!camera) return 0;
  MORVAX_HANDLE handle = camera->handle;

  std::uint32_t status = C_ExpMORVAXSingleFrame(handle);
  report("C_ExpMORVAXSingleFrame() ret = %d\n", as_signed(status));

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t channels = 0;
  std::uint8_t *frame =
      allocate_frame_buffer("C_GetMORVAXSingleFrame", camera->image_width, camera->image_height);
  if (frame != nullptr) {
    status = C_GetMORVAXSingleFrame(handle, &width, &height, &bits_per_pixel, &channels, frame);
    report("C_GetMORVAXSingleFrame() ret = %d w = %d h = %d bpp = %d channels = %d\n",
           as_signed(status), as_signed(width), as_signed(height), as_signed(bits_per_pixel),
           as_signed(channels));
  }

  status = C_CancelMORVAXExposingAndReadout(handle);
  report("C_CancelMORVAXExposingAndReadout() ret = %d\n", as_signed(status));

  shut_down_camera(handle);
  return 0;
}

}  // namespace morvax_demo

#include "frame_buffer.h"

#include <cstdlib>

#include "report.h"

namespace morvax_demo {

namespace {
// Kept in static storage so the block stays reachable until exit.
std::uint8_t *run_frame_buffer = nullptr;
}  // namespace

std::uint8_t *allocate_frame_buffer(const char *read_function, std::uint32_t image_width,
                                    std::uint32_t image_height) {
  const FrameSize size = frame_buffer_size(image_width, image_height);
  const std::int32_t w = as_signed(image_width);
  const std::int32_t h = as_signed(image_height);
  switch (size.fault) {
    case FrameSizeFault::zero:
      report("%s() skipped: no frame buffer of %d x %d pixels\n", read_function, w, h);
      return nullptr;
    case FrameSizeFault::exceeds_32_bits:
      report("%s() skipped: frame buffer of %d x %d pixels exceeds 4294967295 bytes\n",
             read_function, w, h);
      return nullptr;
    case FrameSizeFault::none:
      break;
  }
  run_frame_buffer = static_cast<std::uint8_t *>(std::malloc(size.bytes));
  if (run_frame_buffer == nullptr)
    report("%s() skipped: frame buffer of %d x %d pixels cannot be allocated\n", read_function, w,
           h);
  return run_frame_buffer;
}

}  // namespace morvax_demo

#include "frame_buffer.h"

#include <cstdlib>

#include "report.h"

namespace morvax_demo {

namespace {
// Kept in static storage so the block stays reachable until exit (volatile:
// a pointer only ever written would otherwise be optimised away, and the
// block counted as lost).
std::uint8_t *volatile run_frame_buffer = nullptr;
}  // namespace

std::span<std::uint8_t> allocate_frame_buffer(const char *read_function,
                                              morvax::client::CameraSession &session) {
  using morvax::client::BufferFault;
  const morvax::client::BufferSize size = session.frame_buffer_size();
  const std::int32_t w = as_signed(session.chip().image_width);
  const std::int32_t h = as_signed(session.chip().image_height);
  switch (size.fault) {
    case BufferFault::empty_frame:
      report("%s() skipped: no frame buffer of %d x %d pixels\n", read_function, w, h);
      return {};
    case BufferFault::beyond_one_read:
      report("%s() skipped: frame buffer of %d x %d pixels exceeds 4294967295 bytes\n",
             read_function, w, h);
      return {};
    case BufferFault::beyond_the_chip:
      report("%s() skipped: C_GetMORVAXMemLength() exceeds the largest frame of %d x %d pixels\n",
             read_function, w, h);
      return {};
    case BufferFault::none:
    case BufferFault::allocation_failed:
      break;
  }
  std::uint8_t *const frame =
      static_cast<std::uint8_t *>(std::malloc(static_cast<std::size_t>(size.bytes)));
  run_frame_buffer = frame;
  if (frame == nullptr) {
    report("%s() skipped: frame buffer of %d x %d pixels cannot be allocated\n", read_function, w,
           h);
    return {};
  }
  return {frame, static_cast<std::size_t>(size.bytes)};
}

}  // namespace morvax_demo

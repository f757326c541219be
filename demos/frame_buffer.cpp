#include "frame_buffer.h"

#include <cstdlib>

#include "report.h"

namespace morvax_demo {

namespace {
// Kept in static storage so the block stays reachable until exit (volatile:
// a pointer only ever written would otherwise be optimised away, and the
// block counted as lost).
std::uint8_t *volatile run_frame_buffer = nullptr;

// What one read can deliver: the SDK counts bytes in 32 bits.
constexpr std::uint64_t max_read_bytes = 0xFFFFFFFFu;
}  // namespace

std::span<std::uint8_t> allocate_frame_buffer(const char *read_function,
                                              const morvax::client::ChipInfo &chip) {
  const std::uint64_t bytes = frame_buffer_bytes(chip);
  const std::int32_t w = as_signed(chip.image_width);
  const std::int32_t h = as_signed(chip.image_height);
  if (bytes == 0) {
    report("%s() skipped: no frame buffer of %d x %d pixels\n", read_function, w, h);
    return {};
  }
  if (bytes > max_read_bytes) {
    report("%s() skipped: frame buffer of %d x %d pixels exceeds 4294967295 bytes\n", read_function,
           w, h);
    return {};
  }
  std::uint8_t *const frame =
      static_cast<std::uint8_t *>(std::malloc(static_cast<std::size_t>(bytes)));
  run_frame_buffer = frame;
  if (frame == nullptr) {
    report("%s() skipped: frame buffer of %d x %d pixels cannot be allocated\n", read_function, w,
           h);
    return {};
  }
  return {frame, static_cast<std::size_t>(bytes)};
}

}  // namespace morvax_demo

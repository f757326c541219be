// The frame buffer: image width x image height x 2 bytes, one per run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvax_demo {

enum class FrameSizeFault { none, zero, exceeds_32_bits };

struct FrameSize {
  std::size_t bytes;  // 0 unless fault is none
  FrameSizeFault fault;
};

// Two bytes per pixel whatever the bit depth or channels a read reports.
// Checked without ever forming a product that could wrap: a frame must fit
// the SDK's 32-bit byte counts.
constexpr FrameSize frame_buffer_size(std::uint32_t image_width, std::uint32_t image_height) {
  constexpr std::size_t bytes_per_pixel = 2;
  constexpr std::size_t max_bytes = UINT32_MAX;
  if (image_width == 0 || image_height == 0) return {0, FrameSizeFault::zero};
  if (std::size_t{image_height} > max_bytes / bytes_per_pixel / image_width)
    return {0, FrameSizeFault::exceeds_32_bits};
  return {std::size_t{image_width} * image_height * bytes_per_pixel, FrameSizeFault::none};
}

// Allocates the run's frame buffer, never released before the process ends.
// When there is none (size zero, beyond 32 bits, allocation failed) it writes
// the line saying that `read_function` is skipped, and returns null.
std::uint8_t *allocate_frame_buffer(const char *read_function, std::uint32_t image_width,
                                    std::uint32_t image_height);

}  // namespace morvax_demo

// One frame as the camera delivered it: interleaved samples, 1 or 2 bytes
// each (16-bit little-endian), rows top-down.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvax_capture {

struct FrameView {
  const std::uint8_t *data = nullptr;
  std::uint32_t width = 0, height = 0, bits_per_pixel = 0, channels = 0;

  std::size_t sample_bytes() const { return bits_per_pixel <= 8 ? 1 : 2; }
  std::size_t samples() const { return std::size_t{width} * height * channels; }
  std::size_t bytes() const { return samples() * sample_bytes(); }
  // Sample i in delivery order (pixel-major, then channel).
  std::uint32_t sample(std::size_t i) const {
    if (sample_bytes() == 1) return data[i];
    return std::uint32_t{data[2 * i]} | (std::uint32_t{data[2 * i + 1]} << 8);
  }
  // Whether the geometry describes an image this tool writes.
  bool valid() const {
    return width > 0 && height > 0 && (channels == 1 || channels == 3) && bits_per_pixel >= 1 &&
           bits_per_pixel <= 16;
  }
};

}  // namespace morvax_capture

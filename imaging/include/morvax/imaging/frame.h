// One frame as the camera delivered it: interleaved samples, 1 or 2 bytes
// each (16-bit little-endian), rows top-down.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvax::imaging {

// A 16-bit little-endian sample at `p`, in one load on a little-endian host
// (the compiler does not always join the two byte loads of the shifts).
inline std::uint32_t little_endian_16(const std::uint8_t *p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big)
    v = static_cast<std::uint16_t>(v << 8 | v >> 8);
  return v;
}

struct FrameView {
  const std::uint8_t *data = nullptr;
  std::uint32_t width = 0, height = 0, bits_per_pixel = 0, channels = 0;

  std::size_t sample_bytes() const { return bits_per_pixel <= 8 ? 1 : 2; }
  std::size_t samples() const { return std::size_t{width} * height * channels; }
  std::size_t bytes() const { return samples() * sample_bytes(); }
  // Sample i in delivery order (pixel-major, then channel).
  std::uint32_t sample(std::size_t i) const {
    if (sample_bytes() == 1) return data[i];
    return little_endian_16(data + 2 * i);
  }
  // Whether the geometry describes an image this tool writes.
  bool valid() const {
    return width > 0 && height > 0 && (channels == 1 || channels == 3) && bits_per_pixel >= 1 &&
           bits_per_pixel <= 16;
  }
};

}  // namespace morvax::imaging

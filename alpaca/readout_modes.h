// The readout modes the server offers: each of the camera's read modes at
// 16 bits and at 8 bits, readout mode 2k being mode k at 16 bits and 2k + 1
// the same at 8 bits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace morvax_alpaca {

inline std::vector<std::string> readout_mode_names(const std::vector<std::string> &modes) {
  std::vector<std::string> names;
  for (const std::string &m : modes) {
    names.push_back(m);
    names.push_back(m + " (8 bits)");
  }
  return names;
}
inline std::uint32_t sdk_read_mode(std::uint32_t readout_mode) {
  return readout_mode / 2;
}
inline std::uint32_t readout_bits(std::uint32_t readout_mode) {
  return readout_mode % 2 ? 8 : 16;
}
// The largest sample a frame holds: 255 in the 8-bit modes; 16-bit frames
// carry the chip's depth in their top bits (a 12-bit chip's samples step by
// 16, up to 65520).
inline std::uint32_t max_sample(std::uint32_t readout_mode, std::uint32_t chip_bits) {
  if (readout_bits(readout_mode) == 8) return 255;
  const std::uint32_t bits = std::clamp(chip_bits, 1u, 16u);
  return ((1u << bits) - 1) << (16 - bits);
}

}  // namespace morvax_alpaca

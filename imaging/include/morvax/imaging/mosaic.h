// The colour mosaic of a region, for every program that saves raw colour
// frames (the capture tool, the INDI driver): one rule.
#pragma once

#include <cstdint>
#include <string>

namespace morvax::imaging {

// The mosaic as it starts at (x, y) of a chip whose mosaic is `pattern`
// at (0, 0): an odd x swaps the columns, an odd y the rows.
inline std::string bayer_pattern_at(const std::string &pattern, std::uint32_t x, std::uint32_t y) {
  if (pattern.size() != 4) return pattern;
  std::string p = pattern;  // row 0: p[0] p[1]; row 1: p[2] p[3]
  if (x & 1u) p = {p[1], p[0], p[3], p[2]};
  if (y & 1u) p = {p[2], p[3], p[0], p[1]};
  return p;
}

}  // namespace morvax::imaging

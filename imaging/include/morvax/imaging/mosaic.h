// The colour mosaic of a frame, for every program that saves, shows or
// describes raw colour frames (the capture tool, the INDI driver, the Alpaca
// server and its setup page): one rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// What a frame was taken with, as far as its mosaic goes.
struct FrameLayout {
  std::string chip_pattern;    // the sensor's mosaic at the chip's origin; "" monochrome
  std::uint32_t channels = 1;  // 3: debayered by the camera
  std::uint32_t bin_x = 1, bin_y = 1;
  std::uint32_t x = 0, y = 0;  // the region's origin, in binned pixels
};

// The mosaic a frame's data start with, "" for none (monochrome sensor,
// debayered frame). The camera bins a colour sensor's sites colour by
// colour (a binned pixel sums sites of one colour: its frames show the
// sensor's colour ratios site by site, as unbinned ones do), so a binned
// raw frame keeps the chip's mosaic on the binned grid: binning changes
// nothing here, and the region's origin counts in binned pixels.
inline std::string frame_mosaic(const FrameLayout &frame) {
  if (frame.chip_pattern.empty() || frame.channels != 1) return {};
  return bayer_pattern_at(frame.chip_pattern, frame.x, frame.y);
}

// Where RGGB's red site sits in a 2x2 mosaic, (0..1, 0..1): ASCOM's
// SensorType RGGB with BayerOffsetX/Y; nullopt for a pattern that is no
// shift of RGGB.
inline std::optional<std::array<std::uint32_t, 2>> rggb_offset(const std::string &pattern) {
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x)
      if (bayer_pattern_at("RGGB", x, y) == pattern) return std::array<std::uint32_t, 2>{x, y};
  return std::nullopt;
}

}  // namespace morvax::imaging

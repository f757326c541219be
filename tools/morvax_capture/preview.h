// An 8-bit preview of a frame: a stretch of its samples, written as PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"
#include "options.h"

namespace morvax_capture {

struct StretchRange {
  std::uint32_t black = 0, white = 0;  // samples at or below black -> 0, at or above white -> 255
};

// The black and white points of a stretch: one range for all samples, or
// one per channel for the automatic stretch of a colour frame. Linear and
// asinh span the minimum to the maximum. Automatic clips the brightest
// 0.1 % of each channel and sets each channel's black point the same
// distance below its median (at most that to its darkest 0.5 %), so that
// the sky is neutral.
std::vector<StretchRange> stretch_ranges(const FrameView &frame, Stretch stretch);

// One byte per sample, in the frame's layout: linear between the black and
// white points, or asinh (automatic, asinh) to lift faint detail.
std::vector<std::uint8_t> stretch_to_8bit(const FrameView &frame, Stretch stretch);

// Writes the stretched frame as 8-bit grey (1 channel) or RGB (3). An
// existing file is replaced only with `overwrite`. Returns "" or the fault.
std::string write_png(const std::string &path, const FrameView &frame, Stretch stretch,
                      bool overwrite);

}  // namespace morvax_capture

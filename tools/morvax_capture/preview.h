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

// The black and white points a stretch uses: automatic clips the darkest
// 0.5 % and the brightest 0.1 % of the samples; linear and asinh use the
// minimum and the maximum.
StretchRange stretch_range(const FrameView &frame, Stretch stretch);

// One byte per sample, in the frame's layout: linear between the black and
// white points, or asinh (automatic, asinh) to lift faint detail.
std::vector<std::uint8_t> stretch_to_8bit(const FrameView &frame, Stretch stretch);

// Writes the stretched frame as 8-bit grey (1 channel) or RGB (3). An
// existing file is replaced only with `overwrite`. Returns "" or the fault.
std::string write_png(const std::string &path, const FrameView &frame, Stretch stretch,
                      bool overwrite);

}  // namespace morvax_capture

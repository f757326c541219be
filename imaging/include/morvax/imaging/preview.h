// An 8-bit preview of a frame: a stretch of its samples, written as PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvax/imaging/frame.h"

namespace morvax::imaging {

// How a preview maps samples to 8 bits.
enum class Stretch { automatic, linear, asinh };

// Screen transfer function of the automatic stretch, per channel, on
// samples normalised to [0, 1]: shadows clipped at `shadows`, then the
// midtones transfer function with balance `midtones`.
struct AutoStretch {
  double shadows = 0, midtones = 0.5;
};

// Midtones transfer function: 0 -> 0, m -> 0.5, 1 -> 1.
double midtones_transfer(double m, double x);

// Automatic stretch of each channel (one for a mono frame): the median and
// normalised median absolute deviation give the shadows clip (2.8
// deviations below the median) and the balance that maps the median to a
// quarter of full scale.
std::vector<AutoStretch> auto_stretch(const FrameView &frame);

// One byte per sample, in the frame's layout: automatic as above; linear
// between the minimum and the maximum; asinh over the same span.
std::vector<std::uint8_t> stretch_to_8bit(const FrameView &frame, Stretch stretch);

// A raw mosaic frame as colour: each 2 x 2 cell of the pattern ("RGGB",
// "BGGR", "GRBG", "GBRG") becomes one RGB pixel (greens averaged), so the
// result has half the width and height, rounded down.
struct ColourFrame {
  std::vector<std::uint8_t> bytes;
  FrameView view;
};
ColourFrame superpixel_debayer(const FrameView &frame, const std::string &pattern);

// The image data as stored deflate blocks (one pass over the frame, and
// the file as large as its pixels) or deflated (a third to a half smaller,
// at several times the time: too slow for a live series on two CPUs).
enum class PngData { stored, deflated };

// The PNG of the stretched frame: 8-bit grey (1 channel) or RGB (3); a
// mono frame with a `bayer` pattern is debayered first (half size).
std::string encode_png(const FrameView &frame, Stretch stretch, const std::string &bayer,
                       std::vector<std::uint8_t> &bytes, PngData data = PngData::stored);

// Writes the preview whole or not at all (see file_output.h). An existing
// regular file is replaced only with `overwrite`. Returns "" or the fault.
std::string write_png(const std::string &path, const FrameView &frame, Stretch stretch,
                      bool overwrite, const std::string &bayer = "",
                      PngData data = PngData::stored);

}  // namespace morvax::imaging

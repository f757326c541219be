/*
 * Turns a raw frame into an 8-bit PNG, in memory or in a file. A mosaic frame is first reduced to
 * colour, one pixel for each 2 x 2 cell; histograms of the samples then give a lookup table for
 * each channel, and the mapped pixels go through libpng into a byte vector. Tables are indexed by
 * the raw sample value, so the curve is computed once per possible value and not once per pixel.
 * Failures come back as text, and an empty string means success.
 */
#include "preview.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "file_output.h"

namespace morvax_capture {

namespace {

// A larger value lifts faint samples more: with 10, an input of 0.1 comes out as asinh(1) /
// asinh(10), about 0.29.
constexpr double asinh_softening = 10.0;
// The automatic stretch puts black this many standard deviations below the median, and aims to
// bring the median to target_background.
constexpr double shadows_clip_deviations = 2.8;
constexpr double target_background = 0.25;
// For normally distributed noise the standard deviation is 1.4826 times the median absolute
// deviation.
constexpr double mad_to_sigma = 1.4826;

std::size_t value_count(const FrameView &frame) {
  return frame.sample_bytes() == 1 ? 256 : 65536;
}

// Histogram of one channel's samples.
std::vector<std::uint64_t> histogram_of(const FrameView &frame, std::uint32_t channel) {
  // Channels are interleaved, so a channel's samples start at its number and lie frame.channels
  // apart. Two-byte samples are stored low byte first.
  std::vector<std::uint64_t> histogram(value_count(frame), 0);
  const std::size_t n = frame.samples(), step = frame.channels;
  if (frame.sample_bytes() == 1) {
    for (std::size_t i = channel; i < n; i += step) ++histogram[frame.data[i]];
  } else {
    for (std::size_t i = channel; i < n; i += step)
      ++histogram[frame.data[2 * i] | (frame.data[2 * i + 1] << 8)];
  }
  return histogram;
}

// The value below which at most half of `total` counts lie.
std::uint32_t median_of(const std::vector<std::uint64_t> &histogram, std::uint64_t total) {
  // Rounded up: of 5 samples the third is the median, of 4 the second.
  const std::uint64_t half = (total + 1) / 2;
  std::uint64_t seen = 0;
  for (std::uint32_t v = 0; v < histogram.size(); ++v) {
    seen += histogram[v];
    if (seen >= half) return v;
  }
  return static_cast<std::uint32_t>(histogram.size() - 1);
}

// Full scale of the samples: their depth, or the container's when a
// sample lies above it (samples aligned to the top of their word).
double full_scale(const FrameView &frame, std::uint32_t maximum) {
  // 12-bit samples give 4095, but if one reads 65520 they fill the top of their word and the scale
  // is 65535.
  const double container = frame.sample_bytes() == 1 ? 255.0 : 65535.0;
  const double depth = std::ldexp(1.0, static_cast<int>(frame.bits_per_pixel)) - 1.0;
  return maximum > depth ? container : std::min(depth, container);
}

std::uint32_t maximum_of(const std::vector<std::uint64_t> &histogram) {
  for (std::size_t v = histogram.size(); v-- > 0;)
    if (histogram[v]) return static_cast<std::uint32_t>(v);
  return 0;
}

// Gives one table per channel. The automatic stretch fits each channel by itself; the other
// stretches use one range for all channels, which keeps their balance.
std::vector<std::vector<std::uint8_t>> lookup_tables(const FrameView &frame, Stretch stretch) {
  const std::size_t values = value_count(frame);
  std::vector<std::vector<std::uint8_t>> tables;
  if (stretch == Stretch::automatic) {
    // The maximum is taken over all channels, as in auto_stretch(): its shadows are fractions of
    // that same full scale, so both must arrive at one value.
    std::uint32_t maximum = 0;
    std::vector<std::vector<std::uint64_t>> histograms;
    for (std::uint32_t c = 0; c < frame.channels; ++c) {
      histograms.push_back(histogram_of(frame, c));
      maximum = std::max(maximum, maximum_of(histograms.back()));
    }
    const double full = full_scale(frame, maximum);
    for (const AutoStretch &s : auto_stretch(frame)) {
      std::vector<std::uint8_t> table(values);
      for (std::size_t v = 0; v < values; ++v) {
        double x = std::min(1.0, static_cast<double>(v) / full);
        x = s.shadows >= 1.0 ? 0.0 : std::max(0.0, (x - s.shadows) / (1.0 - s.shadows));
        table[v] = static_cast<std::uint8_t>(std::lround(midtones_transfer(s.midtones, x) * 255.0));
      }
      tables.push_back(std::move(table));
    }
    return tables;
  }
  std::uint32_t low = static_cast<std::uint32_t>(values - 1), high = 0;
  for (std::uint32_t c = 0; c < frame.channels; ++c) {
    auto h = histogram_of(frame, c);
    auto first = std::find_if(h.begin(), h.end(), [](auto n) { return n != 0; });
    low = std::min(low, static_cast<std::uint32_t>(first - h.begin()));
    high = std::max(high, maximum_of(h));
  }
  // When all samples are equal the span is 1 instead of 0, and they come out black because v <=
  // low is tested first. With low 100 and high 300, a sample of 150 gives 0.25, hence 64 in a
  // linear table and 140 with asinh.
  const double span = high > low ? high - low : 1.0;
  std::vector<std::uint8_t> table(values);
  for (std::uint32_t v = 0; v < values; ++v) {
    double x = v <= low ? 0.0 : v >= high ? 1.0 : (v - low) / span;
    if (stretch == Stretch::asinh)
      x = std::asinh(asinh_softening * x) / std::asinh(asinh_softening);
    table[v] = static_cast<std::uint8_t>(std::lround(x * 255.0));
  }
  tables.assign(frame.channels, table);
  return tables;
}

void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto *out = static_cast<std::vector<std::uint8_t> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// libpng's default flush expects a stdio file behind the io pointer, which here is a vector, so an
// empty function takes its place.
void png_flush_nothing(png_structp) {}

}  // namespace

// The curve keeps 0 and 1 fixed and takes x = m to 0.5; m = 0.5 leaves x unchanged. The ends are
// tested before m, so they hold for every m.
double midtones_transfer(double m, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  if (m <= 0) return 1;
  if (m >= 1) return 0;
  return ((m - 1) * x) / ((2 * m - 1) * x - m);
}

std::vector<AutoStretch> auto_stretch(const FrameView &frame) {
  std::vector<std::vector<std::uint64_t>> histograms;
  std::uint32_t maximum = 0;
  for (std::uint32_t c = 0; c < frame.channels; ++c) {
    histograms.push_back(histogram_of(frame, c));
    maximum = std::max(maximum, maximum_of(histograms.back()));
  }
  const double full = full_scale(frame, maximum);
  std::vector<AutoStretch> result;
  for (const auto &histogram : histograms) {
    std::uint64_t total = 0;
    for (auto n : histogram) total += n;
    if (total == 0) {
      // A placeholder keeps the results in step with the channel numbers.
      result.push_back({});
      continue;
    }
    const std::uint32_t median = median_of(histogram, total);
    // Median absolute deviation, from a histogram of the deviations. The
    // samples are quantised (in steps of `step`: 16 for 12-bit samples in
    // 16-bit words), so the median is taken over the steps as intervals:
    // a sky where most samples share one value still has a spread.
    std::uint32_t step = 0;
    // gcd(0, v) is v, so the first non-zero value starts the step and a value of 0 never changes
    // it. If only zeros occur the step stays 0, and is set to 1 below so that the loop over
    // deviations advances.
    for (std::uint32_t v = 0; v < histogram.size(); ++v)
      if (histogram[v]) step = std::gcd(step, v);
    if (step == 0) step = 1;
    std::vector<std::uint64_t> deviations(histogram.size(), 0);
    // The median is itself a value that occurs, so each deviation is a multiple of step and the
    // loop below misses none.
    for (std::uint32_t v = 0; v < histogram.size(); ++v)
      if (histogram[v]) deviations[v > median ? v - median : median - v] += histogram[v];
    const double half = static_cast<double>(total) / 2;
    double seen = 0, spread = 0;
    for (std::uint32_t d = 0; d < deviations.size(); d += step) {
      if (!deviations[d]) continue;
      // A deviation d stands for the interval half a step either side of it, and 0 for the upper
      // half alone. With step 16 and 80 of 100 samples at the median, the 50th lies 50/80 of the
      // way through a width of 8, at 5, so the spread is about 7.4.
      const double low = d == 0 ? 0.0 : d - step / 2.0, width = d == 0 ? step / 2.0 : step;
      const double n = static_cast<double>(deviations[d]);
      if (seen + n >= half) {
        spread = mad_to_sigma * (low + (half - seen) / n * width);
        break;
      }
      seen += n;
    }
    const double m = median / full, madn = spread / full;
    AutoStretch s;
    if (madn == 0) {
      // A constant channel: a linear ramp, black at its value.
      s.shadows = m;
      s.midtones = 0.5;
    } else {
      s.shadows = std::max(0.0, m - shadows_clip_deviations * madn);
      // Swapping the roles of m and x in the curve gives the midtones value that takes x to the
      // target. A median of 0.1 with a deviation of 0.01 gives shadows 0.072 and midtones of about
      // 0.08; after the rescaling in lookup_tables() the median comes out near 0.26.
      s.midtones = midtones_transfer(target_background, m - s.shadows);
    }
    result.push_back(s);
  }
  return result;
}

std::vector<std::uint8_t> stretch_to_8bit(const FrameView &frame, Stretch stretch) {
  const auto tables = lookup_tables(frame, stretch);
  std::vector<std::uint8_t> out(frame.samples());
  const std::size_t n = out.size();
  if (frame.channels == 1) {
    const std::uint8_t *table = tables[0].data();
    if (frame.sample_bytes() == 1)
      for (std::size_t i = 0; i < n; ++i) out[i] = table[frame.data[i]];
    else
      for (std::size_t i = 0; i < n; ++i)
        out[i] = table[frame.data[2 * i] | (frame.data[2 * i + 1] << 8)];
    return out;
  }
  // The sample's position modulo the channel count picks its table, which relies on the
  // interleaved order.
  for (std::size_t i = 0; i < n; ++i) out[i] = tables[i % frame.channels][frame.sample(i)];
  return out;
}

ColourFrame superpixel_debayer(const FrameView &frame, const std::string &pattern) {
  ColourFrame colour;
  // An odd last row or column is dropped: 5 x 5 becomes 2 x 2.
  const std::uint32_t w = frame.width / 2, h = frame.height / 2;
  colour.bytes.resize(std::size_t{w} * h * 3 * 2);
  // Channel of each cell position: 0 red, 1 green, 2 blue.
  int at[4];
  // The pattern needs four letters, in the order top left, top right, bottom left, bottom right. A
  // letter other than R or G counts as blue.
  for (int i = 0; i < 4; ++i) at[i] = pattern[i] == 'R' ? 0 : pattern[i] == 'G' ? 1 : 2;
  // 8-bit samples are widened to 16 bits (x 257) so that the result
  // has one layout whatever the input's depth.
  const std::uint32_t scale = frame.sample_bytes() == 1 ? 257 : 1;
  auto *out = colour.bytes.data();
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
      for (int i = 0; i < 4; ++i) {
        const std::size_t sample = std::size_t{2 * y + i / 2} * frame.width + 2 * x + i % 2;
        sum[at[i]] += frame.sample(sample);
        ++count[at[i]];
      }
      for (int c = 0; c < 3; ++c) {
        // Samples of one colour in a cell are averaged, rounding down: greens of 100 and 103 give
        // 101. Widening takes 255 to 65535, and the low byte goes first, as histogram_of() reads
        // it.
        const std::uint32_t v = (count[c] ? sum[c] / count[c] : 0) * scale;
        *out++ = static_cast<std::uint8_t>(v);
        *out++ = static_cast<std::uint8_t>(v >> 8);
      }
    }
  colour.view = {colour.bytes.data(), w, h, scale == 1 ? frame.bits_per_pixel : 16u, 3};
  return colour;
}

std::string encode_png(const FrameView &input, Stretch stretch, const std::string &bayer,
                       std::vector<std::uint8_t> &bytes) {
  if (!input.valid()) return "the frame has no image to preview";
  // Declared out here because frame may point into its bytes until the pixels are made.
  ColourFrame colour;
  FrameView frame = input;
  if (!bayer.empty() && input.channels == 1 && input.width >= 2 && input.height >= 2) {
    colour = superpixel_debayer(input, bayer);
    frame = colour.view;
  }
  const std::vector<std::uint8_t> pixels = stretch_to_8bit(frame, stretch);

  // Clearing keeps the memory, so a caller that passes the same vector again saves allocations.
  // After an error it may hold part of a file.
  bytes.clear();
  bytes.reserve(pixels.size() / 2 + 1024);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::string error;
  // libpng reports an error by jumping back to the setjmp, which skips destructors, so the branch
  // that writes creates no object that has one.
  if (!png || !info) {
    error = "cannot encode the preview: libpng could not start";
  } else if (setjmp(png_jmpbuf(png))) {
    error = "cannot encode the preview: libpng failed";
  } else {
    // Output, compression, filter and header must all be set before png_write_info, which already
    // writes.
    png_set_write_fn(png, &bytes, png_append, png_flush_nothing);
    // A preview is written with every frame: fast compression.
    png_set_compression_level(png, 1);
    // One fixed filter, the difference from the pixel to the left, spares libpng from trying
    // several on each row.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, frame.width, frame.height, 8,
                 frame.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = std::size_t{frame.width} * frame.channels;
    for (std::uint32_t row = 0; row < frame.height; ++row)
      png_write_row(png, pixels.data() + row * stride);
    png_write_end(png, nullptr);
  }
  // Reached on success and on failure alike, with whichever of the two structures were made.
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  return error;
}

std::string write_png(const std::string &path, const FrameView &frame, Stretch stretch,
                      bool overwrite, const std::string &bayer) {
  // Checked first, so a refused path costs no encoding.
  if (auto refusal = check_target(path, overwrite); !refusal.empty()) return refusal;
  std::vector<std::uint8_t> bytes;
  if (auto error = encode_png(frame, stretch, bayer, bytes); !error.empty()) return error;
  return write_file_atomically(path, bytes, overwrite);
}

}  // namespace morvax_capture

#include "preview.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace morvax_capture {

namespace {

constexpr double asinh_softening = 10.0;

std::uint32_t percentile(const std::vector<std::uint64_t> &histogram, std::uint64_t total,
                         double fraction) {
  // The sample of rank fraction x (n - 1), counting from 0.
  auto target = static_cast<std::uint64_t>(fraction * static_cast<double>(total - 1));
  std::uint64_t seen = 0;
  for (std::uint32_t v = 0; v < histogram.size(); ++v) {
    seen += histogram[v];
    if (seen > target) return v;
  }
  return static_cast<std::uint32_t>(histogram.size() - 1);
}

}  // namespace

namespace {

struct ChannelLevels {
  std::uint32_t low, median, high, minimum, maximum;
};

// Levels of one channel (or of all samples, channel -1).
ChannelLevels levels(const FrameView &frame, int channel) {
  const std::size_t n = frame.samples();
  const std::size_t step = channel < 0 ? 1 : frame.channels;
  std::vector<std::uint64_t> histogram(frame.sample_bytes() == 1 ? 256 : 65536, 0);
  std::uint64_t counted = 0;
  for (std::size_t i = channel < 0 ? 0 : static_cast<std::size_t>(channel); i < n; i += step) {
    ++histogram[frame.sample(i)];
    ++counted;
  }
  if (counted == 0) return {0, 0, 0, 0, 0};
  auto first = std::find_if(histogram.begin(), histogram.end(), [](auto c) { return c; });
  auto last = std::find_if(histogram.rbegin(), histogram.rend(), [](auto c) { return c; });
  return {percentile(histogram, counted, 0.005), percentile(histogram, counted, 0.5),
          percentile(histogram, counted, 0.999),
          static_cast<std::uint32_t>(first - histogram.begin()),
          static_cast<std::uint32_t>(histogram.rend() - last - 1)};
}

}  // namespace

std::vector<StretchRange> stretch_ranges(const FrameView &frame, Stretch stretch) {
  if (frame.samples() == 0) return {StretchRange{}};
  if (stretch != Stretch::automatic) {
    auto all = levels(frame, -1);
    return {StretchRange{all.minimum, all.maximum}};
  }
  // Each channel's black point lies the same distance below its median,
  // the smallest channel's distance from the median to its darkest
  // 0.5 %: the sky comes out the same grey in every channel.
  std::vector<ChannelLevels> channels;
  for (std::uint32_t c = 0; c < frame.channels; ++c)
    channels.push_back(levels(frame, frame.channels == 1 ? -1 : static_cast<int>(c)));
  std::uint32_t below_median = channels[0].median - channels[0].low;
  for (const auto &c : channels) below_median = std::min(below_median, c.median - c.low);
  std::vector<StretchRange> ranges;
  for (const auto &c : channels) ranges.push_back({c.median - below_median, c.high});
  return ranges;
}

std::vector<std::uint8_t> stretch_to_8bit(const FrameView &frame, Stretch stretch) {
  const std::vector<StretchRange> ranges = stretch_ranges(frame, stretch);
  const bool soft = stretch != Stretch::linear;
  // One table entry per possible sample value: the stretch costs a lookup.
  const std::size_t values = frame.sample_bytes() == 1 ? 256 : 65536;
  std::vector<std::vector<std::uint8_t>> table(ranges.size(), std::vector<std::uint8_t>(values));
  for (std::size_t t = 0; t < ranges.size(); ++t) {
    const StretchRange range = ranges[t];
    const double span = range.white > range.black ? range.white - range.black : 1.0;
    for (std::uint32_t v = 0; v < values; ++v) {
      double x = v <= range.black ? 0.0 : v >= range.white ? 1.0 : (v - range.black) / span;
      if (soft) x = std::asinh(asinh_softening * x) / std::asinh(asinh_softening);
      table[t][v] = static_cast<std::uint8_t>(std::lround(x * 255.0));
    }
  }
  std::vector<std::uint8_t> out(frame.samples());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = table[ranges.size() == 1 ? 0 : i % frame.channels][frame.sample(i)];
  return out;
}

std::string write_png(const std::string &path, const FrameView &frame, Stretch stretch,
                      bool overwrite) {
  if (!frame.valid()) return "the frame has no image to preview";
  // "x": never replace a file that appeared since the check.
  std::FILE *file = std::fopen(path.c_str(), overwrite ? "wb" : "wbx");
  if (!file) {
    if (errno == EEXIST) return path + " exists (use --overwrite to replace it)";
    return "cannot create " + path + ": " + std::strerror(errno);
  }
  std::vector<std::uint8_t> pixels = stretch_to_8bit(frame, stretch);

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::string error;
  if (!png || !info) {
    error = "cannot write " + path + ": libpng could not start";
  } else if (setjmp(png_jmpbuf(png))) {
    error = "cannot write " + path + ": libpng failed";
  } else {
    png_init_io(png, file);
    png_set_IHDR(png, info, frame.width, frame.height, 8,
                 frame.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = std::size_t{frame.width} * frame.channels;
    for (std::uint32_t row = 0; row < frame.height; ++row)
      png_write_row(png, pixels.data() + row * stride);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (std::fclose(file) != 0 && error.empty())
    error = "cannot write " + path + ": " + std::strerror(errno);
  if (!error.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return error;
}

}  // namespace morvax_capture

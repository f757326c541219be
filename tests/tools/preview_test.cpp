// The preview's stretch, and the PNG it writes read back through libpng.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/test_directory.h"
#include "preview.h"

namespace {

namespace fs = std::filesystem;
using morvax_capture::FrameView;
using morvax_capture::Stretch;

std::vector<std::uint8_t> words(const std::vector<std::uint32_t> &samples) {
  std::vector<std::uint8_t> out;
  for (auto s : samples) {
    out.push_back(static_cast<std::uint8_t>(s));
    out.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return out;
}

TEST(Stretch, LinearMapsMinimumToBlackAndMaximumToWhite) {
  auto data = words({1000, 1255, 1510, 2020});
  FrameView frame{data.data(), 4, 1, 16, 1};
  auto ranges = morvax_capture::stretch_ranges(frame, Stretch::linear);
  ASSERT_EQ(ranges.size(), 1u);
  auto range = ranges[0];
  EXPECT_EQ(range.black, 1000u);
  EXPECT_EQ(range.white, 2020u);
  EXPECT_EQ(morvax_capture::stretch_to_8bit(frame, Stretch::linear),
            (std::vector<std::uint8_t>{0, 64, 128, 255}));
}

TEST(Stretch, AsinhLiftsFaintValuesButKeepsTheEnds) {
  auto data = words({1000, 1255, 1510, 2020});
  FrameView frame{data.data(), 4, 1, 16, 1};
  auto linear = morvax_capture::stretch_to_8bit(frame, Stretch::linear);
  auto soft = morvax_capture::stretch_to_8bit(frame, Stretch::asinh);
  EXPECT_EQ(soft.front(), 0);
  EXPECT_EQ(soft.back(), 255);
  EXPECT_GT(soft[1], linear[1]);
  EXPECT_GT(soft[2], linear[2]);
  EXPECT_LT(soft[1], soft[2]);
}

TEST(Stretch, AutomaticClipsOutliers) {
  // A dim sky of 1000 samples around 500 with one hot pixel and one dead.
  std::vector<std::uint32_t> samples;
  for (int i = 0; i < 1000; ++i) samples.push_back(480 + i % 41);
  samples[10] = 65535;
  samples[20] = 0;
  auto data = words(samples);
  FrameView frame{data.data(), 1000, 1, 16, 1};
  auto ranges = morvax_capture::stretch_ranges(frame, Stretch::automatic);
  ASSERT_EQ(ranges.size(), 1u);
  auto range = ranges[0];
  EXPECT_GE(range.black, 480u);
  EXPECT_LE(range.white, 520u);
  auto out = morvax_capture::stretch_to_8bit(frame, Stretch::automatic);
  EXPECT_EQ(out[10], 255);
  EXPECT_EQ(out[20], 0);
  // The sky spreads over the grey range instead of sitting in one value.
  auto [lo, hi] = std::minmax_element(out.begin() + 100, out.begin() + 141);
  EXPECT_GT(*hi - *lo, 150);
}

TEST(Stretch, AutomaticMakesAnUnbalancedSkyGreyLinearKeepsTheBalance) {
  // A green-heavy sky: red around 100, green around 400, blue around 200.
  std::vector<std::uint32_t> samples;
  for (int i = 0; i < 600; ++i) {
    int wobble = i % 21;
    samples.insert(samples.end(), {std::uint32_t(90 + wobble), std::uint32_t(390 + wobble),
                                   std::uint32_t(190 + wobble)});
  }
  auto data = words(samples);
  FrameView frame{data.data(), 600, 1, 16, 3};
  auto ranges = morvax_capture::stretch_ranges(frame, Stretch::automatic);
  ASSERT_EQ(ranges.size(), 3u);
  for (int c = 0; c < 3; ++c) {
    const std::uint32_t median = 100 + 300 * (c == 1) + 100 * (c == 2);
    EXPECT_LT(ranges[c].black, median) << c;
    EXPECT_GE(ranges[c].black, median - 10) << c;
    EXPECT_EQ(ranges[c].black - (median - 10), ranges[0].black - 90) << "same distance";
    EXPECT_GT(ranges[c].white, median) << c;
    EXPECT_LE(ranges[c].white, median + 10) << c;
  }

  auto automatic = morvax_capture::stretch_to_8bit(frame, Stretch::automatic);
  auto linear = morvax_capture::stretch_to_8bit(frame, Stretch::linear);
  // Pixel 10 has the same wobble in each channel: grey when stretched
  // automatically, green-heavy when stretched linearly.
  EXPECT_EQ(automatic[30], automatic[31]);
  EXPECT_EQ(automatic[31], automatic[32]);
  EXPECT_GT(automatic[30], 0);
  EXPECT_LT(linear[30], linear[32]);
  EXPECT_LT(linear[32], linear[31]);
}

TEST(Stretch, AutomaticSkyBelowItsMedianInOneChannelStaysNeutral) {
  // Red's sky sits on its floor (median = darkest), green's has a spread:
  // the black point goes to each median, so the sky is black in both.
  std::vector<std::uint32_t> samples;
  for (int i = 0; i < 1000; ++i)
    samples.insert(samples.end(), {800u, std::uint32_t(800 + 16 * (i % 3)), 800u});
  samples[0] = 1200;
  samples[1] = 1300;
  samples[2] = 1100;
  auto data = words(samples);
  FrameView frame{data.data(), 1000, 1, 16, 3};
  auto out = morvax_capture::stretch_to_8bit(frame, Stretch::automatic);
  const std::size_t median_pixel = 1;  // every channel at its median: 800, 816, 800
  EXPECT_EQ(out[3 * median_pixel], out[3 * median_pixel + 1]);
  EXPECT_EQ(out[3 * median_pixel + 1], out[3 * median_pixel + 2]);
  EXPECT_EQ(out[0], 255);  // the stars stay white
}

TEST(Stretch, ConstantFrameIsBlack) {
  auto data = words({700, 700, 700});
  FrameView frame{data.data(), 3, 1, 16, 1};
  for (auto s : {Stretch::linear, Stretch::asinh, Stretch::automatic})
    EXPECT_EQ(morvax_capture::stretch_to_8bit(frame, s), (std::vector<std::uint8_t>(3, 0)));
}

struct Png {
  std::uint32_t width = 0, height = 0;
  int colour_type = -1, bit_depth = 0;
  std::vector<std::uint8_t> pixels;
};

Png read_png(const std::string &path) {
  Png png;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) return png;
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(reader);
  if (setjmp(png_jmpbuf(reader)) == 0) {
    png_init_io(reader, file);
    png_read_info(reader, info);
    png.width = png_get_image_width(reader, info);
    png.height = png_get_image_height(reader, info);
    png.colour_type = png_get_color_type(reader, info);
    png.bit_depth = png_get_bit_depth(reader, info);
    const std::size_t stride = png_get_rowbytes(reader, info);
    png.pixels.resize(stride * png.height);
    for (std::uint32_t row = 0; row < png.height; ++row)
      png_read_row(reader, png.pixels.data() + row * stride, nullptr);
  }
  png_destroy_read_struct(&reader, &info, nullptr);
  std::fclose(file);
  return png;
}

TEST(PreviewPng, GreyAndColourReadBack) {
  const fs::path dir = test_support::fresh_test_directory(::testing::TempDir());

  // Writes `frame` and reads it back: its size, 8 bits of `colour_type`,
  // the stretched samples.
  const auto expect_reads_back = [&](const char *name, const FrameView &frame, int colour_type) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    ASSERT_EQ(morvax_capture::write_png(path, frame, Stretch::linear, false), "");
    auto png = read_png(path);
    EXPECT_EQ(png.width, frame.width);
    EXPECT_EQ(png.height, frame.height);
    EXPECT_EQ(png.colour_type, colour_type);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.pixels, morvax_capture::stretch_to_8bit(frame, Stretch::linear));
  };

  auto grey = words({0, 100, 200, 300, 400, 500});
  FrameView grey_frame{grey.data(), 3, 2, 16, 1};
  expect_reads_back("grey.png", grey_frame, PNG_COLOR_TYPE_GRAY);

  std::vector<std::uint8_t> rgb = {10, 20, 30, 40, 50, 60};
  FrameView rgb_frame{rgb.data(), 2, 1, 8, 3};
  expect_reads_back("rgb.png", rgb_frame, PNG_COLOR_TYPE_RGB);

  // An existing file stays unless replacing is asked for.
  { std::ofstream(dir / "keep.png") << "keep"; }
  auto error =
      morvax_capture::write_png((dir / "keep.png").string(), grey_frame, Stretch::linear, false);
  EXPECT_NE(error.find("exists (use --overwrite"), std::string::npos) << error;
  std::ifstream in(dir / "keep.png");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");
  ASSERT_EQ(
      morvax_capture::write_png((dir / "keep.png").string(), grey_frame, Stretch::linear, true),
      "");
  EXPECT_EQ(read_png((dir / "keep.png").string()).width, 3u);
  fs::remove_all(dir);
}

}  // namespace

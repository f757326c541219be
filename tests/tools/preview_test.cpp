// The preview's stretch, and the PNG it writes read back through libpng.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include "../support/test_directory.h"
#include "morvax/imaging/preview.h"
#include "png_reader.h"

namespace {

namespace fs = std::filesystem;
using morvax::imaging::FrameView;
using morvax::imaging::PngData;
using morvax::imaging::Stretch;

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
  EXPECT_EQ(morvax::imaging::stretch_to_8bit(frame, Stretch::linear),
            (std::vector<std::uint8_t>{0, 64, 128, 255}));
}

TEST(Stretch, AsinhLiftsFaintValuesButKeepsTheEnds) {
  auto data = words({1000, 1255, 1510, 2020});
  FrameView frame{data.data(), 4, 1, 16, 1};
  auto linear = morvax::imaging::stretch_to_8bit(frame, Stretch::linear);
  auto soft = morvax::imaging::stretch_to_8bit(frame, Stretch::asinh);
  EXPECT_EQ(soft.front(), 0);
  EXPECT_EQ(soft.back(), 255);
  EXPECT_GT(soft[1], linear[1]);
  EXPECT_GT(soft[2], linear[2]);
  EXPECT_LT(soft[1], soft[2]);
}

TEST(Stretch, MidtonesTransferFunction) {
  for (double m : {0.01, 0.1, 0.25, 0.5, 0.9}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(morvax::imaging::midtones_transfer(m, 0.0), 0.0);
    EXPECT_EQ(morvax::imaging::midtones_transfer(m, 1.0), 1.0);
    EXPECT_NEAR(morvax::imaging::midtones_transfer(m, m), 0.5, 1e-12);
    double previous = 0;
    for (double x = 0.05; x < 1; x += 0.05) {
      const double y = morvax::imaging::midtones_transfer(m, x);
      EXPECT_GT(y, previous) << x;
      previous = y;
    }
  }
  EXPECT_NEAR(morvax::imaging::midtones_transfer(0.5, 0.3), 0.3, 1e-12);
}

// A sky of `n` samples: `base` plus noise of `levels` steps of `step`,
// most of it at the base as quantised data has it, and a few stars.
std::vector<std::uint32_t> sky(std::size_t n, std::uint32_t base, std::uint32_t step,
                               std::uint32_t levels, std::uint32_t star) {
  std::vector<std::uint32_t> samples(n, base);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (i * 2654435761u) % 100;  // spread over the frame
    std::uint32_t level = k < 55 ? 0 : k < 80 ? 1 : k < 92 ? 2 : k < 97 ? 3 : 4;
    samples[i] = base + step * std::min(level, levels);
  }
  for (std::size_t i = 7; i < n; i += 101) samples[i] = star;
  return samples;
}

TEST(Stretch, AutomaticPutsTheBackgroundAtAQuarterForEveryDepth) {
  // 8 bits, 12 bits in 16-bit words (steps of 16), 16 bits: the median is
  // also the low percentile in each, as with quantised data.
  struct Case {
    const char *name;
    std::uint32_t bits, base, step, star;
  };
  const Case cases[] = {
      {"8 bits", 8, 3, 1, 250},
      {"12 bits in 16-bit words", 16, 800, 16, 40000},
      {"16 bits", 16, 800, 1, 60000},
      {"12 bits right-aligned", 12, 200, 1, 4000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = sky(10000, c.base, c.step, 4, c.star);
    std::vector<std::uint8_t> data;
    if (c.bits == 8)
      data.assign(samples.begin(), samples.end());
    else
      data = words(samples);
    FrameView frame{data.data(), 100, 100, c.bits, 1};
    auto out = morvax::imaging::stretch_to_8bit(frame, Stretch::automatic);
    const std::uint8_t background = out[0];  // a sample at the median
    EXPECT_EQ(samples[0], c.base);
    EXPECT_NEAR(background, 64, 3);
    std::set<int> levels(out.begin(), out.end());
    EXPECT_GE(levels.size(), 5u) << "each noise level and the stars keep a grey of their own";
    EXPECT_EQ(out[7], *std::max_element(out.begin(), out.end())) << "the stars are brightest";
    EXPECT_GT(out[7], 200);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 0) << "nothing black in this sky";
  }
}

TEST(Stretch, AutomaticStretchesEachColourChannelSoTheSkyIsNeutral) {
  // A green-heavy sky, red lowest, blue between, with the same noise in
  // each channel: faint, where every shadows clip sits near black, and
  // bright (the sensor's medians at high gain), where the clips lie far
  // from black and far apart.
  struct Case {
    const char *name;
    std::uint32_t red, green, blue, wobble;
  };
  const Case cases[] = {{"faint", 90, 390, 190, 21}, {"bright", 20000, 33000, 26000, 4000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> samples;
    for (std::uint32_t i = 0; i < 600; ++i) {
      const std::uint32_t wobble = (i * 7) % c.wobble;
      samples.insert(samples.end(), {c.red + wobble, c.green + wobble, c.blue + wobble});
    }
    auto data = words(samples);
    FrameView frame{data.data(), 600, 1, 16, 3};
    auto stretches = morvax::imaging::auto_stretch(frame);
    ASSERT_EQ(stretches.size(), 3u);
    EXPECT_LT(stretches[0].shadows, stretches[2].shadows);
    EXPECT_LT(stretches[2].shadows, stretches[1].shadows);
    auto out = morvax::imaging::stretch_to_8bit(frame, Stretch::automatic);
    // A pixel with the same wobble in every channel comes out grey, and
    // one at the median in each channel at a quarter of full scale.
    std::vector<std::uint32_t> wobbles;
    for (std::uint32_t i = 0; i < 600; ++i) wobbles.push_back(samples[3 * i] - c.red);
    auto sorted = wobbles;
    std::nth_element(sorted.begin(), sorted.begin() + 300, sorted.end());
    const std::size_t at_median =
        std::find(wobbles.begin(), wobbles.end(), sorted[300]) - wobbles.begin();
    for (std::size_t p : {std::size_t{0}, std::size_t{10}, std::size_t{99}, at_median}) {
      EXPECT_NEAR(out[3 * p], out[3 * p + 1], 2) << p;
      EXPECT_NEAR(out[3 * p + 1], out[3 * p + 2], 2) << p;
    }
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_NEAR(out[3 * at_median + channel], 64, 2) << "channel " << channel;
  }
}

TEST(Stretch, AutomaticBalancesAFaintQuantisedSkyFinerThanItsStep) {
  // 12-bit samples in 16-bit words, a sky one step wide: in each channel
  // the share of samples at 160, 176 and 192 (per cent). Their whole-step
  // medians are all 176, their levels are not (red's lowest); each channel
  // comes out with the same mean all the same. The frame's stamp (a few
  // samples off the grid, in red) leaves the step at 16.
  struct Case {
    const char *name;
    std::uint32_t shares[3][3];
  };
  const Case cases[] = {{"red low", {{45, 40, 15}, {25, 50, 25}, {25, 50, 25}}},
                        {"red and blue low", {{45, 40, 15}, {20, 50, 30}, {40, 45, 15}}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t n = 2000;
    std::vector<std::uint32_t> samples(3 * n);
    for (std::uint32_t ch = 0; ch < 3; ++ch)
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t k = (i * 37) % 100;  // spread over the frame
        const auto &share = c.shares[ch];
        samples[3 * i + ch] = k < share[0] ? 160 : k < share[0] + share[1] ? 176 : 192;
      }
    for (std::uint32_t i = 0; i < 4; ++i) samples[3 * i] = 22093 + i * 1001;
    auto data = words(samples);
    FrameView frame{data.data(), n, 1, 16, 3};
    auto out = morvax::imaging::stretch_to_8bit(frame, Stretch::automatic);
    double mean[3] = {0, 0, 0};
    for (std::uint32_t i = 4; i < n; ++i)
      for (int ch = 0; ch < 3; ++ch) mean[ch] += out[3 * i + ch] / double(n - 4);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(mean[ch], mean[1], 2.0) << "channel " << ch;
  }
}

TEST(Stretch, ConstantFrameHasOneLevel) {
  auto data = words({700, 700, 700});
  FrameView frame{data.data(), 3, 1, 16, 1};
  for (auto s : {Stretch::linear, Stretch::asinh, Stretch::automatic}) {
    auto out = morvax::imaging::stretch_to_8bit(frame, s);
    EXPECT_EQ(out, (std::vector<std::uint8_t>(3, out[0])));
  }
}

TEST(Debayer, EachCellBecomesOnePixelInItsPattern) {
  // One 2 x 2 cell: top-left 100, top-right 200, bottom-left 300,
  // bottom-right 400, then an odd column and row that are dropped.
  const std::vector<std::uint32_t> cell = {100, 200, 9, 300, 400, 9, 9, 9, 9};
  auto data = words(cell);
  FrameView frame{data.data(), 3, 3, 16, 1};
  struct Case {
    const char *pattern;
    std::uint32_t r, g, b;
  };
  const Case cases[] = {{"RGGB", 100, 250, 400},
                        {"BGGR", 400, 250, 100},
                        {"GRBG", 200, 250, 300},
                        {"GBRG", 300, 250, 200}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    auto colour = morvax::imaging::superpixel_debayer(frame, c.pattern);
    ASSERT_EQ(colour.view.width, 1u);
    ASSERT_EQ(colour.view.height, 1u);
    ASSERT_EQ(colour.view.channels, 3u);
    EXPECT_EQ(colour.view.sample(0), c.r);
    EXPECT_EQ(colour.view.sample(1), c.g);
    EXPECT_EQ(colour.view.sample(2), c.b);
  }
}

using png_reader::Png;
using png_reader::read_png;

TEST(PreviewPng, GreyAndColourReadBack) {
  const fs::path dir = test_support::fresh_test_directory(::testing::TempDir());

  // Writes `frame` and reads it back: its size, 8 bits of `colour_type`,
  // the stretched samples.
  const auto expect_reads_back = [&](const char *name, const FrameView &frame, int colour_type) {
    for (PngData data : {PngData::stored, PngData::deflated}) {
      SCOPED_TRACE(std::string(name) + (data == PngData::stored ? ", stored" : ", deflated"));
      const std::string path = (dir / name).string();
      ASSERT_EQ(morvax::imaging::write_png(path, frame, Stretch::linear, true, "", data), "");
      auto png = read_png(path);
      EXPECT_EQ(png.width, frame.width);
      EXPECT_EQ(png.height, frame.height);
      EXPECT_EQ(png.colour_type, colour_type);
      EXPECT_EQ(png.bit_depth, 8);
      EXPECT_EQ(png.pixels, morvax::imaging::stretch_to_8bit(frame, Stretch::linear));
    }
  };

  auto grey = words({0, 100, 200, 300, 400, 500});
  FrameView grey_frame{grey.data(), 3, 2, 16, 1};
  expect_reads_back("grey.png", grey_frame, PNG_COLOR_TYPE_GRAY);

  std::vector<std::uint8_t> rgb = {10, 20, 30, 40, 50, 60};
  FrameView rgb_frame{rgb.data(), 2, 1, 8, 3};
  expect_reads_back("rgb.png", rgb_frame, PNG_COLOR_TYPE_RGB);

  // A raw mosaic with its pattern: an RGB preview of half its size.
  auto mosaic = words({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160});
  FrameView mosaic_frame{mosaic.data(), 4, 4, 16, 1};
  ASSERT_EQ(morvax::imaging::write_png((dir / "raw.png").string(), mosaic_frame, Stretch::linear,
                                       false, "RGGB"),
            "");
  auto raw = read_png((dir / "raw.png").string());
  EXPECT_EQ(raw.width, 2u);
  EXPECT_EQ(raw.height, 2u);
  EXPECT_EQ(raw.colour_type, PNG_COLOR_TYPE_RGB);

  // An existing file stays unless replacing is asked for.
  { std::ofstream(dir / "keep.png") << "keep"; }
  auto error =
      morvax::imaging::write_png((dir / "keep.png").string(), grey_frame, Stretch::linear, false);
  EXPECT_NE(error.find("exists (use --overwrite"), std::string::npos) << error;
  {
    // Closed before the file is replaced: Windows replaces no open file.
    std::ifstream in(dir / "keep.png");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");
  }
  ASSERT_EQ(
      morvax::imaging::write_png((dir / "keep.png").string(), grey_frame, Stretch::linear, true),
      "");
  EXPECT_EQ(read_png((dir / "keep.png").string()).width, 3u);
  fs::remove_all(dir);
}

// The file's chunks checked without the writer's code (png_reader.h), the
// image data inflated by zlib (which checks its Adler-32) into rows behind
// filter type 0, in both forms of the image data.
TEST(PreviewPng, ImageDataAroundTheBlockAndChunkSizesIsWholeAndChecked) {
  // Width x height of an 8-bit grey frame: the filtered rows are
  // height x (width + 1) bytes; a stored block holds 65535, a chunk 16 blocks.
  struct Case {
    const char *name;
    std::uint32_t width, height;
    bool noise;  // samples no deflater can shrink, else a repeating ramp
  };
  const Case cases[] = {
      {"one byte a row", 1, 1, false},           {"one block exactly", 13106, 5, false},
      {"one block and a byte", 65535, 1, false}, {"a chunk exactly", 4368, 240, false},
      {"a chunk and a byte", 1150, 911, false},  {"two chunks exactly", 131069, 16, false},
      {"rows across blocks", 1000, 300, false},  {"noise", 1000, 300, true},
      {"one byte of noise", 1, 1, true},
  };
  const struct {
    const char *name;
    PngData data;
    int block_type;  // of the first deflate block
  } forms[] = {{"stored", PngData::stored, 0}, {"deflated", PngData::deflated, -1}};
  for (const auto &form : forms) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + c.name);
      std::vector<std::uint8_t> samples(std::size_t{c.width} * c.height);
      std::uint32_t state = 2463534242u;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        samples[i] = static_cast<std::uint8_t>(c.noise ? state : i * 7 + i / 251);
      }
      const FrameView frame{samples.data(), c.width, c.height, 8, 1};
      std::vector<std::uint8_t> png;
      ASSERT_EQ(morvax::imaging::encode_png(frame, Stretch::linear, "", png, form.data), "");

      const auto chunks = png_reader::read_chunks(png);
      ASSERT_TRUE(chunks.whole);
      const auto &types = chunks.types;
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types.front(), "IHDR");
      EXPECT_EQ(types.back(), "IEND");
      EXPECT_EQ(std::count(types.begin(), types.end(), "IDAT"), types.size() - 2);
      if (form.block_type >= 0)
        EXPECT_EQ(png_reader::first_block_type(chunks.image_data), form.block_type);

      std::vector<std::uint8_t> expected;
      const auto stretched = morvax::imaging::stretch_to_8bit(frame, Stretch::linear);
      for (std::uint32_t y = 0; y < c.height; ++y) {
        expected.push_back(0);
        expected.insert(expected.end(), stretched.begin() + std::size_t{y} * c.width,
                        stretched.begin() + std::size_t{y + 1} * c.width);
      }
      std::vector<std::uint8_t> rows(expected.size() + 1);
      uLongf size = rows.size();
      ASSERT_EQ(
          ::uncompress(rows.data(), &size, chunks.image_data.data(), chunks.image_data.size()),
          Z_OK);
      rows.resize(size);
      EXPECT_TRUE(rows == expected);
    }
  }
}

// Deflated, a frame with little to tell takes a fraction of its stored
// size in coded blocks; noise, which no code shrinks, is left stored.
TEST(PreviewPng, DeflatedImageDataIsSmallerThanStored) {
  struct Case {
    const char *name;
    bool noise;
    double most;  // deflated size / stored size
    bool coded;   // the first block is Huffman-coded, not stored
  };
  const Case cases[] = {{"a ramp", false, 0.25, true}, {"noise", true, 1.01, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> samples(std::size_t{640} * 480);
    std::uint32_t state = 88675123u;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      samples[i] = static_cast<std::uint8_t>(c.noise ? state : i % 640 / 4);
    }
    const FrameView frame{samples.data(), 640, 480, 8, 1};
    std::vector<std::uint8_t> stored, deflated;
    ASSERT_EQ(morvax::imaging::encode_png(frame, Stretch::linear, "", stored, PngData::stored), "");
    ASSERT_EQ(morvax::imaging::encode_png(frame, Stretch::linear, "", deflated, PngData::deflated),
              "");
    EXPECT_LE(double(deflated.size()), c.most * double(stored.size()))
        << deflated.size() << " of " << stored.size();
    EXPECT_EQ(png_reader::first_block_type(png_reader::read_chunks(deflated).image_data) != 0,
              c.coded);
  }
}

}  // namespace

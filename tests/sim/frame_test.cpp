// Frame content: deterministic from frame number, settings and seed; the
// stamp; how exposure, gain, offset, binning, bits and colour show.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "sim_test_support.h"

namespace sim_tests {
namespace {

// Takes single frames from the simulated camera and checks their pixels by statistics: means,
// medians, centroids and counts of values. The fixtures open a camera and hold its handle; a test
// then sets binning, bits and region, sizes a buffer from the camera's memory length and captures
// into it. Brightness checks first take off the black level, which in 16-bit samples is this
// constant times the offset. Helpers that look at single samples skip the stamp at the start of
// the frame, since its bytes are not light. A few tests call the stamp functions or the renderer
// directly, without a camera.
constexpr double black_per_offset = 16.0;

// Cases fill this by position: microseconds, gain steps, offset steps. A gain step is 0.1 dB, as
// 200 of them make 20 dB.
struct Exposure {
  double exposure_us, gain, offset;
};

class FrameContent : public SimTest {
 protected:
  MORVAX_HANDLE h = nullptr;
  void SetUp() override { h = start_and_open(); }

  // Sets the three controls, then captures one frame. Each call uses up a frame number, so the
  // order of calls in a test decides which frame it gets. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::vector<std::uint8_t> frame(const Exposure &e, Geometry *g = nullptr) {
    EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, e.exposure_us), MORVAX_SIM_OK);
    EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, e.gain), MORVAX_SIM_OK);
    EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_OFFSET, e.offset), MORVAX_SIM_OK);
    // The length is asked for at every call, so a test must set region, binning and bits before
    // calling frame().
    std::vector<std::uint8_t> data(sim->GetMORVAXMemLength(h));
    Geometry got;
    EXPECT_EQ(single_frame(h, got, data.data()), MORVAX_SIM_OK);
    if (g) *g = got;
    return data;
  }
};

// (mean - black) of the second setting over that of the first.
struct SignalCase {
  const char *name;
  Exposure first, second;
  double ratio;
};

class SignalScaling : public FrameContent, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalScaling, FollowsExposureAndGain) {
  const SignalCase &c = GetParam();
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 512, 512), MORVAX_SIM_OK);
  const auto a = frame(c.first), b = frame(c.second);
  // Each frame has its own black level taken off: offset 10 removes 160 and offset 200 removes
  // 3200, so the case that changes only the offset still expects a ratio of 1.
  const double signal_a = mean16(a.data(), a.size()) - c.first.offset * black_per_offset;
  const double signal_b = mean16(b.data(), b.size()) - c.second.offset * black_per_offset;
  // Keeps the division below away from a signal near zero, where noise would decide the ratio.
  ASSERT_GT(signal_a, 0.5);
  // The tolerance is a tenth of the expected ratio: a ratio of 4 passes from 3.6 to 4.4.
  EXPECT_NEAR(signal_b / signal_a, c.ratio, c.ratio * 0.1);
}

// Each case changes one control between its two exposures, so the ratio can be put down to that
// control. A gain of 100 steps is 10 dB, a factor of about 3.16 in signal.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignalScaling,
    ::testing::Values(SignalCase{"exposure_times_4", {1e6, 100, 10}, {4e6, 100, 10}, 4.0},
                      SignalCase{"exposure_times_10", {2e5, 200, 10}, {2e6, 200, 10}, 10.0},
                      // 200 gain steps are 20 dB.
                      SignalCase{"gain_plus_200", {2e6, 0, 10}, {2e6, 200, 10}, 10.0},
                      SignalCase{"gain_plus_100", {2e6, 100, 10}, {2e6, 200, 10}, std::sqrt(10.0)},
                      SignalCase{
                          "offset_alone_changes_no_signal", {2e6, 100, 10}, {2e6, 100, 200}, 1.0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FrameContent, OffsetRaisesTheBlackLevel) {
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 256, 256), MORVAX_SIM_OK);
  // Exposure and gain are the same in all three, so the sky's light cancels in the differences and
  // only the offset is left: 50 steps make 800, 150 steps make 2400.
  const auto low = frame({1000, 0, 0}), mid = frame({1000, 0, 50}), high = frame({1000, 0, 200});
  EXPECT_NEAR(mean16(mid.data(), mid.size()) - mean16(low.data(), low.size()),
              50 * black_per_offset, 5);
  EXPECT_NEAR(mean16(high.data(), high.size()) - mean16(mid.data(), mid.size()),
              150 * black_per_offset, 5);
}

TEST_F(FrameContent, IsTheSameForTheSameFrameNumberSettingsAndSeed) {
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 300, 200), MORVAX_SIM_OK);
  // These must be the first two captures since the camera was opened: the second simulator below
  // starts its own count and is compared with them in this order.
  const auto first = frame({50000, 50, 50});
  const auto second = frame({50000, 50, 50});
  // Frame 2 differs from frame 1 in its noise and its stamp.
  std::size_t differing = 0;
  // Counts samples, not bytes: a pair counts once if either of its bytes differs.
  for (std::size_t i = MORVAX_SIM_STAMP_BYTES; i < first.size(); i += 2)
    differing += first[i] != second[i] || first[i + 1] != second[i + 1];
  // The size over 2 is the number of samples, over 2 again is half of them: 300 x 200 has 60000
  // samples, so more than 30000 must differ.
  EXPECT_GT(differing, first.size() / 2 / 2);

  // Another simulator with the same scenario makes the same frames 1 and 2.
  auto other = make_simulator(dir / "scenario.json", std::make_shared<VirtualClock>(false));
  ASSERT_EQ(other->InitMORVAXResource(), MORVAX_SIM_OK);
  other->ScanMORVAX();
  char id[MORVAX_TEXT_BUFFER_SIZE] = {};
  other->GetMORVAXId(0, id);
  MORVAX_HANDLE h2 = other->OpenMORVAX(id);
  ASSERT_EQ(other->SetMORVAXResolution(h2, 0, 0, 300, 200), MORVAX_SIM_OK);
  other->SetMORVAXParam(h2, MORVAX_CONTROL_EXPOSURE, 50000);
  other->SetMORVAXParam(h2, MORVAX_CONTROL_GAIN, 50);
  other->SetMORVAXParam(h2, MORVAX_CONTROL_OFFSET, 50);
  // The first capture of the other camera is held against frame 1 and the next against frame 2;
  // swapping the list would compare different frame numbers.
  for (const auto *expected : {&first, &second}) {
    std::vector<std::uint8_t> data(expected->size());
    Geometry g;
    ASSERT_EQ(other->ExpMORVAXSingleFrame(h2), MORVAX_SIM_OK);
    ASSERT_EQ(
        other->GetMORVAXSingleFrame(h2, &g.width, &g.height, &g.bits, &g.channels, data.data()),
        MORVAX_SIM_OK);
    EXPECT_EQ(data, *expected);
  }
}

TEST_F(SimTest, TheSeedChangesTheFrames) {
  std::vector<std::vector<std::uint8_t>> frames;
  // The third run repeats the first seed. If it gives the same bytes as the first, the difference
  // in the second comes from the seed and not from starting again.
  for (const char *scenario : {R"({"seed": 1})", R"({"seed": 2})", R"({"seed": 1})"}) {
    MORVAX_HANDLE h = start_and_open(scenario);
    ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 256, 256), MORVAX_SIM_OK);
    std::vector<std::uint8_t> data(sim->GetMORVAXMemLength(h));
    Geometry g;
    ASSERT_EQ(single_frame(h, g, data.data()), MORVAX_SIM_OK);
    frames.push_back(std::move(data));
  }
  EXPECT_EQ(frames[0], frames[2]);
  EXPECT_NE(frames[0], frames[1]);
  // Only the pixels differ, not the stamp.
  EXPECT_EQ(std::memcmp(frames[0].data(), frames[1].data(), MORVAX_SIM_STAMP_BYTES), 0);
}

TEST_F(FrameContent, StampCarriesFrameNumberAndSettings) {
  ASSERT_EQ(sim->SetMORVAXBinMode(h, 2, 3), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXResolution(h, 4, 4, 100, 60), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_BITS, 8), MORVAX_SIM_OK);
  // The last exposure, 3.6e9 microseconds, is too big for a signed 32-bit number but fits the
  // unsigned one it is cast to below. Gain 600 likewise needs more than one byte, even though the
  // frame itself is 8-bit.
  const Exposure settings[] = {{50000, 50, 50}, {1234, 7, 0}, {3600e6, 600, 255}};
  std::uint32_t expected_number = 1;
  for (const Exposure &e : settings) {
    const auto data = frame(e);
    const auto stamp = read_stamp(data.data(), data.size());
    ASSERT_TRUE(stamp.has_value());
    // Counts 1, 2, 3 over the loop, so setting controls between captures must not use up a number.
    EXPECT_EQ(stamp->frame_number, expected_number++);
    EXPECT_EQ(stamp->exposure_us, static_cast<std::uint32_t>(e.exposure_us));
    EXPECT_EQ(stamp->gain, e.gain);
    EXPECT_EQ(stamp->offset, e.offset);
    EXPECT_EQ(stamp->bin_x, 2);
    EXPECT_EQ(stamp->bin_y, 3);
    EXPECT_EQ(stamp->bits, 8);
    EXPECT_EQ(stamp->channels, 1);
    // The stamp holds the size in binned pixels, as passed to SetMORVAXResolution, not the larger
    // area covered on the chip.
    EXPECT_EQ(stamp->width, 100u);
    EXPECT_EQ(stamp->height, 60u);
    // The magic is readable text at the start of the frame.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.data()), 4), MORVAX_SIM_STAMP_MAGIC);
  }
}

TEST(Stamp, IsTruncatedInAFrameSmallerThanItAndRejectedWhenDamaged) {
  Stamp st;
  st.frame_number = 77;
  st.width = 3;
  std::uint8_t small[10];
  // The filler marks bytes that nobody wrote. With a limit of 6, the four bytes of magic and two
  // of the frame number fit, and byte 6 must still hold 0xEE.
  std::memset(small, 0xEE, sizeof small);
  write_stamp(small, 6, st);
  EXPECT_EQ(std::memcmp(small, MORVAX_SIM_STAMP_MAGIC, 4), 0);
  // The frame number is stored lowest byte first, so 77 shows in the byte right after the magic.
  EXPECT_EQ(small[4], 77);
  EXPECT_EQ(small[6], 0xEE) << "wrote past the frame";
  EXPECT_FALSE(read_stamp(small, 6).has_value());

  std::uint8_t full[MORVAX_SIM_STAMP_BYTES];
  write_stamp(full, sizeof full, st);
  ASSERT_TRUE(read_stamp(full, sizeof full).has_value());
  EXPECT_EQ(*read_stamp(full, sizeof full), st);
  // The magic in bytes 0 to 3 stays whole, so the rejection has to come from a check on the rest
  // of the stamp.
  full[9] ^= 1;  // a changed exposure
  EXPECT_FALSE(read_stamp(full, sizeof full).has_value());
}

// The index counts 16-bit samples, not bytes. Copying avoids reading a 16-bit value through a byte
// pointer, which need not be aligned for it.
std::uint16_t sample(const std::vector<std::uint8_t> &data, std::size_t i) {
  std::uint16_t v;
  std::memcpy(&v, data.data() + 2 * i, 2);
  return v;
}

// Position of the brightest 16-bit sample, the stamp left out.
std::pair<std::uint32_t, std::uint32_t> brightest(const std::vector<std::uint8_t> &data,
                                                  std::uint32_t width) {
  // The index runs over the whole frame, stamp included, so that remainder and quotient give the
  // true place: index 2050 at width 1024 is column 2, row 2. Among equal samples the first one
  // wins.
  std::size_t best = MORVAX_SIM_STAMP_BYTES / 2;
  for (std::size_t i = best; i < data.size() / 2; ++i)
    if (sample(data, i) > sample(data, best)) best = i;
  return {static_cast<std::uint32_t>(best % width), static_cast<std::uint32_t>(best / width)};
}

// Light-weighted centre of the 9 x 9 pixels around (x, y), sky taken off.
std::pair<double, double> centroid(const std::vector<std::uint8_t> &data, std::uint32_t width,
                                   std::uint32_t x, std::uint32_t y, double sky) {
  double sum = 0, sx = 0, sy = 0;
  // The coordinates are unsigned, so x and y must be at least 4: with y = 2, y - 4 wraps to a huge
  // number, the loop never runs and the result is 0 / 0. The far side must lie inside the frame
  // too.
  for (std::uint32_t j = y - 4; j <= y + 4; ++j)
    for (std::uint32_t i = x - 4; i <= x + 4; ++i) {
      // Samples darker than the sky count as nothing; negative weights would push the centre away
      // from the star.
      const double light = std::max(0.0, sample(data, std::size_t{j} * width + i) - sky);
      sum += light, sx += light * i, sy += light * j;
    }
  return {sx / sum, sy / sum};
}

TEST_F(FrameContent, StarsStayWhereTheyAreAcrossFramesAndRegions) {
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 1024, 1024), MORVAX_SIM_OK);
  const Exposure e{50000, 0, 50};  // short enough that no star saturates
  const auto first = frame(e);
  const auto [x, y] = brightest(first, 1024);
  // The black level is 800 here, so the brightest sample must pass 1800 to count as a star and not
  // as noise.
  ASSERT_GT(sample(first, std::size_t{y} * 1024 + x), 50 * black_per_offset + 1000)
      << "no bright star";
  // The margin of 50 leaves room for the centroid window and keeps x - 40 and y - 30 below from
  // wrapping under zero.
  ASSERT_TRUE(x >= 50 && y >= 50 && x < 974 && y < 974) << "brightest star too close to the edge";
  const double sky = 50 * black_per_offset;
  const auto [cx, cy] = centroid(first, 1024, x, y, sky);
  // The window stays at the place found in the first frame; searching again could pick a
  // neighbouring pixel through noise alone.
  const auto [cx2, cy2] = centroid(frame(e), 1024, x, y, sky);
  EXPECT_NEAR(cx2, cx, 0.2) << "the star moved between frames";
  EXPECT_NEAR(cy2, cy, 0.2);
  // A region around the star shows it at the same place of the chip.
  const std::uint32_t x0 = x - 40, y0 = y - 30;
  ASSERT_EQ(sim->SetMORVAXResolution(h, x0, y0, 100, 80), MORVAX_SIM_OK);
  // The region starts 40 columns left of the star and 30 rows above it, so the star falls at (40,
  // 30). Adding the start back gives full-frame coordinates: a star at (300, 200) has its region
  // at (260, 170).
  const auto [rx, ry] = centroid(frame(e), 100, 40, 30, sky);
  EXPECT_NEAR(rx + x0, cx, 0.2);
  EXPECT_NEAR(ry + y0, cy, 0.2);
}

TEST_F(FrameContent, BinningSumsTheLightOfItsPixels) {
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 512, 512), MORVAX_SIM_OK);
  const Exposure e{2e6, 100, 10};
  const auto one = frame(e);
  ASSERT_EQ(sim->SetMORVAXBinMode(h, 2, 2), MORVAX_SIM_OK);
  // 256 binned pixels of 2 x 2 cover the same 512 x 512 of the chip, so both means are taken over
  // the same stars and sky.
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 256, 256), MORVAX_SIM_OK);
  const auto four = frame(e);
  const double black = e.offset * black_per_offset;
  // The same black is taken off both frames: the offset is added once per output sample, not once
  // per pixel summed. Only the light grows fourfold.
  EXPECT_NEAR((mean16(four.data(), four.size()) - black) / (mean16(one.data(), one.size()) - black),
              4.0, 0.4);
}

// The samples after the stamp, 8- or 16-bit.
std::vector<std::uint32_t> samples_of(const std::vector<std::uint8_t> &data, std::uint32_t bits) {
  std::vector<std::uint32_t> v;
  // The start and the step are in bytes, so an 8-bit frame skips twice as many samples as a 16-bit
  // one.
  for (std::size_t i = MORVAX_SIM_STAMP_BYTES; i < data.size(); i += bits == 8 ? 1 : 2) {
    if (bits == 8) {
      v.push_back(data[i]);
    } else {
      std::uint16_t x;
      std::memcpy(&x, data.data() + i, 2);
      v.push_back(x);
    }
  }
  return v;
}

// Takes a copy because nth_element reorders it. For an even count it gives the upper of the two
// middle values: 1, 3, 5, 9 gives 5. The list must not be empty.
std::uint32_t median_of(std::vector<std::uint32_t> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// An 8-bit frame is the ADC run at 8 bits: the same electrons a step as the
// 16-bit ADC, the black level one step per offset step.
TEST_F(FrameContent, EightBitFramesCountTheSameElectronsAStep) {
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 256, 256), MORVAX_SIM_OK);
  const Exposure e{2e6, 0, 20};  // a sky of 40 electrons
  // The median ignores the few bright star pixels that would pull a mean up. With offset 20 the
  // black is 320 here and 20 in the 8-bit frame, so the medians should lie near 360 and 60.
  const double sky16 = median_of(samples_of(frame(e), 16)) - e.offset * black_per_offset;
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_BITS, 8), MORVAX_SIM_OK);
  const double sky8 = median_of(samples_of(frame(e), 8)) - e.offset;
  EXPECT_NEAR(sky16, 40, 3);
  EXPECT_NEAR(sky8, sky16, 2);
}

// Read noise shows at every setting: no value holds most samples, and the
// samples take several values (a sensor whose noise fell below one output
// step gave one value in 99.9 % of pixels, an 8-bit frame a median of 3).
struct NoiseCase {
  // The scenario is the JSON the simulator starts with, and bin applies to both axes.
  const char *name;
  const char *scenario;
  std::uint32_t bits, read_mode, bin;
  bool debayer;
  Exposure exposure;
};

class ReadNoise : public SimTest, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(ReadNoise, ShowsInEveryFrame) {
  const NoiseCase &c = GetParam();
  MORVAX_HANDLE h = start_and_open(c.scenario);
  ASSERT_EQ(sim->SetMORVAXReadMode(h, c.read_mode), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXBinMode(h, c.bin, c.bin), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXDebayerOnOff(h, c.debayer ? 1 : 0), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_BITS, c.bits), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 128, 128), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, c.exposure.exposure_us), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, c.exposure.gain), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_OFFSET, c.exposure.offset), MORVAX_SIM_OK);
  // Bits, debayering and region all change the number of bytes, so the buffer is sized only after
  // they are set.
  std::vector<std::uint8_t> data(sim->GetMORVAXMemLength(h));
  Geometry g;
  ASSERT_EQ(single_frame(h, g, data.data()), MORVAX_SIM_OK);
  const std::vector<std::uint32_t> v = samples_of(data, c.bits);
  std::map<std::uint32_t, std::size_t> counts;
  for (const std::uint32_t x : v) ++counts[x];
  std::size_t most = 0;
  for (const auto &[value, n] : counts) most = std::max(most, n);
  // Two checks work together: the commonest value must hold under half of the samples, and at
  // least five values must occur. Either alone would pass a frame split evenly between a few
  // values or one with a handful of stray samples.
  EXPECT_LT(static_cast<double>(most) / static_cast<double>(v.size()), 0.5)
      << "one value in most samples";
  EXPECT_GE(counts.size(), 5u);
  // The black level stands clear of zero, so the noise is not clipped.
  const std::uint32_t step = c.bits == 8 ? 1 : 16;
  // At offset 50 the median must reach 800 in 16 bits, or 50 in 8 bits.
  EXPECT_GE(median_of(v), static_cast<std::uint32_t>(c.exposure.offset) * step);
}

constexpr Exposure defaults{10000, 0, 10};
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadNoise,
    ::testing::Values(
        NoiseCase{"mono_16", "{}", 16, 0, 1, false, defaults},
        NoiseCase{"mono_8", "{}", 8, 0, 1, false, defaults},
        NoiseCase{"mono_8_offset_50", "{}", 8, 0, 1, false, {10000, 0, 50}},
        NoiseCase{"mono_fast_mode_binned", "{}", 16, 1, 2, false, defaults},
        NoiseCase{"colour_raw_16", R"({"sensor": "color"})", 16, 0, 1, false, defaults},
        NoiseCase{"colour_raw_8", R"({"sensor": "color"})", 8, 0, 1, false, defaults},
        NoiseCase{"colour_debayered", R"({"sensor": "color"})", 16, 0, 1, true, {50000, 50, 50}},
        NoiseCase{"colour_raw_8_fast_mode_gain_100",
                  R"({"sensor": "color"})",
                  8,
                  1,
                  1,
                  false,
                  {10000, 100, 10}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, WithoutTheStampTheFrameStartsWithItsPixels) {
  MORVAX_HANDLE h = start_and_open(R"({"stamp": false})");
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 64, 64), MORVAX_SIM_OK);
  std::vector<std::uint8_t> data(sim->GetMORVAXMemLength(h));
  Geometry g;
  ASSERT_EQ(single_frame(h, g, data.data()), MORVAX_SIM_OK);
  EXPECT_FALSE(read_stamp(data.data(), data.size()).has_value());
  // The first 16 samples are sky like the rest: near the black level of 160.
  for (std::size_t i = 0; i < MORVAX_SIM_STAMP_BYTES; i += 2) {
    std::uint16_t x;
    std::memcpy(&x, data.data() + i, 2);
    EXPECT_NEAR(x, 160, 40) << "sample " << i / 2;
  }
}

TEST_F(FrameContent, SixteenBitMonoUsesEveryLevel) {
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 128, 128), MORVAX_SIM_OK);
  const auto data = frame({2e6, 300, 50});
  bool odd = false;
  // The low byte comes first in each sample, so its lowest bit tells odd from even. One odd sample
  // is enough; a 12-bit ADC scaled by 16 could not make one.
  for (std::size_t i = MORVAX_SIM_STAMP_BYTES; i < data.size(); i += 2) odd = odd || (data[i] & 1);
  EXPECT_TRUE(odd) << "a 16-bit ADC makes odd values";
}

// ---- colour -----------------------------------------------------------------------

class ColourFrames : public SimTest {
 protected:
  MORVAX_HANDLE h = nullptr;
  void SetUp() override {
    h = start_and_open(R"({"sensor": "color"})");
    EXPECT_EQ(sim->SetMORVAXResolution(h, 0, 0, 512, 512), MORVAX_SIM_OK);
    EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 4e6), MORVAX_SIM_OK);
    EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 200), MORVAX_SIM_OK);
    EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_OFFSET, 10), MORVAX_SIM_OK);
  }
  // The stamp is still in the returned samples, so callers skip it themselves, and positions
  // worked out from the index stay true.
  std::vector<std::uint16_t> samples() {
    std::vector<std::uint8_t> data(sim->GetMORVAXMemLength(h));
    Geometry g;
    EXPECT_EQ(single_frame(h, g, data.data()), MORVAX_SIM_OK);
    std::vector<std::uint16_t> s(data.size() / 2);
    std::memcpy(s.data(), data.data(), data.size());
    return s;
  }
  // Must follow the offset of 10 set in SetUp.
  static double black() { return 10 * black_per_offset; }
};

TEST_F(ColourFrames, RawFramesCarryAnRGGBMosaic) {
  const auto s = samples();
  // Mean signal of each mosaic site: (row parity, column parity).
  double sum[2][2] = {}, n[2][2] = {};
  for (std::size_t i = MORVAX_SIM_STAMP_BYTES / 2; i < s.size(); ++i) {
    // 512 is the width set in SetUp. The region starts at (0, 0), so parity in the frame is parity
    // on the chip.
    const std::size_t x = i % 512, y = i / 512;
    sum[y & 1][x & 1] += s[i] - black();
    n[y & 1][x & 1] += 1;
  }
  const double red = sum[0][0] / n[0][0], green1 = sum[0][1] / n[0][1],
               green2 = sum[1][0] / n[1][0], blue = sum[1][1] / n[1][1];
  // The two greens see the same light and must agree. Red and blue only have to be darker in a
  // fixed order, which would catch a mosaic shifted by a row or column or with red and blue
  // swapped.
  EXPECT_NEAR(green1 / green2, 1.0, 0.05);
  EXPECT_LT(red, 0.8 * green1);
  EXPECT_LT(blue, 0.9 * green1);
  EXPECT_GT(blue, red);
}

TEST_F(ColourFrames, DebayeredFramesHaveThreeChannelsAndWhiteBalance) {
  ASSERT_EQ(sim->SetMORVAXDebayerOnOff(h, 1), MORVAX_SIM_OK);
  const auto channel_means = [&] {
    const auto s = samples();
    std::array<double, 3> mean{};
    // Channels are interleaved, so the remainder by 3 of the whole-frame index names the channel.
    // Starting at the stamp's byte count in samples skips a little more than the stamp.
    for (std::size_t i = MORVAX_SIM_STAMP_BYTES; i < s.size(); ++i) mean[i % 3] += s[i] - black();
    // Divides by all pixels although a few were skipped; both frames skip the same ones, so this
    // cancels in the ratios.
    for (double &m : mean) m /= static_cast<double>(s.size() / 3);
    return mean;
  };
  const auto neutral = channel_means();
  EXPECT_GT(neutral[1], neutral[0]);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_WBR, 255), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_WBB, 64), MORVAX_SIM_OK);
  const auto balanced = channel_means();
  // A white balance of 128 leaves a channel as it is, so 255 nearly doubles red and 64 halves
  // blue, while green must not move.
  EXPECT_NEAR(balanced[0] / neutral[0], 255.0 / 128.0, 0.1);
  EXPECT_NEAR(balanced[1] / neutral[1], 1.0, 0.05);
  EXPECT_NEAR(balanced[2] / neutral[2], 0.5, 0.05);
}

TEST_F(ColourFrames, ATwelveBitADCMakesMultiplesOfSixteen) {
  const auto s = samples();
  // Twelve bits spread over sixteen leave steps of 16: 160 and 176 can occur, 167 cannot. ASSERT
  // stops at the first bad sample instead of reporting thousands.
  for (std::size_t i = MORVAX_SIM_STAMP_BYTES / 2; i < s.size(); ++i)
    ASSERT_EQ(s[i] % 16, 0) << "sample " << i;
}

TEST(FrameRendererCache, GivesTheSameFrameWhetherPreparedBeforeOrNot) {
  Scenario scenario;
  const SensorProfile p = make_profile(scenario);
  CameraSettings a = initial_settings(p), b = a;
  a.roi_width = b.roi_width = 200;
  a.roi_height = b.roi_height = 100;
  b.gain = 100;
  const FrameSettings fa = frame_settings(p, a, 5), fb = frame_settings(p, b, 5);
  FrameRenderer warm, cold;
  std::vector<std::uint8_t> x(fa.bytes()), y(fa.bytes()), z(fb.bytes());
  // The warm renderer goes from one setting to another and back, so anything it keeps from the
  // gain of 100 must not leak into the last frame. That frame has a new number, so the bytes left
  // in x by frame 9 cannot pass for it.
  warm.render(fa, 9, x.data());
  warm.render(fb, 9, z.data());  // another setting in between
  warm.render(fa, 12, x.data());
  cold.render(fa, 12, y.data());
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  // Without starlight in the region, the comparison would cover the sky alone.
  EXPECT_GT(warm.lit_samples(), 0u) << "no star in the region";
}

}  // namespace
}  // namespace sim_tests

// Timing: single frames wait for exposure and readout, live frames come at
// the pace exposure and readout allow; checked on the virtual clock, and
// with generous bounds on a scaled real clock.
#include <chrono>
#include <thread>

#include "sim_test_support.h"

namespace sim_tests {
namespace {

using Wall = std::chrono::steady_clock;

// The snapshot is dereferenced unchecked, so h must be a handle the simulator has a snapshot for.
CameraSettings settings_of(Simulator &sim, MORVAX_HANDLE h) {
  return sim.snapshot(h)->settings;
}

// On the virtual clock the read itself moves time on to the moment the frame is done, so the
// elapsed time can be compared exactly. The longest exposure, 3.6e9 us, is an hour and does not
// fit a signed 32-bit integer.
TEST_F(SimTest, ASingleFrameReadEndsAtExposurePlusReadout) {
  MORVAX_HANDLE h = start_and_open();
  for (const double exposure : {32.0, 50000.0, 3.6e9}) {
    ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, exposure), MORVAX_SIM_OK);
    std::vector<std::uint8_t> data(sim->GetMORVAXMemLength(h));
    const CameraSettings s = settings_of(*sim, h);
    const Micros start = clock->now();
    ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
    // These 1000 us belong to the expected total and are not added to it. If the wait were counted
    // from the read instead of from the start of the exposure, the result would be 1000 too long.
    clock->advance(1000);  // the caller doing something else meanwhile
    Geometry g;
    ASSERT_EQ(sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, data.data()),
              MORVAX_SIM_OK);
    EXPECT_EQ(clock->now() - start,
              static_cast<Micros>(exposure) + readout_time(sim->snapshot(h)->profile, s));
  }
}

TEST_F(SimTest, AReadAfterTheFrameIsReadyDoesNotWait) {
  MORVAX_HANDLE h = start_and_open();
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 64, 64), MORVAX_SIM_OK);
  ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
  // Ten simulated seconds pass, enough for the frame to be done, so the read must leave the clock
  // where it is.
  clock->advance(10'000'000);
  const Micros before = clock->now();
  std::vector<std::uint8_t> data(64 * 64 * 2);
  Geometry g;
  ASSERT_EQ(sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, data.data()),
            MORVAX_SIM_OK);
  EXPECT_EQ(clock->now(), before);
}

// One change to the settings and the direction in which it must move the readout time. Lambdas
// without captures convert to the plain function pointer.
struct ReadoutCase {
  const char *name;
  void (*change)(CameraSettings &);
  bool faster;
};

class Readout : public ::testing::TestWithParam<ReadoutCase> {};

// The two settings differ only in what the case changes, and both comparisons are strict, so a
// change without effect on the readout time fails as well.
TEST_P(Readout, DependsOnRowsBytesTrafficAndMode) {
  Scenario scenario;
  const SensorProfile p = make_profile(scenario);
  CameraSettings base = initial_settings(p);
  CameraSettings changed = base;
  GetParam().change(changed);
  if (GetParam().faster)
    EXPECT_LT(readout_time(p, changed), readout_time(p, base));
  else
    EXPECT_GT(readout_time(p, changed), readout_time(p, base));
  EXPECT_GT(readout_time(p, changed), 0);
}

// For both traffic cases to hold, the initial traffic must lie strictly between 0 and 100. The
// last argument turns each name into part of the test's name, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, Readout,
    ::testing::Values(
        ReadoutCase{"fewer_rows", [](CameraSettings &s) { s.roi_height = 100; }, true},
        ReadoutCase{"fewer_columns", [](CameraSettings &s) { s.roi_width = 100; }, true},
        ReadoutCase{"eight_bits", [](CameraSettings &s) { s.bits = 8; }, true},
        ReadoutCase{"traffic_0", [](CameraSettings &s) { s.traffic = 0; }, true},
        ReadoutCase{"traffic_100", [](CameraSettings &s) { s.traffic = 100; }, false},
        ReadoutCase{"fast_read_mode", [](CameraSettings &s) { s.read_mode = 1; }, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The formula itself, against figures worked out by hand: rows x row time
// plus bytes over the link (400 MB/s / (1 + traffic / 25)), rounded up.
struct FormulaCase {
  const char *name;
  // The cases fill this by position: width, height, binning, channels, bits, exposure in
  // microseconds, read mode, traffic.
  timing::FrameSetup setup;
  // The live interval is the longer of exposure and readout, and at least 1.
  std::int64_t readout_us, live_interval_us;
};

class TimingFormula : public ::testing::TestWithParam<FormulaCase> {};

// A single frame takes exposure and readout one after the other, while live frames overlap them.
// With an exposure of 50000 us and a readout of 3245 us, a single frame takes 53245 us and live
// frames come every 50000 us, which is 20 a second.
TEST_P(TimingFormula, GivesTheHandWorkedFigures) {
  const FormulaCase &c = GetParam();
  EXPECT_EQ(timing::readout_us(c.setup), c.readout_us);
  EXPECT_EQ(timing::live_interval_us(c.setup), c.live_interval_us);
  EXPECT_EQ(timing::single_frame_us(c.setup),
            static_cast<std::int64_t>(c.setup.exposure_us) + c.readout_us);
  EXPECT_DOUBLE_EQ(timing::live_fps(c.setup), 1e6 / static_cast<double>(c.live_interval_us));
}

// Traffic 30 divides the 400 B/us by 2.2, which gives the 181.8 used below. Traffic 100 divides it
// by 5, giving 80, and traffic 0 leaves it whole. The byte counts are width x height x channels x
// bytes per sample: 3072 x 2048 x 1 x 2 = 12582912.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimingFormula,
    ::testing::Values(
        // 2048 x 10 us + 12582912 B / 181.8 B/us = 89686.016
        FormulaCase{"full_frame_traffic_30", {3072, 2048, 1, 1, 16, 10000, 0, 30}, 89687, 89687},
        // 20480 + 12582912 / 400 = 51937.28
        FormulaCase{"full_frame_traffic_0", {3072, 2048, 1, 1, 16, 10000, 0, 0}, 51938, 51938},
        // 2048 x 5 us + 6291456 / 80 = 88883.2
        FormulaCase{
            "eight_bits_fast_mode_traffic_100", {3072, 2048, 1, 1, 8, 10000, 1, 100}, 88884, 88884},
        // 1024 binned rows are 2048 sensor rows: 20480 + 3145728 / 181.8 = 37781.504
        FormulaCase{"binned_2", {1536, 1024, 2, 1, 16, 10000, 0, 30}, 37782, 37782},
        // 21600 + 49766400 / 400 = 146016
        FormulaCase{"debayered_colour", {3840, 2160, 1, 3, 16, 10000, 0, 0}, 146016, 146016},
        // 2400 + 153600 / 181.8 = 3244.8: the exposure is the longer
        FormulaCase{"exposure_longer", {320, 240, 1, 1, 16, 50000, 0, 30}, 3245, 50000},
        // 10 us a row, nothing to transfer: a live frame is never due at once
        FormulaCase{"empty_frame", {0, 0, 1, 1, 16, 0, 0, 30}, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Ties the camera's own helpers to the formula: the byte count, readout time and live interval
// they give for a profile and settings must equal what the timing functions give for the frame
// setup built from the same two. Debayering is what makes the channels three.
TEST(TimingFormula, TheCameraTimesItsFramesByTheFormula) {
  Scenario scenario;
  scenario.sensor = SensorKind::color;
  const SensorProfile p = make_profile(scenario);
  CameraSettings s = initial_settings(p);
  s.debayer = true;
  s.bits = 8;
  s.traffic = 70;
  s.read_mode = 1;
  const timing::FrameSetup f = frame_setup(p, s);
  EXPECT_EQ(f.channels, 3u);
  EXPECT_EQ(f.width, 3840u);
  EXPECT_EQ(timing::frame_bytes(f), frame_bytes(p, s));
  EXPECT_EQ(readout_time(p, s), timing::readout_us(f));
  EXPECT_EQ(live_interval(p, s), timing::live_interval_us(f));
}

// UINT32_MAX squared is 2^64 - 2^33 + 1, which still fits 64 bits and must come out exact. Six
// times that does not fit and must stop at UINT64_MAX instead of wrapping to a small size that a
// buffer could seem to satisfy.
TEST(TimingFormula, AFrameTooLargeForSixtyFourBitsSaturates) {
  EXPECT_EQ(timing::frame_bytes(UINT32_MAX, UINT32_MAX, 3, 2), UINT64_MAX);
  EXPECT_EQ(timing::frame_bytes(UINT32_MAX, UINT32_MAX, 1, 1),
            std::uint64_t{UINT32_MAX} * UINT32_MAX);
}

class LivePacing : public SimTest {
 protected:
  MORVAX_HANDLE h = nullptr;
  std::vector<std::uint8_t> data;
  // When frame 1 is due, as a time on the virtual clock, and the distance between later frames.
  // Frame n is due at first_ready + (n - 1) * interval.
  Micros first_ready = 0, interval = 0;

  // Starts a live run of 320 x 240 frames with an exposure of 50000 us and works out when they are
  // due. With polls_jump a read moves the virtual clock on to the next frame instead of finding
  // none.
  void begin(const char *scenario = "{}", bool polls_jump = false) {
    h = start_and_open(scenario, polls_jump);
    ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
    ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 320, 240), MORVAX_SIM_OK);
    ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 50000), MORVAX_SIM_OK);
    data.resize(sim->GetMORVAXMemLength(h));
    // Taken after the last change of settings, so the expected times rest on the values the run
    // will use.
    const auto snap = *sim->snapshot(h);
    interval = live_interval(snap.profile, snap.settings);
    // Worked out before the live run begins. This holds because the virtual clock does not move
    // between here and the start of the run.
    first_ready =
        clock->now() + exposure_time(snap.settings) + readout_time(snap.profile, snap.settings);
    ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
  }
  // The frame number of a read, 0 for none.
  std::uint32_t read() {
    // Frame numbers start at 1, which leaves 0 free to mean no frame. A status other than success
    // or no new frame fails the test.
    Geometry g;
    const std::uint32_t status = live_frame(h, g, data.data());
    if (status == MORVAX_SIM_NO_NEW_FRAME) return 0;
    EXPECT_EQ(status, MORVAX_SIM_OK);
    const auto stamp = read_stamp(data.data(), data.size());
    EXPECT_TRUE(stamp.has_value());
    return stamp ? stamp->frame_number : 0;
  }
};

// Tests both sides of each due time, one microsecond early and exactly on it, so an error of a
// single microsecond in the pacing is noticed.
TEST_F(LivePacing, NoFrameBeforeExposureAndReadoutThenOneFramePerInterval) {
  begin();
  EXPECT_EQ(interval, 50000) << "exposure is longer than readout here";
  EXPECT_EQ(read(), 0u);
  clock->advance(first_ready - clock->now() - 1);
  EXPECT_EQ(read(), 0u) << "a frame one microsecond early";
  clock->advance(1);
  EXPECT_EQ(read(), 1u);
  EXPECT_EQ(read(), 0u) << "the same frame twice";
  clock->advance(interval - 1);
  EXPECT_EQ(read(), 0u);
  clock->advance(1);
  EXPECT_EQ(read(), 2u);
  // A slow reader gets the newest frame; those in between are gone.
  clock->advance(3 * interval);
  EXPECT_EQ(read(), 5u);
  EXPECT_EQ(read(), 0u);
  clock->advance(interval);
  EXPECT_EQ(read(), 6u);
}

// The exposure changes at the very moment frame 1 is ready. Frame 2 must then take a full new
// exposure plus readout from that moment, not the old interval of 50000 us.
TEST_F(LivePacing, ANewExposureTakesEffectFromTheNextFrame) {
  begin();
  clock->advance(first_ready - clock->now());
  EXPECT_EQ(read(), 1u);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 200000), MORVAX_SIM_OK);
  const auto snap = *sim->snapshot(h);
  const Micros next = exposure_time(snap.settings) + readout_time(snap.profile, snap.settings);
  clock->advance(next - 1);
  EXPECT_EQ(read(), 0u);
  clock->advance(1);
  EXPECT_EQ(read(), 2u);
  // From here the frames overlap again, so only the new exposure of 200000 us separates frame 3
  // from frame 2, with no readout added.
  clock->advance(200000);
  EXPECT_EQ(read(), 3u);
}

TEST_F(LivePacing, WithoutWaitingEveryReadGetsTheNextFrameAtItsOwnTime) {
  begin("{}", true);
  for (std::uint32_t n = 1; n <= 100; ++n) ASSERT_EQ(read(), n);
  // Frame 1 is due at first_ready and 99 more follow at 50000 us each, so the clock must have
  // moved exactly 4950000 us past it. A jump that overshot, or was not needed, would show here.
  EXPECT_EQ(clock->now(), first_ready + 99 * interval);
}

// The numbering belongs to the open camera and not to one run: neither stopping, starting again
// nor changing the stream mode sets it back to 1.
TEST_F(LivePacing, FrameNumbersContinueAcrossLiveRunsAndSingleFrames) {
  begin("{}", true);
  EXPECT_EQ(read(), 1u);
  EXPECT_EQ(read(), 2u);
  ASSERT_EQ(sim->StopMORVAXLive(h), MORVAX_SIM_OK);
  ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
  EXPECT_EQ(read(), 3u);
  ASSERT_EQ(sim->StopMORVAXLive(h), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_SINGLE_FRAME), MORVAX_SIM_OK);
  Geometry g;
  ASSERT_EQ(single_frame(h, g, data.data()), MORVAX_SIM_OK);
  EXPECT_EQ(read_stamp(data.data(), data.size())->frame_number, 4u);
}

// ---- on a real clock, scaled --------------------------------------------------------

class ScaledTime : public ::testing::Test {
 protected:
  std::filesystem::path dir = test_directory();
  std::unique_ptr<Simulator> sim;
  MORVAX_HANDLE h = nullptr;

  // Builds a simulator on a real clock whose waits are multiplied by the time_scale of the
  // scenario. The environment is left out, so the scenario file alone decides the settings. The
  // small region keeps the readout short and fits the buffer in single_frame.
  void start(const std::string &scenario) {
    write_file(dir / "scenario.json", scenario);
    SimulatorOptions options;
    options.scenario_file = dir / "scenario.json";
    options.read_environment = false;
    sim = std::make_unique<Simulator>(options);
    ASSERT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_OK);
    sim->ScanMORVAX();
    char id[MORVAX_TEXT_BUFFER_SIZE] = {};
    sim->GetMORVAXId(0, id);
    h = sim->OpenMORVAX(id);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 64, 64), MORVAX_SIM_OK);
  }
  double seconds_since(Wall::time_point t) {
    return std::chrono::duration<double>(Wall::now() - t).count();
  }
  // Exposes and reads one frame of the 64 x 64 region.
  std::uint32_t single_frame() {
    std::vector<std::uint8_t> data(64 * 64 * 2);
    Geometry g;
    // If the exposure is refused, its status is returned and no read is tried.
    const std::uint32_t status = sim->ExpMORVAXSingleFrame(h);
    if (status != MORVAX_SIM_OK) return status;
    return sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, data.data());
  }
};

TEST_F(ScaledTime, ASingleFrameTakesItsScaledExposure) {
  start(R"({"time_scale": 0.05})");
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 1e6), MORVAX_SIM_OK);
  const auto t = Wall::now();
  ASSERT_EQ(single_frame(), MORVAX_SIM_OK);
  const double elapsed = seconds_since(t);
  // The lower bound is firm, as a wait must not end early. The upper one is wide, so that a busy
  // machine does not fail the test.
  EXPECT_GE(elapsed, 0.05);  // 1 s of exposure at a twentieth
  EXPECT_LT(elapsed, 5.0);
}

// Time is taken before the live run begins, so the elapsed time includes the first exposure: five
// frames of 100000 us at a tenth take at least 50 ms.
TEST_F(ScaledTime, LiveFramesArriveAtTheScaledPace) {
  start(R"({"time_scale": 0.1})");
  ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 100000),
            MORVAX_SIM_OK);  // 10 ms a frame
  std::vector<std::uint8_t> data(64 * 64 * 2);
  Geometry g;
  const auto t = Wall::now();
  ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
  std::uint32_t frames = 0, polls = 0, last = 0;
  // The time limit keeps a simulator that delivers nothing from hanging the test. The check on
  // frames below then reports it.
  while (frames < 5 && seconds_since(t) < 20) {
    ++polls;
    const std::uint32_t status =
        sim->GetMORVAXLiveFrame(h, &g.width, &g.height, &g.bits, &g.channels, data.data());
    if (status == MORVAX_SIM_NO_NEW_FRAME) continue;
    ASSERT_EQ(status, MORVAX_SIM_OK);
    const std::uint32_t number = read_stamp(data.data(), data.size())->frame_number;
    // Only a higher number is required, not the next one, because a thread held up between polls
    // can miss frames.
    EXPECT_GT(number, last);
    last = number;
    ++frames;
  }
  const double elapsed = seconds_since(t);
  EXPECT_EQ(frames, 5u);
  EXPECT_GE(elapsed, 0.05);  // the fifth frame ends 5 exposures after the start
  EXPECT_LT(elapsed, 10.0);
  EXPECT_GT(polls, frames) << "polls back to back find no frame between frames";
}

TEST_F(ScaledTime, ScaleZeroNeverWaits) {
  start(R"({"time_scale": 0})");
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 3.6e9), MORVAX_SIM_OK);  // an hour
  const auto t = Wall::now();
  ASSERT_EQ(single_frame(), MORVAX_SIM_OK);
  EXPECT_LT(seconds_since(t), 5.0);
  // The simulated clock must still have moved on by the whole hour, although hardly any real time
  // went by.
  EXPECT_GE(sim->clock()->now(), 3600'000'000);
}

// A read waiting for a long exposure ends early on cancel, close or release.
struct InterruptCase {
  const char *name;
  std::uint32_t (*interrupt)(Simulator &, MORVAX_HANDLE);
  // What the blocked read must return, which differs with the way it was interrupted.
  std::uint32_t read_status;
};

// ScaledTime is already a test fixture, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class InterruptedRead : public ScaledTime, public ::testing::WithParamInterface<InterruptCase> {};

// The exposure would last ten real minutes, so a read that ends within 30 seconds can only have
// been interrupted.
TEST_P(InterruptedRead, EndsTheWait) {
  start(R"({"time_scale": 1})");
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 600e6), MORVAX_SIM_OK);  // ten minutes
  ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
  // Filled with a known byte, so that any write by the interrupted read shows in the comparison at
  // the end.
  std::vector<std::uint8_t> data(64 * 64 * 2, 0x11);
  std::uint32_t status = 0;
  const auto t = Wall::now();
  std::thread reader([&] {
    Geometry g;
    status = sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, data.data());
  });
  // Gives the reader time to be waiting inside the call before the interrupt comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(GetParam().interrupt(*sim, h), MORVAX_SIM_OK);
  // The join must come before status and data are looked at, as the reader thread writes to both.
  reader.join();
  EXPECT_EQ(status, GetParam().read_status);
  EXPECT_LT(seconds_since(t), 30.0);
  EXPECT_EQ(data, std::vector<std::uint8_t>(64 * 64 * 2, 0x11))
      << "an interrupted read wrote its buffer";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedRead,
    ::testing::Values(
        InterruptCase{
            "cancel",
            [](Simulator &s, MORVAX_HANDLE h) { return s.CancelMORVAXExposingAndReadout(h); },
            MORVAX_SIM_CANCELLED},
        InterruptCase{"close", [](Simulator &s, MORVAX_HANDLE h) { return s.CloseMORVAX(h); },
                      MORVAX_SIM_BAD_HANDLE},
        InterruptCase{"release",
                      [](Simulator &s, MORVAX_HANDLE) { return s.ReleaseMORVAXResource(); },
                      MORVAX_SIM_NOT_INITIALISED}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim_tests

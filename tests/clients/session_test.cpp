// The camera session on the simulated camera, in this process: the way in,
// the settings, the reads under the frame-buffer rule, and the way out on
// every path, as the camera's journal shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/journal_time.h"
#include "../support/test_directory.h"
#include "scenario_camera.h"
#include "morvax/client/camera_session.h"
#include "morvax/client/interrupt.h"
#include "morvax_sim.h"

namespace {

using namespace morvax::client;
using nlohmann::json;
namespace fs = std::filesystem;

// One scenario for the running test, with a journal, in its own folder.
class Camera : public client_tests::ScenarioCamera {
 public:
  explicit Camera(const json &patch = json::object())
      : ScenarioCamera(R"({"time_scale": 0, "camera_count": 1, "sensor": "mono",
                           "chip": {"image_width": 64, "image_height": 48}})",
                       patch) {}

  // The operations the camera received, in order.
  std::vector<std::string> ops() const {
    std::vector<std::string> ops;
    std::ifstream in(dir_ / "run.journal");
    std::string line;
    while (std::getline(in, line)) ops.push_back(json::parse(line).at("op"));
    return ops;
  }
  std::size_t count(const std::string &op) const {
    std::size_t n = 0;
    for (const std::string &o : ops()) n += o == op;
    return n;
  }
  // What the camera held for each frame it delivered (the journal's "held").
  std::vector<json> held() const {
    std::vector<json> held;
    std::ifstream in(dir_ / "run.journal");
    for (std::string line; std::getline(in, line);)
      if (const json entry = json::parse(line); entry.contains("held"))
        held.push_back(entry.at("held"));
    return held;
  }
  // The journal's exposure times of each frame delivered, microseconds.
  std::vector<std::pair<std::int64_t, std::int64_t>> light() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> light;
    for (const json &line : lines())
      if (line.contains("exposure_start_utc"))
        light.emplace_back(test_support::utc_us(line.at("exposure_start_utc")).value_or(0),
                           test_support::utc_us(line.at("exposure_end_utc")).value_or(0));
    return light;
  }
  // The controls set, by identifier, in order.
  std::vector<int> controls_set() const {
    std::vector<int> controls;
    std::ifstream in(dir_ / "run.journal");
    for (std::string line; std::getline(in, line);)
      if (const json entry = json::parse(line); entry.at("op") == "SetMORVAXParam")
        controls.push_back(entry.at("args").at("control"));
    return controls;
  }
  // The last `n` operations.
  std::vector<std::string> last(std::size_t n) const {
    const auto all = ops();
    return {all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
  }
};

// The default region is smaller than the 64 x 48 chip, which tells a frame of the region from one
// of the whole chip. At 16 bits and one channel it takes 40 * 30 * 2 = 2400 bytes.
Settings single_frame_settings(Region region = {0, 0, 40, 30}) {
  Settings s;
  s.read_mode = 0;
  s.stream_mode = StreamMode::single_frame;
  s.bits = 16;
  s.region = region;
  s.controls = {{Control::exposure, 1000}, {Control::gain, 10}};
  return s;
}

// Copies the bytes, since the offset into the frame need not be aligned for a 32-bit read. The
// caller sees to it that offset + 4 lies within the frame. The tests find the width at 20 and the
// height at 24.
std::uint32_t stamp_u32(const std::vector<std::uint8_t> &frame, std::size_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, frame.data() + offset, 4);
  return v;
}

const std::vector<std::string> way_out = {"CloseMORVAX", "ReleaseMORVAXResource"};
const std::vector<std::string> live_way_out = {"StopMORVAXLive", "CloseMORVAX",
                                               "ReleaseMORVAXResource"};

TEST(Session, ReadsTheFrameTheSettingsAskForAndEndsInOrder) {
  Camera camera;
  {
    // The inner scope ends the session, so that its closing calls are in the journal when it is
    // checked below.
    CameraSession session;
    session.open_index(0);
    session.apply(single_frame_settings());
    const BufferSize size = session.frame_buffer_size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size.bytes, 40u * 30 * 2);
    std::vector<std::uint8_t> frame(size.bytes);
    session.expose().check();
    const FrameRead read = session.read_single_frame(frame);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read.reported, (FrameGeometry{40, 30, 16, 1}));
    EXPECT_EQ(std::memcmp(frame.data(), MORVAX_SIM_STAMP_MAGIC, 4), 0);
    EXPECT_EQ(stamp_u32(frame, 20), 40u);
    EXPECT_EQ(stamp_u32(frame, 24), 30u);
  }
  EXPECT_EQ(camera.last(2), way_out);
  // The buffer's size was asked once, for the settings the read used.
  EXPECT_EQ(camera.count("GetMORVAXMemLength"), 1u);
}

// At time_scale 1, every frame's stamps lie within their stated uncertainty
// of when the camera exposed it (its journal), single and live frames. The
// uncertainty is what the brackets measured: on a loaded machine a call may
// be held up and its bracket widen, so the bounds on its size are held by
// the median frame (single frames under 5 ms, live ones under an interval).
// The journal lays camera time, whole microseconds of the steady clock, on
// the system clock from one anchor (two clock reads) taken at the SDK's
// start: its times are good to some tens of microseconds (the reads' gap,
// the two clocks' drift over a run, under wine coarser clocks).
constexpr std::int64_t journal_resolution_us = 50;

void expect_stamps_hold(const std::vector<FrameTime> &stamps,
                        const std::vector<std::pair<std::int64_t, std::int64_t>> &light,
                        std::int64_t median_bound_us) {
  ASSERT_EQ(stamps.size(), light.size());
  std::vector<std::int64_t> widths;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    const FrameTime &t = stamps[i];
    ASSERT_TRUE(t.known());
    EXPECT_EQ(t.source, TimeSource::host_bracket);
    EXPECT_LE(std::llabs(t.start_us - light[i].first), t.uncertainty_us + journal_resolution_us)
        << "stamped " << t.start_us << ", exposed from " << light[i].first;
    EXPECT_LE(std::llabs(t.end_us - light[i].second), t.uncertainty_us + journal_resolution_us)
        << "stamped " << t.end_us << ", exposed to " << light[i].second;
    widths.push_back(t.uncertainty_us);
  }
  std::sort(widths.begin(), widths.end());
  EXPECT_LT(widths[widths.size() / 2], median_bound_us);
}

TEST(Session, SingleFramesAreStampedWithinTheirUncertainty) {
  Camera camera(json{{"time_scale", 1}});
  CameraSession session;
  session.open_index(0);
  session.apply(single_frame_settings());
  std::vector<std::uint8_t> frame(session.frame_buffer_size().bytes);
  std::vector<FrameTime> stamps;
  for (int n = 0; n < 5; ++n) {
    session.expose().check();
    const FrameRead read = session.read_single_frame(frame);
    ASSERT_TRUE(read.ok()) << read.message();
    stamps.push_back(read.time);
  }
  session.end();
  expect_stamps_hold(stamps, camera.light(), 5000);
}

TEST(Session, LiveFramesAreStampedWithinTheirUncertainty) {
  Camera camera(json{{"time_scale", 1}});
  CameraSession session;
  session.open_index(0);
  Settings s = single_frame_settings();
  s.stream_mode = StreamMode::live;
  s.controls = {{Control::exposure, 20000}};
  session.apply(s);
  std::vector<std::uint8_t> frame(session.frame_buffer_size().bytes);
  std::vector<FrameTime> stamps;
  session.start_live().check();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool changed = false;
  while (stamps.size() < 12 && std::chrono::steady_clock::now() < give_up) {
    // A change of exposure half way: the stream starts again.
    if (stamps.size() == 6 && !changed) {
      session.set_control(Control::exposure, 15000).check();
      changed = true;
    }
    const FrameRead read = session.read_live_frame(frame);
    if (read.ok()) {
      stamps.push_back(read.time);
      // Sometimes late, so that a frame waits for its read.
      if (stamps.size() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      continue;
    }
    ASSERT_EQ(read.call.status, MORVAX_SIM_NO_NEW_FRAME);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  session.end();
  ASSERT_EQ(stamps.size(), 12u);
  expect_stamps_hold(stamps, camera.light(), 15000);
}

TEST(Session, AsksTheSdkAgainOnlyAfterASettingThatSizesTheFrame) {
  Camera camera;
  CameraSession session;
  session.open_index(0);
  session.apply(single_frame_settings());
  // Large enough for the whole chip, so one buffer serves both the 2400-byte region and the
  // 1536-byte binned frame.
  std::vector<std::uint8_t> frame(64 * 48 * 2);
  for (int i = 0; i < 3; ++i) {
    session.expose().check();
    session.read_single_frame(frame).check();
    session.set_control(Control::gain, 20 + i).check();  // sizes nothing
  }
  EXPECT_EQ(camera.count("GetMORVAXMemLength"), 1u);
  // New binning replaces the 40 x 30 region set before. It changes the frame's size, so the next
  // read has to ask for the memory length a second time.
  session.set_binning(2, 2).check();  // the whole binned chip, 32 x 24
  EXPECT_EQ(session.requested_frame(), (FrameGeometry{32, 24, 16, 1}));
  session.expose().check();
  EXPECT_EQ(session.read_single_frame(frame).check().reported, (FrameGeometry{32, 24, 16, 1}));
  EXPECT_EQ(camera.count("GetMORVAXMemLength"), 2u);
}

TEST(Session, StopsLiveClosesAndReleasesWhenAnExceptionLeaves) {
  Camera camera;
  try {
    CameraSession session;
    session.open_index(0);
    Settings s;
    s.stream_mode = StreamMode::live;
    session.apply(s);
    session.start_live().check();
    std::vector<std::uint8_t> frame(session.frame_buffer_size().bytes);
    FrameRead read;
    // Only "no new frame" is polled again. Any other failure leaves the loop and is reported by
    // the assertion.
    do read = session.read_live_frame(frame);
    while (read.outcome == ReadOutcome::sdk_failed && read.call.status == MORVAX_SIM_NO_NEW_FRAME);
    ASSERT_TRUE(read.ok()) << read.message();
    // Unwinding destroys the session before the handler is entered, so the journal is complete
    // after the try block, with live capture stopped before the close.
    throw std::runtime_error("the program's own failure");
  } catch (const std::runtime_error &) {
  }
  EXPECT_EQ(camera.last(3), live_way_out);
}

TEST(Session, AFailedSettingNamesItsExportAndTheSessionStillEnds) {
  // Scripts the status 5 for this operation, so apply() fails part of the way through its
  // settings.
  Camera camera(json::parse(R"({"status": {"SetMORVAXBinMode": 5}})"));
  try {
    CameraSession session;
    session.open_index(0);
    Settings s = single_frame_settings();
    s.binning = std::pair{2u, 2u};
    session.apply(s);
    // Reached only if apply() returned normally.
    FAIL() << "apply() went through a failed binning";
  } catch (const CallError &e) {
    EXPECT_STREQ(e.export_name(), "C_SetMORVAXBinMode");
    EXPECT_EQ(e.status(), 5u);
  }
  EXPECT_EQ(camera.last(2), way_out);
}

// The colour probe against each sensor, with the SDK's first or every
// debayer call failing: one failed call is not taken for a monochrome
// sensor, and the probe leaves debayering off.
TEST(Session, TheColourProbeTellsTheSensorDespiteOneFailedCall) {
  // ok is whether the probe as a whole succeeded, and colour is the answer it must give even when
  // it did not.
  struct Case {
    const char *sensor;
    const char *status;  // the scenario's SetMORVAXDebayerOnOff scripting
    bool ok;
    bool colour;
  };
  // The call numbers follow the probe's path. A colour sensor answers the first "on", so its
  // second call is the "off". A mono sensor refuses the first "on" and is asked again, so its
  // "off" is the third call. With every call failing there is no sign of colour, and the answer is
  // false.
  const Case cases[] = {
      {"color", "[]", true, true},
      {"mono", "[]", true, false},
      {"color", R"([{"call": 1, "status": 10}])", true, true},
      {"mono", R"([{"call": 1, "status": 10}])", true, false},
      {"color", R"([{"call": 2, "status": 10}])", false, true},  // the final "off" fails
      {"mono", R"([{"call": 3, "status": 10}])", false, false},
      {"color", R"([{"from_call": 1, "status": 10}])", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.sensor) + " " + c.status);
    Camera camera(
        json{{"sensor", c.sensor}, {"status", {{"SetMORVAXDebayerOnOff", json::parse(c.status)}}}});
    CameraSession session;
    session.open_index(0);
    session.init_camera().check();
    // Starts as the opposite of the expected answer, so a probe that never writes it fails.
    bool colour = !c.colour;
    const CallStatus probe = session.probe_colour(colour);
    EXPECT_EQ(probe.ok(), c.ok) << probe.message();
    EXPECT_EQ(colour, c.colour);
    // When the final "off" failed, the camera's debayering is not known, so the channel count is
    // checked for successful probes only.
    if (c.ok) {
      EXPECT_EQ(session.requested_frame().channels, 1u);
    }
  }
}

TEST(Session, RefusesValuesOutsideTheContractBeforeAnyCall) {
  Camera camera;
  CameraSession session;
  session.open_index(0);
  // Taken after the open, so that only parameter writes made from here on count against the
  // refusals.
  const std::size_t parameter_writes = camera.count("SetMORVAXParam");
  // One of each kind: above the range, not a number, a read-only control, a bit depth between the
  // two allowed, and a binning of zero.
  const CallStatus refused[] = {session.set_control(Control::gain, 700),
                                session.set_control(Control::exposure, std::nan("")),
                                session.set_control(Control::current_temperature, 0),
                                session.set_bits(12), session.set_binning(0, 1)};
  for (const CallStatus &call : refused) {
    EXPECT_FALSE(call.called()) << call.message();
    EXPECT_FALSE(call.ok());
    // A refused value throws SettingError, while a call without a camera throws SessionError, as a
    // later test shows.
    EXPECT_THROW(call.check(), SettingError) << call.message();
  }
  EXPECT_EQ(session.set_control(Control::gain, 700).message(),
            "C_SetMORVAXParam_Gain not called: the value is above the control's range");
  Settings out_of_range;
  // With the init left out and nothing else set, the gain is the only thing apply() has to deal
  // with.
  out_of_range.init_camera = false;
  out_of_range.controls = {{Control::gain, 700}};
  try {
    session.apply(out_of_range);
    FAIL() << "apply() took a gain of 700";
  } catch (const SettingError &e) {
    EXPECT_STREQ(e.what(), "gain 700 is above its range, 0 to 600");
  }
  // Neither the refused calls nor apply() wrote a parameter, and the zero binning never reached
  // the camera.
  EXPECT_EQ(camera.count("SetMORVAXParam"), parameter_writes);
  EXPECT_EQ(camera.count("SetMORVAXBinMode"), 0u);
  // A whole-step control gets the value the camera would apply.
  EXPECT_TRUE(session.set_control(Control::gain, 50.4).ok());
}

// On a camera that puts gain and offset back at every read-mode or
// bit-depth change: what the session did first, then one apply(); the frame
// taken then has the gain and offset the camera held, and the session says
// what it knows the camera holds.
TEST(Session, ApplySetsGainAndOffsetAgainAfterAModeChange) {
  struct Case {
    const char *name;
    std::function<void(CameraSession &)> before;
    Settings settings;
    double gain, offset;                           // the camera held for the frame
    std::optional<double> held_gain, held_offset;  // the session says
    int failing_call = 0;                          // of SetMORVAXParam, 0: none
  };
  const auto gain_and_offset = [](double gain, double offset) {
    return [gain, offset](CameraSession &s) {
      s.set_control(Control::gain, gain).check();
      s.set_control(Control::offset, offset).check();
    };
  };
  const auto with = [](std::optional<std::uint32_t> read_mode, std::optional<std::uint32_t> bits,
                       std::vector<std::pair<Control, double>> controls = {}) {
    Settings s;
    s.init_camera = false;
    s.read_mode = read_mode;
    s.bits = bits;
    s.controls = std::move(controls);
    return s;
  };
  const Case cases[] = {
      {"read mode", gain_and_offset(300, 40), with(1, {}), 300, 40, 300, 40},
      {"bits", gain_and_offset(300, 40), with({}, 8), 300, 40, 300, 40},
      {"both", gain_and_offset(300, 40), with(1, 8), 300, 40, 300, 40},
      // Asked for in the same apply: set once, after the change.
      {"gain given", gain_and_offset(300, 40), with(1, {}, {{Control::gain, 120}}), 120, 40, 120,
       40},
      // Gain never set: nothing to set again, and the start value is known.
      {"offset only", [](CameraSession &s) { s.set_control(Control::offset, 40).check(); },
       with(1, {}), 0, 40, 0, 40},
      // A value the camera refused is not what it held: the one before is set.
      {"after a refused gain",
       [](CameraSession &s) {
         s.set_control(Control::gain, 300).check();
         EXPECT_FALSE(s.set_control(Control::gain, 77).ok());
       },
       with({}, 8), 300, 10, 300, 10, 2},
      // No mode change, nothing set again.
      {"binning only", gain_and_offset(300, 40),
       [] {
         Settings s;
         s.init_camera = false;
         s.binning = std::pair{2u, 2u};
         return s;
       }(),
       300, 40, 300, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = json::parse(R"({"reset_on_mode_change": ["Gain", "Offset"]})");
    if (c.failing_call)
      scenario["status"]["SetMORVAXParam"] = {{{"call", c.failing_call}, {"status", 8}}};
    Camera camera(scenario);
    CameraSession session;
    session.open_index(0);
    c.before(session);
    session.apply(c.settings);
    EXPECT_EQ(session.held(Control::gain), c.held_gain);
    EXPECT_EQ(session.held(Control::offset), c.held_offset);
    std::vector<std::uint8_t> frame(session.frame_buffer_size().bytes);
    session.expose().check();
    session.read_single_frame(frame).check();
    const auto held = camera.held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].at("Gain"), c.gain);
    EXPECT_EQ(held[0].at("Offset"), c.offset);
  }
}

// What the session knows the camera holds, call by call.
TEST(Session, HeldIsTheLastValueTheCameraAccepted) {
  Camera camera(json::parse(R"({"status": {"SetMORVAXParam": [{"call": 2, "status": 8}],
                                           "SetMORVAXReadMode": [{"call": 2, "status": 8}]}})"));
  CameraSession session;
  EXPECT_EQ(session.held(Control::gain), std::nullopt) << "no camera open";
  session.open_index(0);
  struct Step {
    const char *name;
    std::function<CallStatus()> call;
    bool ok;
    std::optional<double> gain, requested_gain, bits;
  };
  const Step steps[] = {
      {"opened",
       [] {
         return CallStatus{"", 0};
       },
       true, 0, std::nullopt, 16},
      {"gain 300", [&] { return session.set_control(Control::gain, 300); }, true, 300, 300, 16},
      {"gain 77 fails", [&] { return session.set_control(Control::gain, 77); }, false, 300, 77, 16},
      {"a read mode", [&] { return session.set_read_mode(1); }, true, std::nullopt, 77, 16},
      {"a read mode that fails", [&] { return session.set_read_mode(0); }, false, std::nullopt, 77,
       16},
      {"gain 0", [&] { return session.set_control(Control::gain, 0.4); }, true, 0, 0, 16},
      {"bits at gain 0", [&] { return session.set_bits(8); }, true, 0, 0, 8},
      {"gain refused before any call", [&] { return session.set_control(Control::gain, 700); },
       false, 0, 0, 8},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.call().ok(), step.ok);
    EXPECT_EQ(session.held(Control::gain), step.gain);
    EXPECT_EQ(session.requested(Control::gain), step.requested_gain);
    EXPECT_EQ(session.held(Control::bits), step.bits);
    EXPECT_EQ(session.held(Control::offset), 10.0) << "at its start value, a reset keeps it";
    EXPECT_EQ(session.held(Control::current_temperature), std::nullopt) << "read only";
  }
  session.close().check();
  EXPECT_EQ(session.held(Control::offset), std::nullopt);
}

// The gain set again after a mode change fails: apply() says so, and the
// session does not claim to know the gain.
TEST(Session, AGainThatCannotBeSetAgainFailsApply) {
  Camera camera(json::parse(R"({"reset_on_mode_change": ["Gain", "Offset"],
                                "status": {"SetMORVAXParam": [{"call": 2, "status": 8}]}})"));
  CameraSession session;
  session.open_index(0);
  session.set_control(Control::gain, 300).check();
  Settings s;
  s.init_camera = false;
  s.read_mode = 1;
  try {
    session.apply(s);
    FAIL() << "apply() went through a gain the camera refused";
  } catch (const CallError &e) {
    EXPECT_STREQ(e.export_name(), "C_SetMORVAXParam_Gain");
  }
  EXPECT_EQ(session.held(Control::gain), std::nullopt);
  EXPECT_EQ(session.requested(Control::gain), 300.0);
}

TEST(Session, ApplySetsTheControlsInTheCamerasOrder) {
  Camera camera;
  CameraSession session;
  session.open_index(0);
  Settings s;
  s.bits = 16;
  s.controls = {{Control::gamma, 1.5}, {Control::traffic, 20},   {Control::exposure, 1000},
                {Control::offset, 12}, {Control::brightness, 3}, {Control::gain, 5}};
  session.apply(s);
  EXPECT_EQ(camera.controls_set(),
            (std::vector<int>{MORVAX_CONTROL_BITS, MORVAX_CONTROL_GAIN, MORVAX_CONTROL_OFFSET,
                              MORVAX_CONTROL_EXPOSURE, MORVAX_CONTROL_TRAFFIC, MORVAX_CONTROL_GAMMA,
                              MORVAX_CONTROL_BRIGHTNESS}));
}

// The session is never opened, so each call has to be refused by the session itself.
TEST(Session, CallsWithoutACameraAreRefused) {
  CameraSession session;
  std::vector<std::uint8_t> frame(16);
  EXPECT_EQ(session.read_single_frame(frame).outcome, ReadOutcome::not_open);
  const CallStatus refused[] = {session.expose(), session.set_region({0, 0, 1, 1}),
                                session.set_control(Control::gain, 1)};
  for (const CallStatus &call : refused) {
    EXPECT_EQ(call.refusal, Refusal::not_open) << call.message();
    EXPECT_THROW(call.check(), SessionError);
  }
  EXPECT_EQ(session.expose().message(), "C_ExpMORVAXSingleFrame not called: no camera is open");
  // Nothing to stop, cancel or close is no failure.
  for (const CallStatus &call : {session.cancel(), session.stop_live(), session.close()})
    EXPECT_TRUE(call.ok()) << call.message();
}

TEST(Session, ASecondOpenInOneSessionIsRefused) {
  Camera camera(json::parse(R"({"camera_count": 2})"));
  CameraSession session;
  session.open_index(0);
  EXPECT_THROW(session.open_index(1), SessionError);
  // Names the other camera, so the refusal comes from the session already being open. open()
  // reports it as false where open_index() throws; the count shows that neither reached the SDK.
  SdkText id("MVX-SIM-0002");
  EXPECT_FALSE(session.open(id));
  EXPECT_EQ(camera.count("OpenMORVAX"), 1u);
}

TEST(Session, ABufferSmallerThanTheRulesIsNotReadInto) {
  Camera camera;
  CameraSession session;
  session.open_index(0);
  session.apply(single_frame_settings());
  session.expose().check();
  // One byte short: 2399 for a frame of 2400. The read must be refused before the SDK is called,
  // as the SDK is given no buffer length to respect.
  std::vector<std::uint8_t> frame(40 * 30 * 2 - 1);
  const FrameRead read = session.read_single_frame(frame);
  EXPECT_EQ(read.outcome, ReadOutcome::buffer_too_small);
  EXPECT_FALSE(read.called());
  EXPECT_EQ(camera.count("GetMORVAXSingleFrame"), 0u);
}

// tests/data/sdk_lies.json: each lie, on a 40 x 30 16-bit monochrome frame.
TEST(Session, EveryLieOfTheTableEndsAsItSays) {
  std::ifstream in(SDK_LIES_JSON);
  const json table = json::parse(in);
  for (const json &lie : table.at("lies")) {
    const std::string name = lie.at("name");
    SCOPED_TRACE(name);
    // A new camera for each lie, so that each journal holds the calls of that lie alone.
    Camera camera(lie.at("scenario"));
    {
      CameraSession session;
      session.open_index(0);
      session.apply(single_frame_settings());
      const BufferSize size = session.frame_buffer_size();
      // Exactly the rule's bytes: a write past them is the sanitizers' to see.
      std::vector<std::uint8_t> frame(size.ok() ? size.bytes : 0);
      // Goes on even when no size was given. The buffer is then empty, and the read has to fail by
      // itself without writing to it.
      session.expose().check();
      const FrameRead read = session.read_single_frame(frame);
      if (lie.at("outcome") == "frame") {
        ASSERT_TRUE(read.ok()) << read.message();
        EXPECT_EQ(size.bytes, 40u * 30 * 2);
        EXPECT_EQ(stamp_u32(frame, 20), 40u);
        EXPECT_EQ(stamp_u32(frame, 24), 30u);
      } else {
        EXPECT_FALSE(read.ok());
        EXPECT_THROW(read.check(), std::runtime_error);
        const std::string message = read.message();
        // The message must name the export that was at fault, so that a user can tell which answer
        // was wrong.
        EXPECT_TRUE(message.find("C_GetMORVAX") != std::string::npos) << message;
      }
    }
    EXPECT_EQ(camera.last(2), way_out);
  }
}

TEST(Session, TheLastSessionReleasesTheSdkOnce) {
  Camera camera(json::parse(R"({"camera_count": 2})"));
  {
    CameraSession first;
    first.open_index(0);
    {
      CameraSession second;
      second.open_index(1);
    }
    // The second session closes its own camera but leaves the SDK to the first, which is still
    // using it. Only the last session to end releases it.
    EXPECT_EQ(camera.last(1), std::vector<std::string>{"CloseMORVAX"});
    EXPECT_TRUE(first.is_open());
  }
  EXPECT_EQ(camera.count("InitMORVAXResource"), 1u);
  EXPECT_EQ(camera.count("CloseMORVAX"), 2u);
  EXPECT_EQ(camera.count("ReleaseMORVAXResource"), 1u);
  EXPECT_EQ(camera.last(1), std::vector<std::string>{"ReleaseMORVAXResource"});
}

TEST(Session, OpensTheCameraNamedByItsIdentifier) {
  Camera camera(json::parse(R"({"camera_count": 3, "camera_id": "FIRST"})"));
  CameraSession session;
  session.open_id("FIRST");
  EXPECT_TRUE(session.is_open());
  // A temporary session, made while the other one is open: an unknown identifier throws and does
  // not open some other camera.
  EXPECT_THROW(CameraSession().open_id("NOT-THERE"), SessionError);
}

TEST(Session, FindsACameraByItsIdentifierWhereverTheScanListsIt) {
  // scan order, where the scan lists MVX-SIM-0002 among two
  for (const auto &[order, place] : {std::pair{"forward", 1u}, std::pair{"reversed", 0u}}) {
    Camera camera(json{{"camera_count", 2}, {"scan_order", order}});
    CameraSession session;
    session.start_sdk().check();
    const std::uint32_t count = session.scan();
    SdkText id;
    EXPECT_EQ(session.find_camera("MVX-SIM-0002", count, id), std::optional(place)) << order;
    EXPECT_EQ(id.view(), "MVX-SIM-0002");
    EXPECT_EQ(session.find_camera("MVX-SIM-0001", count, id), std::optional(1u - place)) << order;
    EXPECT_EQ(session.find_camera("MVX-SIM-0009", count, id), std::nullopt);
    session.release_sdk().check();
  }
}

TEST(Session, AnIdentifierThatCannotBeReadIsSkippedAndSaid) {
  // The first GetMORVAXId fails: the camera listed second is still found,
  // and open_id names the failed call when no camera matched.
  const json failing = json::parse(R"({"camera_count": 2,
      "status": {"GetMORVAXId": [{"call": 1, "status": 5}]}})");
  {
    Camera camera(failing);
    CameraSession session;
    session.start_sdk().check();
    SdkText id;
    CallStatus unreadable{nullptr, 0};
    EXPECT_EQ(session.find_camera("MVX-SIM-0002", session.scan(), id, &unreadable),
              std::optional(1u));
    EXPECT_STREQ(unreadable.export_name, "C_GetMORVAXId");
    EXPECT_EQ(unreadable.status, 5u);
    session.release_sdk().check();
  }
  Camera camera(failing);
  EXPECT_THROW(CameraSession().open_id("MVX-SIM-0009"), CallError);
}

// A single-frame read blocked in an hour-long exposure (in real time: only
// a cancel ends it), on a thread of its own.
class BlockedRead {
 public:
  explicit BlockedRead(const json &scenario = json{{"time_scale", 1}}) : camera(scenario) {
    session.open_index(0);
    Settings s = single_frame_settings();
    s.controls = {{Control::exposure, 3600e6}};
    session.apply(s);
    frame_.resize(session.frame_buffer_size().bytes);
  }
  ~BlockedRead() {
    if (reader_.joinable()) {
      session.close();
      reader_.join();
    }
  }
  // Exposes and starts the read; returns once it waits in the SDK, not just
  // before it.
  void start() {
    session.expose().check();
    reader_ = std::thread([this] { read_ = session.read_single_frame(frame_); });
    while (session.reads_under_way() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The read's outcome once it has returned.
  FrameRead join() {
    reader_.join();
    return read_;
  }

  Camera camera;
  CameraSession session;

 private:
  std::vector<std::uint8_t> frame_;
  FrameRead read_;
  std::thread reader_;
};

TEST(Session, CloseFromAnotherThreadGetsThroughABlockedRead) {
  BlockedRead blocked;
  blocked.start();
  // close() runs on this thread while the other is still inside the read.
  EXPECT_TRUE(blocked.session.close().ok());
  const FrameRead read = blocked.join();
  EXPECT_EQ(read.outcome, ReadOutcome::sdk_failed);
  EXPECT_EQ(read.call.status, MORVAX_SIM_CANCELLED);
  EXPECT_FALSE(blocked.session.is_open());
  // The cancel came first and the read was out of the SDK before the handle
  // closed.  (The cancel and the read it wakes are journaled by two threads
  // as each returns, in either order.)
  const auto ops = blocked.camera.ops();
  // Finds the first occurrence. An operation that is missing gives end(), which is not before the
  // close, so the comparisons below fail for it too.
  const auto at = [&](const std::string &op) { return std::find(ops.begin(), ops.end(), op); };
  ASSERT_NE(at("CloseMORVAX"), ops.end());
  EXPECT_LT(at("CancelMORVAXExposingAndReadout"), at("CloseMORVAX"));
  EXPECT_LT(at("GetMORVAXSingleFrame"), at("CloseMORVAX"));
}

TEST(Session, CloseGetsThroughABlockedReadWhoseCancelFails) {
  // The hour-long read can only end by the camera's close.
  BlockedRead blocked(json{{"time_scale", 1}, {"status", {{"CancelMORVAXExposingAndReadout", 5}}}});
  blocked.start();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(blocked.session.close().ok());
  const FrameRead read = blocked.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(read.outcome, ReadOutcome::sdk_failed);
  EXPECT_FALSE(blocked.session.is_open());
  const auto ops = blocked.camera.ops();
  const auto at = [&](const std::string &op) { return std::find(ops.begin(), ops.end(), op); };
  ASSERT_NE(at("CloseMORVAX"), ops.end());
  EXPECT_LT(at("CancelMORVAXExposingAndReadout"), at("CloseMORVAX"));
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "CloseMORVAX"), 1);
}

TEST(Session, CancelFromAnotherThreadEndsTheReadAndKeepsTheCamera) {
  BlockedRead blocked;
  blocked.start();
  // Unlike a close, a cancel ends the read only: the handle stays open for further use.
  EXPECT_TRUE(blocked.session.cancel().ok());
  EXPECT_EQ(blocked.join().call.status, MORVAX_SIM_CANCELLED);
  EXPECT_TRUE(blocked.session.is_open());
}

TEST(Session, AnInterruptCancelsTheReadThroughTheWatcher) {
  clear_interrupt();
  BlockedRead blocked;
  FrameRead read;
  {
    CancelOnInterrupt watcher(blocked.session);
    blocked.start();
    request_interrupt(SIGINT);
    read = blocked.join();
  }
  EXPECT_EQ(read.call.status, MORVAX_SIM_CANCELLED);
  EXPECT_TRUE(interrupted());
  clear_interrupt();
}

#if !defined(_WIN32)
TEST(Interrupt, ASignalIsRecordedAndWakesTheWaiters) {
  clear_interrupt();
  install_interrupt_handlers();
  EXPECT_FALSE(wait_for_interrupt(std::chrono::milliseconds(1)));
  bool woke = false;
  std::thread waiter([&] { woke = wait_for_interrupt(std::chrono::hours(1)); });
  std::raise(SIGHUP);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(interrupt_signal(), SIGHUP);
  std::raise(SIGTERM);  // the first one stays
  EXPECT_EQ(interrupt_signal(), SIGHUP);
  EXPECT_STREQ(signal_name(SIGHUP), "SIGHUP");
  clear_interrupt();
  EXPECT_FALSE(interrupted());
  EXPECT_FALSE(wait_for_interrupt(std::chrono::milliseconds(1)));
}
#endif

}  // namespace

// What the session hands the SDK, on the recording double: the arguments
// of each setting as given (whole-step controls rounded), nothing for a
// refused value, the caller's buffer for a read, and the way out in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "morvax/client/camera_session.h"
#include "recording_sdk.h"

namespace {

using namespace morvax::client;
using recording_sdk::Arg;
using recording_sdk::encode;

const auto handle = reinterpret_cast<MORVAX_HANDLE>(std::uintptr_t{0x5a5a0001});

// A session with camera 0 open on the double; every status 0.
struct Opened {
  Opened() {
    recording_sdk::reset();
    recording_sdk::set_result_bits("ScanMORVAX", 1);
    recording_sdk::set_result_bits("OpenMORVAX", reinterpret_cast<std::uintptr_t>(handle));
    session.open_index(0);
  }
  ~Opened() { recording_sdk::reset(); }
  // The calls since the open (and the chip information it reads).
  std::vector<recording_sdk::Call> since_open() const {
    auto calls = recording_sdk::calls();
    std::size_t first = 0;
    while (first < calls.size() && calls[first].op != "GetMORVAXChipInfo") ++first;
    return {calls.begin() + static_cast<std::ptrdiff_t>(first + 1), calls.end()};
  }
  CameraSession session;
};

struct Expected {
  std::string op;
  std::vector<Arg> args;
};

void expect_calls(const std::vector<recording_sdk::Call> &calls,
                  const std::vector<Expected> &expected) {
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].op, expected[i].op) << "call " << i;
    EXPECT_EQ(calls[i].args, expected[i].args) << calls[i].op;
  }
}

TEST(RecordedCalls, SettingsReachTheSdkAsGiven) {
  Opened camera;
  Settings s;
  s.read_mode = 1;
  s.stream_mode = StreamMode::live;
  s.debayer = true;
  s.bits = 8;
  s.binning = std::pair{2u, 3u};
  s.region = Region{4, 6, 100, 50};
  s.controls = {{Control::gain, 50.4}, {Control::gamma, 1.25}, {Control::cooler_pwm, 40}};
  camera.session.apply(s);
  expect_calls(
      camera.since_open(),
      {{"SetMORVAXReadMode", {encode(handle), encode(1u)}},
       {"SetMORVAXStreamMode", {encode(handle), encode(1u)}},
       {"InitMORVAX", {encode(handle)}},
       {"SetMORVAXDebayerOnOff", {encode(handle), encode(1u)}},
       {"SetMORVAXParam", {encode(handle), encode(10u), encode(8.0)}},
       {"SetMORVAXBinMode", {encode(handle), encode(2u), encode(3u)}},
       {"SetMORVAXResolution", {encode(handle), encode(4u), encode(6u), encode(100u), encode(50u)}},
       // Gain is whole steps: the camera gets what it would apply.
       {"SetMORVAXParam", {encode(handle), encode(6u), encode(50.0)}},
       {"SetMORVAXParam", {encode(handle), encode(5u), encode(1.25)}},
       {"SetMORVAXParam", {encode(handle), encode(16u), encode(40.0)}}});
  EXPECT_EQ(camera.session.requested_frame(), (FrameGeometry{100, 50, 8, 3}));
}

TEST(RecordedCalls, ARefusedValueReachesNothing) {
  Opened camera;
  EXPECT_FALSE(camera.session.set_control(Control::offset, 256).called());
  EXPECT_FALSE(camera.session.set_control(Control::target_temperature, 51).called());
  EXPECT_FALSE(camera.session.set_bits(0).called());
  EXPECT_TRUE(camera.since_open().empty());
}

// The double writes no chip information: a chip of 0 x 0 pixels can give
// no frame, so no buffer is sized, the SDK is not asked, nothing is read.
TEST(RecordedCalls, AChipTheSdkDidNotDescribeGetsNoRead) {
  Opened camera;
  camera.session.set_region({0, 0, 8, 4}).check();
  const BufferSize size = camera.session.frame_buffer_size();
  EXPECT_EQ(size.fault, BufferFault::beyond_the_chip);
  std::vector<std::uint8_t> frame(8 * 4 * 2);
  const FrameRead read = camera.session.read_single_frame(frame);
  EXPECT_EQ(read.outcome, ReadOutcome::buffer_refused);
  EXPECT_FALSE(read.called());
  const auto calls = camera.since_open();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "SetMORVAXResolution");
}

// A buffer its caller sized by a rule of its own goes to the read as it
// is: the SDK is not asked its memory length, and a chip the rule refuses
// refuses nothing, for single and live reads alike.
TEST(RecordedCalls, ACallerSizedBufferIsReadWithoutTheRule) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "single frame");
    Opened camera;
    camera.session.set_region({0, 0, 8, 4}).check();
    std::vector<std::uint8_t> frame(8 * 4 * 2);
    const FrameRead read = live ? camera.session.read_live_frame(frame, BufferSizing::by_caller)
                                : camera.session.read_single_frame(frame, BufferSizing::by_caller);
    EXPECT_TRUE(read.called());
    EXPECT_TRUE(read.call.ok());
    EXPECT_EQ(read.buffer.bytes, frame.size());
    // The double writes no geometry: the frame is not the one asked for.
    EXPECT_EQ(read.outcome, ReadOutcome::other_geometry);
    const auto calls = camera.since_open();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "SetMORVAXResolution");
    EXPECT_EQ(calls[1].op, live ? "GetMORVAXLiveFrame" : "GetMORVAXSingleFrame");
    ASSERT_EQ(calls[1].args.size(), 6u);
    EXPECT_EQ(calls[1].args[5], encode(frame.data()));
  }
}

TEST(RecordedCalls, TheWayOutStopsClosesAndReleases) {
  Opened camera;
  camera.session.start_live().check();
  camera.session.end();
  expect_calls(camera.since_open(), {{"BeginMORVAXLive", {encode(handle)}},
                                     {"StopMORVAXLive", {encode(handle)}},
                                     {"CloseMORVAX", {encode(handle)}},
                                     {"ReleaseMORVAXResource", {}}});
  camera.session.end();  // nothing more is owed
  EXPECT_EQ(camera.since_open().size(), 4u);
}

}  // namespace

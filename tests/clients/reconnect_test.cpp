// A camera that drops off the bus comes back as it was (reconnect), and a
// read that never returns is ended at its bound (ReadWatch), on the
// simulated camera's "vanish" and "block" keys; the journal's "held" is the
// camera's own word for what each frame was taken with.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/test_directory.h"
#include "scenario_camera.h"
#include "morvax/client/camera_session.h"
#include "morvax/client/reconnect.h"
#include "morvax_sim.h"

namespace {

using namespace morvax::client;
using nlohmann::json;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// One scenario for the running test, with a journal, in its own folder.
class Camera : public client_tests::ScenarioCamera {
 public:
  explicit Camera(const json &patch)
      : ScenarioCamera(R"({"time_scale": 0, "camera_count": 2,
                           "chip": {"image_width": 64, "image_height": 48}})",
                       patch) {}
};

// Every setting a program makes, none at its start value.
Settings everything() {
  Settings s;
  s.read_mode = 1;
  s.stream_mode = StreamMode::single_frame;
  s.bits = 8;
  s.binning = std::pair(2u, 2u);
  s.region = Region{2, 3, 20, 10};
  s.controls = {{Control::gain, 300},
                {Control::offset, 40},
                {Control::exposure, 2000},
                {Control::traffic, 50},
                {Control::target_temperature, -10}};
  return s;
}

FrameRead take(CameraSession &session, std::vector<std::uint8_t> &frame) {
  frame.resize(session.frame_buffer_size().bytes);
  const CallStatus exposed = session.expose();
  if (!exposed.ok()) {
    FrameRead failed;
    failed.outcome = ReadOutcome::sdk_failed;
    failed.call = exposed;
    return failed;
  }
  return session.read_single_frame(frame);
}

TEST(Reconnect, ACameraThatWentComesBackWithEverySettingItHad) {
  // The camera also resets gain and offset on a mode change, as some do.
  Camera camera(json::parse(R"({"vanish": {"after_frames": 1, "seconds": 0.2},
                                "reset_on_mode_change": ["Gain", "Offset"]})"));
  CameraSession session;
  session.open_id("MVX-SIM-0001");
  session.apply(everything());
  std::vector<std::uint8_t> frame;
  ASSERT_TRUE(take(session, frame).ok());
  const FrameRead lost = take(session, frame);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.call.status, MORVAX_SIM_DISCONNECTED);
  EXPECT_FALSE(session.camera_listed());

  const Reconnection back = reconnect(session, std::chrono::seconds(20));
  EXPECT_EQ(back.id, "MVX-SIM-0001");
  EXPECT_GE(back.waited_s, 0.1);
  EXPECT_NE(back.message().find("camera MVX-SIM-0001 is back after"), std::string::npos);
  EXPECT_EQ(back.settings,
            "read mode 1, single frames, 8 bits, binning 2x2, region 2,3 20x10, gain 300, offset "
            "40, exposure 2000 us, traffic 50, target temperature -10 degrees Celsius")
      << back.settings;
  ASSERT_TRUE(session.is_open());
  EXPECT_TRUE(session.camera_listed());
  ASSERT_TRUE(take(session, frame).ok());

  // The camera's word: the frame after the return holds what was asked.
  std::vector<json> held;
  std::size_t reopened = 0;  // the journal's line of the second open
  const std::vector<json> lines = camera.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].at("op") == "OpenMORVAX") reopened = i;
    if (lines[i].contains("held")) held.push_back(lines[i].at("held"));
  }
  ASSERT_EQ(held.size(), 2u);
  const json &after = held.back();
  EXPECT_EQ(after.at("ReadMode"), 1);
  EXPECT_EQ(after.at("Bits"), 8);
  EXPECT_EQ(after.at("BinX"), 2);
  EXPECT_EQ(after.at("BinY"), 2);
  EXPECT_EQ(after.at("X"), 2);
  EXPECT_EQ(after.at("Y"), 3);
  EXPECT_EQ(after.at("Width"), 20);
  EXPECT_EQ(after.at("Height"), 10);
  EXPECT_EQ(after.at("Gain"), 300.0);
  EXPECT_EQ(after.at("Offset"), 40.0);
  EXPECT_EQ(after.at("Exposure"), 2000.0);
  // The frame before it held the same (the sensor's temperature aside).
  json before = held.front(), again = after;
  before.erase("CurrentTemperature");
  again.erase("CurrentTemperature");
  EXPECT_EQ(before, again);

  // After the new open, in the camera's order: the modes, the bits, the
  // binning and region, then the controls (the cooler's target among them).
  std::vector<std::string> order;
  for (std::size_t i = reopened + 1; i < lines.size(); ++i) {
    const std::string op = lines[i].at("op");
    if (op == "SetMORVAXParam")
      order.push_back("control " + std::to_string(lines[i].at("args").at("control").get<int>()));
    else if (op.rfind("Set", 0) == 0 || op == "InitMORVAX")
      order.push_back(op);
  }
  const std::vector<std::string> expected = {
      "SetMORVAXReadMode", "SetMORVAXStreamMode", "InitMORVAX", "control 10",
      "SetMORVAXBinMode",  "SetMORVAXResolution", "control 6",  "control 7",
      "control 8",         "control 12",          "control 18"};
  EXPECT_EQ(order, expected);
}

TEST(Reconnect, ACameraThatStaysAwayEndsTheWaitAtItsBound) {
  struct Case {
    double timeout_s;
    double most_s;  // how long the wait may take, generously
  };
  for (const Case c : {Case{0.3, 5}, Case{0, 2}}) {
    SCOPED_TRACE(c.timeout_s);
    Camera camera(json::parse(R"({"vanish": {"after_calls": 1, "seconds": 600}})"));
    CameraSession session;
    session.open_id("MVX-SIM-0001");
    EXPECT_FALSE(session.camera_listed());
    const auto began = Steady::now();
    try {
      reconnect(session, std::chrono::duration<double>(c.timeout_s));
      ADD_FAILURE() << "a camera that stays away came back";
    } catch (const ReconnectError &e) {
      EXPECT_NE(std::string(e.what()).find("camera MVX-SIM-0001 did not come back within"),
                std::string::npos)
          << e.what();
    }
    const double took = std::chrono::duration<double>(Steady::now() - began).count();
    EXPECT_GE(took, c.timeout_s);
    EXPECT_LT(took, c.most_s);
    EXPECT_FALSE(session.is_open());
    session.end();
  }
}

// A camera still there whose old handle would not close: the SDK holds it,
// and the error names the close.
TEST(Reconnect, AFailedCloseIsSaidWhenTheCameraDoesNotOpenAgain) {
  Camera camera(json::parse(R"({"status": {"CloseMORVAX": 10}})"));
  CameraSession session;
  session.open_id("MVX-SIM-0001");
  try {
    reconnect(session, std::chrono::duration<double>(0));
    ADD_FAILURE() << "a camera the SDK still holds opened again";
  } catch (const ReconnectError &e) {
    EXPECT_NE(std::string(e.what()).find("the old handle's C_CloseMORVAX"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(session.is_open());
  session.end();
}

TEST(Reconnect, AWaitCanBeEnded) {
  Camera camera(json::parse(R"({"vanish": {"after_calls": 1, "seconds": 600}})"));
  CameraSession session;
  session.open_id("MVX-SIM-0001");
  int asked = 0;
  EXPECT_THROW(reconnect(session, std::chrono::seconds(600), [&] { return ++asked == 3; }),
               ReconnectError);
  EXPECT_EQ(asked, 3);
}

TEST(Reconnect, AFailedReadOfACameraStillListedIsNoVanishing) {
  Camera camera(json::parse(R"({"status": {"GetMORVAXSingleFrame": 5}})"));
  CameraSession session;
  session.open_id("MVX-SIM-0002");
  std::vector<std::uint8_t> frame;
  EXPECT_FALSE(take(session, frame).ok());
  EXPECT_TRUE(session.camera_listed());
}

TEST(ReadBound, IsExposurePlusAConservativeReadoutPlusTheMargin) {
  EXPECT_DOUBLE_EQ(read_bound_s(2.0, 12'582'912, 10), 2.0 + 1.2582912 + 10);
  EXPECT_DOUBLE_EQ(read_bound_s(0, 0), read_bound_margin_s);
}

// A read the camera never ends by itself (scenario "block") is cancelled at
// its bound; one whose cancel does nothing is closed under.
TEST(ReadWatch, EndsABlockedReadAtItsBound) {
  struct Case {
    const char *name;
    json scenario;
    bool live;
    std::uint32_t status;  // the read's
    bool closed;
  };
  const Case cases[] = {
      {"single frame, cancelled", json::parse(R"({"block": {"GetMORVAXSingleFrame": {}}})"), false,
       MORVAX_SIM_CANCELLED, false},
      {"live frame, stopped", json::parse(R"({"block": {"GetMORVAXLiveFrame": {}}})"), true,
       MORVAX_SIM_CANCELLED, false},
      {"a cancel that does nothing", json::parse(R"({"block": {"GetMORVAXSingleFrame": {}},
                       "status": {"CancelMORVAXExposingAndReadout": 0}})"),
       false, MORVAX_SIM_BAD_HANDLE, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Camera camera(c.scenario);
    CameraSession session;
    session.open_id("MVX-SIM-0001");
    Settings s;
    s.stream_mode = c.live ? StreamMode::live : StreamMode::single_frame;
    session.apply(s);
    std::vector<std::uint8_t> frame(session.frame_buffer_size().bytes);
    if (c.live)
      session.start_live().check();
    else
      session.expose().check();
    const auto began = Steady::now();
    FrameRead read;
    bool fired = false, closed = false;
    {
      ReadWatch watch(session, std::chrono::milliseconds(200), std::chrono::milliseconds(200));
      read = c.live ? session.read_live_frame(frame) : session.read_single_frame(frame);
      fired = watch.fired();
      closed = watch.closed();
    }
    const double took = std::chrono::duration<double>(Steady::now() - began).count();
    EXPECT_GE(took, 0.2);
    EXPECT_LT(took, 10.0);
    EXPECT_TRUE(fired);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(read.call.status, c.status);
    EXPECT_EQ(session.is_open(), !c.closed) << "the camera is released when closed under";
    session.end();
  }
}

// One watch over a series: quick reads pass, the stuck one among them is
// cancelled, and the reads after it are watched afresh.
TEST(ReadWatch, WatchesEachReadOfASeriesOnItsOwn) {
  Camera camera(json::parse(R"({"block": {"GetMORVAXSingleFrame": {"call": 3}}})"));
  CameraSession session;
  session.open_id("MVX-SIM-0001");
  session.apply(Settings{});
  std::vector<std::uint8_t> frame(session.frame_buffer_size().bytes);
  std::vector<std::uint32_t> statuses;
  std::vector<bool> fired;
  ReadWatch watch(session, std::chrono::milliseconds(300));
  for (int n = 1; n <= 5; ++n) {
    session.expose().check();
    statuses.push_back(session.read_single_frame(frame).call.status);
    fired.push_back(watch.take_fired());
  }
  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{0, 0, MORVAX_SIM_CANCELLED, 0, 0}));
  EXPECT_EQ(fired, (std::vector<bool>{false, false, true, false, false}));
  EXPECT_FALSE(watch.closed());
}

TEST(ReadWatch, LeavesAReadWithinItsBoundAlone) {
  Camera camera(json::object());
  CameraSession session;
  session.open_id("MVX-SIM-0001");
  session.apply(Settings{});
  std::vector<std::uint8_t> frame(session.frame_buffer_size().bytes);
  session.expose().check();
  {
    ReadWatch watch(session, std::chrono::seconds(30));
    EXPECT_TRUE(session.read_single_frame(frame).ok());
    EXPECT_FALSE(watch.fired());
  }
  session.end();
  for (const json &line : camera.lines())
    EXPECT_NE(line.at("op"), "CancelMORVAXExposingAndReadout");
}

}  // namespace

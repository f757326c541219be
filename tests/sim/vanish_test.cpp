// A camera that drops off the bus (scenario "vanish") and a call that does
// not return (scenario "block"): what the handle's calls, the scan and a
// new open see, and what ends a blocked call.
#include <chrono>
#include <future>
#include <thread>

#include "op_calls.h"

namespace sim_tests {
namespace {

using Steady = std::chrono::steady_clock;

class Vanish : public SimTest {
 protected:
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    const std::uint32_t n = sim->ScanMORVAX();
    for (std::uint32_t i = 0; i < n; ++i) {
      char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
      EXPECT_EQ(sim->GetMORVAXId(i, id), MORVAX_SIM_OK);
      ids.emplace_back(id);
    }
    return ids;
  }
  MORVAX_HANDLE open_id(const char *id) {
    char text[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
    std::snprintf(text, sizeof text, "%s", id);
    return sim->OpenMORVAX(text);
  }
  // Waits (real time, bounded) until the scan lists `count` cameras.
  bool listed_again(std::size_t count, std::chrono::milliseconds most) {
    const auto until = Steady::now() + most;
    while (Steady::now() < until) {
      if (listed().size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// After its N-th frame the camera is gone: the frame itself is delivered,
// later calls fail, the scan lists only the other camera (which moves up,
// in either order), an open by its identifier gives nothing; once back it
// opens as new, at its start values, and does not go again.
TEST_F(Vanish, AfterItsFramesTheCameraGoesAndComesBackAsNew) {
  for (const char *order : {"forward", "reversed"}) {
    SCOPED_TRACE(order);
    ASSERT_EQ(start(small_camera(std::string(R"("scan_order": ")") + order +
                                 R"(", "vanish": {"after_frames": 2, "seconds": 0.2})")),
              MORVAX_SIM_OK);
    ASSERT_EQ(listed().size(), 2u);
    MORVAX_HANDLE h = open_id("MVX-SIM-0001");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(sim->InitMORVAX(h), MORVAX_SIM_OK);
    ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 300), MORVAX_SIM_OK);
    std::vector<std::uint8_t> frame(64 * 48 * 2);
    Geometry g;
    ASSERT_EQ(single_frame(h, g, frame.data()), MORVAX_SIM_OK);
    const auto gone_at = Steady::now();
    ASSERT_EQ(single_frame(h, g, frame.data()), MORVAX_SIM_OK) << "the N-th frame is delivered";
    EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 10), MORVAX_SIM_DISCONNECTED);
    EXPECT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_DISCONNECTED);
    EXPECT_EQ(listed(), std::vector<std::string>{"MVX-SIM-0002"});
    EXPECT_EQ(open_id("MVX-SIM-0001"), nullptr);
    EXPECT_EQ(sim->CloseMORVAX(h), MORVAX_SIM_DISCONNECTED);
    ASSERT_TRUE(listed_again(2, std::chrono::milliseconds(5000)));
    EXPECT_GE(Steady::now() - gone_at, std::chrono::milliseconds(200));
    MORVAX_HANDLE again = open_id("MVX-SIM-0001");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, h) << "a new handle";
    EXPECT_TRUE(std::isnan(sim->GetMORVAXParam(h, MORVAX_CONTROL_GAIN)))
        << "the old handle stays dead";
    EXPECT_EQ(sim->GetMORVAXParam(again, MORVAX_CONTROL_GAIN), 0.0) << "back at its start value";
    ASSERT_EQ(sim->InitMORVAX(again), MORVAX_SIM_OK);
    for (std::uint32_t n = 1; n <= 3; ++n) {
      ASSERT_EQ(single_frame(again, g, frame.data()), MORVAX_SIM_OK) << "it goes once only";
      EXPECT_EQ(read_stamp(frame.data(), frame.size())->frame_number, n) << "numbered anew";
    }
    ASSERT_EQ(sim->CloseMORVAX(again), MORVAX_SIM_OK);
    ASSERT_EQ(sim->ReleaseMORVAXResource(), MORVAX_SIM_OK);
  }
}

TEST_F(Vanish, AfterItsCallsTheCameraGoesTheOtherStays) {
  MORVAX_HANDLE h = start_and_open(small_camera(R"("vanish": {"after_calls": 3, "seconds": 60})"));
  MORVAX_HANDLE other = open(1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_OFFSET, 20), MORVAX_SIM_OK) << "call " << i + 1;
  EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_OFFSET, 20), MORVAX_SIM_DISCONNECTED);
  EXPECT_EQ(sim->SetMORVAXParam(other, MORVAX_CONTROL_OFFSET, 20), MORVAX_SIM_OK)
      << "the other camera counts its own calls and has not had 3 yet";
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_EQ(sim->CloseMORVAX(other), MORVAX_SIM_OK);
}

// A read waiting for its exposure when the camera goes returns at once.
TEST_F(Vanish, AWaitingReadEndsWhenTheCameraGoes) {
  clock.reset();
  const std::filesystem::path file = dir / "scenario.json";
  // Real time: the read waits for its exposure of 10 minutes.
  write_file(file, R"({"chip": {"image_width": 64, "image_height": 48},
                       "vanish": {"after_calls": 4, "seconds": 60}})");
  SimulatorOptions options;
  options.scenario_file = file;
  options.read_environment = false;
  options.report_error = [this](const std::string &line) { errors.push_back(line); };
  sim = std::make_unique<Simulator>(options);
  ASSERT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_OK) << (errors.empty() ? "" : errors.back());
  MORVAX_HANDLE h = open(0);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 600e6), MORVAX_SIM_OK);  // call 1
  ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);                            // call 2
  std::vector<std::uint8_t> frame(64 * 48 * 2);
  auto read = std::async(std::launch::async, [&] {
    Geometry g;
    return sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, frame.data());
  });
  while (sim->GetMORVAXMemLength(h) != 0 &&  // call 3 ... the 4th takes it away
         read.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
  }
  const bool ended = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) sim->ReleaseMORVAXResource();  // so that the test ends
  ASSERT_TRUE(ended);
  EXPECT_EQ(read.get(), MORVAX_SIM_DISCONNECTED);
}

// Every operation on the handle of a camera that went fails with
// DISCONNECTED and writes nothing.
class VanishedHandle : public SimTest, public ::testing::WithParamInterface<OpCall> {};

TEST_P(VanishedHandle, EveryCallFailsWithDisconnected) {
  const OpCall &c = GetParam();
  MORVAX_HANDLE h =
      start_and_open(small_camera(R"("vanish": {"after_frames": 0, "seconds": 60})"), true);
  EXPECT_EQ(sim->InitMORVAX(h), MORVAX_SIM_OK) << "the first call is made, then it goes";
  Kit kit;
  EXPECT_TRUE(failed(c, c.call(*sim, h, kit), MORVAX_SIM_DISCONNECTED));
  for (const std::string &output : op_info(c.op).outputs())
    EXPECT_FALSE(kit.written(output)) << output;
}

INSTANTIATE_TEST_SUITE_P(PerCameraOperations, VanishedHandle,
                         ::testing::ValuesIn(per_camera_op_calls()), op_name);

// ---- blocked calls ----------------------------------------------------------------------

class Blocked : public SimTest {
 protected:
  MORVAX_HANDLE open_blocking(const std::string &block) {
    MORVAX_HANDLE h = start_and_open(small_camera(R"("block": )" + block), true);
    EXPECT_EQ(sim->InitMORVAX(h), MORVAX_SIM_OK);
    return h;
  }
  std::future<std::uint32_t> read_single(MORVAX_HANDLE h) {
    return std::async(std::launch::async, [this, h] {
      Geometry g;
      return sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, frame.data());
    });
  }
  std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(64 * 48 * 2);
};

// The blocked read waits, though its frame is ready at once (time scale 0),
// until what ends it; each end gives its own status.
TEST_F(Blocked, AReadWaitsUntilCancelledClosedOrReleased) {
  struct Case {
    const char *name;
    std::function<void(Simulator &, MORVAX_HANDLE)> end;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"cancel", [](Simulator &s, MORVAX_HANDLE h) { s.CancelMORVAXExposingAndReadout(h); },
       MORVAX_SIM_CANCELLED},
      {"close", [](Simulator &s, MORVAX_HANDLE h) { s.CloseMORVAX(h); }, MORVAX_SIM_BAD_HANDLE},
      {"release", [](Simulator &s, MORVAX_HANDLE) { s.ReleaseMORVAXResource(); },
       MORVAX_SIM_NOT_INITIALISED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MORVAX_HANDLE h = open_blocking(R"({"GetMORVAXSingleFrame": {"call": 1}})");
    ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
    auto read = read_single(h);
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the read returned though blocked";
    std::uint32_t modes = 0;
    EXPECT_EQ(sim->GetMORVAXNumberOfReadModes(h, &modes), MORVAX_SIM_OK)
        << "other calls get through";
    c.end(*sim, h);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), c.status);
    if (c.status == MORVAX_SIM_CANCELLED) {
      Geometry g;
      EXPECT_EQ(single_frame(h, g, frame.data()), MORVAX_SIM_OK)
          << "only the chosen call blocks, and the cancel was told once";
      EXPECT_EQ(sim->CloseMORVAX(h), MORVAX_SIM_OK);
    }
    if (c.status != MORVAX_SIM_NOT_INITIALISED) sim->ReleaseMORVAXResource();
  }
}

TEST_F(Blocked, ALiveReadEndsWithTheStop) {
  MORVAX_HANDLE h =
      start_and_open(small_camera(R"("block": {"GetMORVAXLiveFrame": {"from_call": 2}})"), true);
  ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
  ASSERT_EQ(sim->InitMORVAX(h), MORVAX_SIM_OK);
  ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
  Geometry g;
  ASSERT_EQ(live_frame(h, g, frame.data()), MORVAX_SIM_OK);
  auto read = std::async(std::launch::async, [&] {
    Geometry g2;
    return live_frame(h, g2, frame.data());
  });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(sim->StopMORVAXLive(h), MORVAX_SIM_OK);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), MORVAX_SIM_CANCELLED);
}

// With "seconds" the call returns late and does its work.
TEST_F(Blocked, ForSecondsTheCallIsLateAndThenDone) {
  MORVAX_HANDLE h = open_blocking(R"({"GetMORVAXSingleFrame": {"seconds": 0.15}})");
  ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
  const auto began = Steady::now();
  Geometry g;
  EXPECT_EQ(sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, frame.data()),
            MORVAX_SIM_OK);
  EXPECT_GE(Steady::now() - began, std::chrono::milliseconds(150));
  EXPECT_EQ(g, (Geometry{64, 48, 16, 1}));
}

}  // namespace
}  // namespace sim_tests

// What the camera holds: a read-mode or bit-depth change puts back the
// controls the scenario names (reset_on_mode_change), and the journal's
// line of every delivered frame carries the values the camera held for it,
// told apart from the frame's own stamp.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include "../support/journal_time.h"
#include "op_calls.h"

namespace sim_tests {
namespace {

class Held : public SimTest {
 protected:
  MORVAX_HANDLE open_with(const std::string &keys, bool polls_jump = false) {
    MORVAX_HANDLE h = start_and_open(
        small_camera("\"journal\": \"run.journal\"" + (keys.empty() ? "" : ", " + keys)),
        polls_jump);
    EXPECT_EQ(sim->InitMORVAX(h), MORVAX_SIM_OK);
    return h;
  }

  // The journal's lines of the calls that delivered a frame.
  std::vector<json> delivered() {
    std::vector<json> lines;
    for (const json &line : journal())
      if (line.contains("held")) lines.push_back(line);
    return lines;
  }
};

// The held values of a journal line agree with the frame's stamp and the
// geometry its read reported.
void expect_held_is_the_frame(const json &line, const std::uint8_t *frame, std::size_t bytes,
                              const Geometry &g) {
  const auto stamp = read_stamp(frame, bytes);
  ASSERT_TRUE(stamp.has_value());
  const json &held = line.at("held");
  EXPECT_EQ(line.at("frame"), stamp->frame_number);
  EXPECT_EQ(held.at("Gain"), stamp->gain);
  EXPECT_EQ(held.at("Offset"), stamp->offset);
  EXPECT_EQ(held.at("Exposure"), stamp->exposure_us);
  EXPECT_EQ(held.at("BinX"), stamp->bin_x);
  EXPECT_EQ(held.at("BinY"), stamp->bin_y);
  EXPECT_EQ(held.at("Bits"), stamp->bits);
  EXPECT_EQ(held.at("Width"), stamp->width);
  EXPECT_EQ(held.at("Height"), stamp->height);
  EXPECT_EQ(held.at("Channels"), stamp->channels);
  EXPECT_EQ(Geometry({held.at("Width"), held.at("Height"), held.at("Bits"), held.at("Channels")}),
            g);
}

// After gain 300, offset 40, exposure 2000 us, one call that may change the
// mode; the frame then taken shows what the camera held.
TEST_F(Held, AModeChangePutsBackTheNamedControlsAndNothingElse) {
  struct Case {
    const char *name;
    std::string keys;
    std::function<std::uint32_t(Simulator &, MORVAX_HANDLE)> change;
    std::uint32_t status;
    double gain, offset, exposure;  // held for the frame after the change
  };
  const std::string both = R"("reset_on_mode_change": ["Gain", "Offset"])";
  const auto read_mode = [](std::uint32_t m) {
    return [m](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXReadMode(h, m); };
  };
  const auto bits = [](double b) {
    return
        [b](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXParam(h, MORVAX_CONTROL_BITS, b); };
  };
  const auto binning = [](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXBinMode(h, 2, 2); };
  const Case cases[] = {
      {"read mode", both, read_mode(1), MORVAX_SIM_OK, 0, 10, 2000},
      {"the same read mode again", both, read_mode(0), MORVAX_SIM_OK, 0, 10, 2000},
      {"8 bits", both, bits(8), MORVAX_SIM_OK, 0, 10, 2000},
      {"the same 16 bits again", both, bits(16), MORVAX_SIM_OK, 0, 10, 2000},
      {"gain alone", R"("reset_on_mode_change": ["Gain"])", read_mode(1), MORVAX_SIM_OK, 0, 40,
       2000},
      {"exposure too", R"("reset_on_mode_change": ["Gain", "Offset", "Exposure"])", bits(8),
       MORVAX_SIM_OK, 0, 10, 10000},
      {"no key", "", read_mode(1), MORVAX_SIM_OK, 300, 40, 2000},
      {"an empty list", R"("reset_on_mode_change": [])", bits(8), MORVAX_SIM_OK, 300, 40, 2000},
      // Only a change the camera took resets.
      {"a refused read mode", both, read_mode(7), MORVAX_SIM_OUT_OF_RANGE, 300, 40, 2000},
      {"refused bits", both, bits(12), MORVAX_SIM_OUT_OF_RANGE, 300, 40, 2000},
      {"a read mode that fails", both + R"(, "status": {"SetMORVAXReadMode": 8})", read_mode(1), 8,
       300, 40, 2000},
      {"binning is no mode change", both, binning, MORVAX_SIM_OK, 300, 40, 2000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MORVAX_HANDLE h = open_with(c.keys);
    ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 300), MORVAX_SIM_OK);
    ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_OFFSET, 40), MORVAX_SIM_OK);
    ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 2000), MORVAX_SIM_OK);
    EXPECT_EQ(c.change(*sim, h), c.status);
    EXPECT_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_GAIN), c.gain);
    EXPECT_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_OFFSET), c.offset);
    EXPECT_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE), c.exposure);
    std::vector<std::uint8_t> frame(sim->GetMORVAXMemLength(h));
    Geometry g;
    ASSERT_EQ(single_frame(h, g, frame.data()), MORVAX_SIM_OK);
    const auto lines = delivered();
    ASSERT_EQ(lines.size(), 1u);
    const json &held = lines[0].at("held");
    EXPECT_EQ(held.at("Gain"), c.gain);
    EXPECT_EQ(held.at("Offset"), c.offset);
    EXPECT_EQ(held.at("Exposure"), c.exposure);
    expect_held_is_the_frame(lines[0], frame.data(), frame.size(), g);
    // Set again after the change, the controls hold.
    ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 300), MORVAX_SIM_OK);
    EXPECT_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_GAIN), 300.0);
    ASSERT_EQ(sim->CloseMORVAX(h), MORVAX_SIM_OK);
    ASSERT_EQ(sim->ReleaseMORVAXResource(), MORVAX_SIM_OK);
  }
}

// A single frame holds what the camera held when its exposure began, even
// when the settings change before it is read; live frames what they were
// made with, a new exposure from the next frame. Reads that deliver
// nothing carry nothing.
TEST_F(Held, EveryDeliveredFrameAndOnlyItCarriesWhatTheCameraHeldForIt) {
  MORVAX_HANDLE h = open_with(R"("reset_on_mode_change": ["Gain", "Offset"])", true);
  ASSERT_EQ(sim->SetMORVAXBinMode(h, 2, 1), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXResolution(h, 2, 3, 20, 10), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 120), MORVAX_SIM_OK);
  std::vector<std::uint8_t> frame(64 * 48 * 2);
  std::vector<Geometry> reported;
  std::vector<std::vector<std::uint8_t>> frames;
  const auto keep = [&](const Geometry &g) {
    reported.push_back(g);
    frames.emplace_back(frame.begin(),
                        frame.begin() + g.width * g.height * g.bits / 8 * g.channels);
  };

  Geometry g;
  ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 200), MORVAX_SIM_OK);
  ASSERT_EQ(sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, frame.data()),
            MORVAX_SIM_OK);
  keep(g);
  ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
  ASSERT_EQ(sim->CancelMORVAXExposingAndReadout(h), MORVAX_SIM_OK);
  EXPECT_EQ(sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, frame.data()),
            MORVAX_SIM_CANCELLED);

  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_BITS, 8), MORVAX_SIM_OK);  // gain back to 0
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_OFFSET, 33), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
  ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
  for (int read = 0; read < 4; ++read) {
    ASSERT_EQ(live_frame(h, g, frame.data()), MORVAX_SIM_OK);
    keep(g);
    if (read == 1) {
      ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 5000), MORVAX_SIM_OK);
      // Refused while live: nothing is reset.
      EXPECT_EQ(sim->SetMORVAXReadMode(h, 1), MORVAX_SIM_OUT_OF_ORDER);
    }
  }
  ASSERT_EQ(sim->StopMORVAXLive(h), MORVAX_SIM_OK);
  EXPECT_EQ(live_frame(h, g, frame.data()), MORVAX_SIM_OUT_OF_ORDER);

  const auto lines = delivered();
  ASSERT_EQ(lines.size(), frames.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    EXPECT_TRUE(lines[i].at("op") == (i == 0 ? "GetMORVAXSingleFrame" : "GetMORVAXLiveFrame"));
    expect_held_is_the_frame(lines[i], frames[i].data(), frames[i].size(), reported[i]);
    const json &held = lines[i].at("held");
    EXPECT_EQ(held.at("X"), 2);
    EXPECT_EQ(held.at("Y"), 3);
    EXPECT_EQ(held.at("ReadMode"), 0);
    EXPECT_EQ(held.at("CurrentTemperature"), 25.0);
    EXPECT_FALSE(held.contains("WbRed")) << "a monochrome sensor has no white balance";
  }
  const json &single = lines[0].at("held");
  EXPECT_EQ(single.at("Gain"), 120.0) << "the gain of the exposure's start";
  EXPECT_EQ(single.at("Bits"), 16);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].at("held").at("Gain"), 0.0);
    EXPECT_EQ(lines[i].at("held").at("Offset"), 33.0);
    EXPECT_EQ(lines[i].at("held").at("Bits"), 8);
    EXPECT_EQ(lines[i].at("held").at("Exposure"), i <= 2 ? 10000.0 : 5000.0);
  }
  // The held values follow the result; the calls that delivered nothing
  // (the cancelled read, the read after the stop) have none.
  std::size_t without = 0;
  for (const json &line : journal()) {
    const std::string op = line.at("op");
    if (op != "GetMORVAXSingleFrame" && op != "GetMORVAXLiveFrame") continue;
    if (line.at("result") != 0) {
      EXPECT_FALSE(line.contains("held") || line.contains("frame")) << line.dump();
      ++without;
      continue;
    }
    std::vector<std::string> keys;
    for (const auto &item : line.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"args", "exposure_end_utc", "exposure_start_utc",
                                              "frame", "held", "op", "result", "seq"}));
  }
  EXPECT_EQ(without, 2u);
}

TEST_F(Held, AColourFrameHoldsItsWhiteBalance) {
  MORVAX_HANDLE h = open_with(R"("sensor": "color", "reset_on_mode_change": ["WbRed"])");
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_WBR, 200), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_WBB, 90), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXDebayerOnOff(h, 1), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXReadMode(h, 1), MORVAX_SIM_OK);
  std::vector<std::uint8_t> frame(sim->GetMORVAXMemLength(h));
  Geometry g;
  ASSERT_EQ(single_frame(h, g, frame.data()), MORVAX_SIM_OK);
  const auto lines = delivered();
  ASSERT_EQ(lines.size(), 1u);
  expect_held_is_the_frame(lines[0], frame.data(), frame.size(), g);
  const json &held = lines[0].at("held");
  EXPECT_EQ(held.at("Channels"), 3);
  EXPECT_EQ(held.at("ReadMode"), 1);
  EXPECT_EQ(held.at("WbRed"), 128.0);
  EXPECT_EQ(held.at("WbBlue"), 90.0);
  EXPECT_EQ(held.at("WbGreen"), 128.0);
}

using test_support::utc_us;

TEST(JournalTime, IsUtcWithMicroseconds) {
  struct Row {
    std::int64_t us;
    const char *text;
  };
  for (const Row &r :
       {Row{0, "1970-01-01T00:00:00.000000"}, Row{1, "1970-01-01T00:00:00.000001"},
        Row{-1, "1969-12-31T23:59:59.999999"}, Row{1798446298714123, "2026-12-28T08:24:58.714123"},
        Row{951782400000000, "2000-02-29T00:00:00.000000"}}) {
    EXPECT_EQ(utc_text(r.us), r.text);
    EXPECT_EQ(utc_us(r.text), r.us);
  }
}

// The journal's exposure times of every delivered frame, on the virtual
// clock laid on the system clock: a single frame from its exposure's call
// for the exposure set then; live frames one readout before they are
// ready, a new exposure from the frame after the change.
TEST_F(Held, EveryDeliveredFrameCarriesWhenItsLightFell) {
  MORVAX_HANDLE h = open_with("");
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 2000), MORVAX_SIM_OK);
  std::vector<std::uint8_t> frame(sim->GetMORVAXMemLength(h));
  Geometry g;
  clock->advance(12345);
  const Micros exposed = clock->now();
  ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 7000), MORVAX_SIM_OK);
  clock->advance(50000);
  ASSERT_EQ(sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, frame.data()),
            MORVAX_SIM_OK);

  ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
  auto snap = *sim->snapshot(h);
  const Micros readout = readout_time(snap.profile, snap.settings);
  const Micros interval = live_interval(snap.profile, snap.settings);
  const Micros begun = clock->now();
  ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
  const Micros first_ready = begun + 7000 + readout;
  clock->advance(first_ready - clock->now());
  ASSERT_EQ(live_frame(h, g, frame.data()), MORVAX_SIM_OK);  // frame 1
  clock->advance(3 * interval);
  ASSERT_EQ(live_frame(h, g, frame.data()), MORVAX_SIM_OK);  // frame 4, 2 and 3 skipped
  const Micros changed = clock->now();
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 3000), MORVAX_SIM_OK);
  snap = *sim->snapshot(h);
  const Micros new_readout = readout_time(snap.profile, snap.settings);
  clock->advance(3000 + new_readout);
  ASSERT_EQ(live_frame(h, g, frame.data()), MORVAX_SIM_OK);  // frame 5
  ASSERT_EQ(sim->StopMORVAXLive(h), MORVAX_SIM_OK);

  const Micros start_4 = first_ready + 3 * interval - readout - 7000;
  const std::pair<Micros, Micros> light[] = {{exposed, exposed + 2000},
                                             {begun, begun + 7000},
                                             {start_4, start_4 + 7000},
                                             {changed, changed + 3000}};
  const auto lines = delivered();
  ASSERT_EQ(lines.size(), std::size(light));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    EXPECT_EQ(utc_us(lines[i].at("exposure_start_utc")), clock->wall_us(light[i].first));
    EXPECT_EQ(utc_us(lines[i].at("exposure_end_utc")), clock->wall_us(light[i].second));
  }
  // Laid on the system clock as it was when the SDK started.
  EXPECT_NEAR(static_cast<double>(clock->wall_us(0)), static_cast<double>(system_now_us()), 60e6);
}

}  // namespace
}  // namespace sim_tests

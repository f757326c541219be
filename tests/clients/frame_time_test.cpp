// The frame-time rule on its own, on times the test gives: every stamp's
// stated uncertainty holds the true exposure of a camera that behaves as
// the rule assumes, and is as narrow as the brackets allow.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvax/client/frame_time.h"

namespace {

using namespace morvax::client;

// A frame's true exposure, and what the stamp must hold.
void expect_within(const FrameTime &t, std::int64_t start, std::int64_t end, std::int64_t widest) {
  ASSERT_TRUE(t.known());
  EXPECT_LE(std::llabs(t.start_us - start), t.uncertainty_us) << "start " << t.start_us;
  EXPECT_LE(std::llabs(t.end_us - end), t.uncertainty_us) << "end " << t.end_us;
  EXPECT_LE(t.uncertainty_us, widest);
  EXPECT_EQ(t.end_us - t.start_us, end - start);
}

// A camera as the rule assumes it: live frame k (1, 2, ...) exposed from
// start + (k - 1) x interval for `exposure`, ready one latency after.
struct Stream {
  std::int64_t start, exposure, interval, latency;
  std::int64_t end(int k) const { return start + (k - 1) * interval + exposure; }
  std::int64_t ready(int k) const { return end(k) + latency; }
};

TEST(FrameTime, LiveFramesAreBracketedByTheReadsAroundTheirDelivery) {
  struct Row {
    const char *name;
    Stream camera;
    std::int64_t poll;       // the reader polls this often, each read taking 20 us
    std::vector<int> skips;  // after frame i (0-based), the reader sleeps this many intervals
    std::int64_t widest;
  };
  const Row rows[] = {
      {"exposure-bound, a quick poll", {10000, 50000, 50000, 3000}, 400, {}, 500},
      {"readout-bound", {10000, 20000, 35000, 35000}, 1000, {}, 1100},
      // Frames it slept through widen the bracket, to at most about half an
      // interval: the frame it gets, the newest, was ready at most an
      // interval before its read.
      {"a reader that falls behind", {10000, 50000, 50000, 3000}, 400, {0, 0, 2, 0, 3}, 27000},
      {"readout-bound, falling behind", {10000, 20000, 35000, 35000}, 1000, {0, 0, 3, 0, 2}, 19000},
      // The first read comes after two frames: no latency learnt, and the
      // bounds come from the stream's start and the frames' order.
      {"the first read late", {10000, 50000, 50000, 3000}, 400, {3}, 200000},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const Stream &c = r.camera;
    FrameTimer timer;
    timer.live_started({c.start - 30, c.start}, static_cast<double>(c.exposure));
    std::int64_t now = c.start + 50;
    int frame = 0;  // the newest the reader had
    for (std::size_t delivery = 0; delivery < 8; ++delivery) {
      if (delivery < r.skips.size()) now += r.skips[delivery] * c.interval;
      // Poll until a frame newer than the last one is ready at the read's entry.
      for (;;) {
        const CallSpan read{now, now + 20};
        int newest = 0;
        while (c.ready(newest + 1) <= read.entry) ++newest;
        if (newest > frame) {
          frame = newest;
          const FrameTime t = timer.live_frame(read);
          SCOPED_TRACE("frame " + std::to_string(frame));
          expect_within(t, c.end(frame) - c.exposure, c.end(frame), r.widest);
          now = read.exit;
          break;
        }
        timer.live_no_frame(read);
        now += r.poll;
      }
    }
  }
}

TEST(FrameTime, NothingIsKnownWithoutTheStartingCall) {
  FrameTimer timer;
  EXPECT_FALSE(timer.live_frame({100, 200}).known());
  timer.exposed({0, 10}, 1000);
  timer.forget();
  EXPECT_FALSE(timer.single_frame().known());
  EXPECT_STREQ(time_source_text(TimeSource::host_bracket), "host clock bracketing the SDK calls");
}

// The cases every client's rule is held to (tests/data/frame_time_rule.json):
// the same stamps, and each within its uncertainty of the truth.
TEST(FrameTime, EveryCaseOfTheSharedTable) {
  std::ifstream in(FRAME_TIME_RULE_JSON);
  ASSERT_TRUE(in) << FRAME_TIME_RULE_JSON;
  const nlohmann::json table = nlohmann::json::parse(in);
  ASSERT_FALSE(table.at("cases").empty());
  for (const nlohmann::json &c : table.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    FrameTimer timer;
    int frames = 0;
    for (const nlohmann::json &e : c.at("events")) {
      const std::string op = e.at(0);
      const auto at = [&](int i) { return e.at(i).get<std::int64_t>(); };
      std::optional<FrameTime> stamped;
      const nlohmann::json *expected = nullptr;
      if (op == "exposed") {
        timer.exposed({at(1), at(2)}, e.at(3).get<double>());
      } else if (op == "live_started") {
        timer.live_started({at(1), at(2)}, e.at(3).get<double>());
      } else if (op == "no_frame") {
        timer.live_no_frame({at(1), at(2)});
      } else if (op == "single") {
        stamped = timer.single_frame();
        expected = &e.at(1);
      } else if (op == "frame") {
        stamped = timer.live_frame({at(1), at(2)});
        expected = &e.at(3);
      } else {
        FAIL() << "unknown event " << op;
      }
      if (!stamped) continue;
      SCOPED_TRACE("frame event " + std::to_string(++frames));
      if (expected->is_null()) {
        EXPECT_FALSE(stamped->known());
        continue;
      }
      const std::int64_t truth_start = expected->at("truth").at(0),
                         truth_end = expected->at("truth").at(1);
      expect_within(*stamped, truth_start, truth_end, expected->at("uncertainty"));
      EXPECT_EQ(stamped->start_us, expected->at("start").get<std::int64_t>());
      EXPECT_EQ(stamped->end_us, expected->at("end").get<std::int64_t>());
      EXPECT_EQ(stamped->uncertainty_us, expected->at("uncertainty").get<std::int64_t>());
    }
  }
}

}  // namespace

// The frame-time rule on its own, on times the test gives: every stamp's
// stated uncertainty holds the true exposure of a camera that behaves as
// the rule assumes, and is as narrow as the brackets allow.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

TEST(FrameTime, ASingleFrameIsTheExposureCallsBracket) {
  struct Row {
    const char *name;
    CallSpan call;
    std::int64_t truth;  // when the camera started exposing, within the call
    std::int64_t uncertainty;
  };
  const Row rows[] = {
      {"an instant call", {1000, 1000}, 1000, 0},
      {"the start at the call's entry", {1000, 1300}, 1000, 150},
      {"the start at its return", {1000, 1300}, 1300, 150},
      {"an odd width rounds outward", {1000, 1301}, 1301, 151},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    FrameTimer timer;
    EXPECT_FALSE(timer.single_frame().known()) << "no exposure yet";
    timer.exposed(r.call, 50000);
    const FrameTime t = timer.single_frame();
    expect_within(t, r.truth, r.truth + 50000, r.uncertainty);
    EXPECT_EQ(t.uncertainty_us, r.uncertainty);
    EXPECT_EQ(t.source, TimeSource::host_bracket);
  }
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
      // Frames it slept through widen the bracket, as they must: the frame
      // it gets was ready at any time since its last read.
      {"a reader that falls behind", {10000, 50000, 50000, 3000}, 400, {0, 0, 2, 0, 3}, 100000},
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

// A change of exposure while live: the next frame is exposed from the
// change, and the latency is learnt again.
TEST(FrameTime, AChangeWhileLiveStartsTheStreamAgain) {
  FrameTimer timer;
  timer.live_started({0, 10}, 50000);
  timer.live_no_frame({52000, 52020});
  expect_within(timer.live_frame({53010, 53030}), 0, 50000, 100);
  timer.live_started({60000, 60040}, 20000);  // exposed 60020 to 80020, ready 83020
  timer.live_no_frame({82900, 82920});
  expect_within(timer.live_frame({83100, 83120}), 60020, 80020, 100);
  timer.live_no_frame({102900, 102920});  // the next one ready at 103020
  expect_within(timer.live_frame({103100, 103120}), 80020, 100020, 500);
}

TEST(FrameTime, NothingIsKnownWithoutTheStartingCall) {
  FrameTimer timer;
  EXPECT_FALSE(timer.live_frame({100, 200}).known());
  timer.exposed({0, 10}, 1000);
  timer.forget();
  EXPECT_FALSE(timer.single_frame().known());
  EXPECT_STREQ(time_source_text(TimeSource::host_bracket), "host clock bracketing the SDK calls");
}

}  // namespace

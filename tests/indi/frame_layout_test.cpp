// The INDI driver's frame geometry: INDI's unbinned frame to the camera's
// binned region, and the checks on what a frame read reports.
#include "frame_layout.h"

#include <gtest/gtest.h>

#include <cstring>

#include "stream_pacer.h"

using namespace morvax_indi;

namespace {

struct PlanCase {
  const char *name;
  uint32_t bin_x, bin_y;
  int64_t x, y, width, height;
  std::optional<Region> binned;  // nullopt: refused
  bool adjusted;
};

// On a 3072 x 2048 chip.
const PlanCase kPlanCases[] = {
    {"whole chip", 1, 1, 0, 0, 3072, 2048, Region{0, 0, 3072, 2048}, false},
    {"2x2 region", 2, 2, 100, 200, 1000, 600, Region{50, 100, 500, 300}, false},
    {"odd origin rounds down to a bin", 2, 2, 101, 201, 1000, 600, Region{50, 100, 500, 300}, true},
    {"cut at the right edge", 1, 1, 3000, 0, 600, 100, Region{3000, 0, 72, 100}, true},
    {"3x1 cut at both edges", 3, 1, 3000, 2000, 600, 600, Region{1000, 2000, 24, 48}, true},
    {"4x4 whole chip", 4, 4, 0, 0, 3072, 2048, Region{0, 0, 768, 512}, false},
    {"origin off the chip", 1, 1, 3072, 0, 10, 10, std::nullopt, false},
    {"negative origin", 1, 1, -1, 0, 10, 10, std::nullopt, false},
    {"empty", 1, 1, 0, 0, 0, 10, std::nullopt, false},
    {"narrower than a bin", 4, 1, 0, 0, 3, 10, std::nullopt, false},
    {"bin 0", 0, 1, 0, 0, 10, 10, std::nullopt, false},
    {"bin 5", 5, 1, 0, 0, 10, 10, std::nullopt, false},
    {"huge request", 1, 1, 0, 0, int64_t{1} << 40, int64_t{1} << 40, Region{0, 0, 3072, 2048},
     true},
};

TEST(FrameLayout, PlansTheCameraRegionFromIndiFrame) {
  for (const auto &c : kPlanCases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_frame(3072, 2048, c.bin_x, c.bin_y, c.x, c.y, c.width, c.height);
    ASSERT_EQ(plan.has_value(), c.binned.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->binned, *c.binned);
    EXPECT_EQ(plan->adjusted, c.adjusted);
    // INDI's frame is the same pixels in unbinned coordinates.
    EXPECT_EQ(plan->unbinned, (Region{c.binned->x * c.bin_x, c.binned->y * c.bin_y,
                                      c.binned->width * c.bin_x, c.binned->height * c.bin_y}));
    EXPECT_LE(plan->unbinned.x + plan->unbinned.width, 3072u);
    EXPECT_LE(plan->unbinned.y + plan->unbinned.height, 2048u);
  }
}

TEST(FrameLayout, ReadBufferHoldsWhatTheCameraWrites) {
  EXPECT_EQ(frame_bytes(3072, 2048, 16), 3072u * 2048u * 2u);
  EXPECT_EQ(frame_bytes(3072, 2048, 8), 3072u * 2048u);
  EXPECT_EQ(frame_bytes(3072, 2048, 12), 0u);
}

TEST(FrameLayout, SdkTextsBecomeXmlSafe) {
  EXPECT_EQ(xml_safe("Standard"), "Standard");
  EXPECT_EQ(xml_safe(""), "");
  EXPECT_EQ(xml_safe("Fast <1> & \"x\" 'y'\x01\xff"), "Fast ?1? ? ?x? ?y???");
}

}  // namespace

namespace {

using Clock = StreamPacer::Clock;
using Ms = std::chrono::duration<double, std::milli>;

Clock::time_point at_ms(double ms) {
  return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(Ms(ms));
}
double ms_of(Clock::time_point t) {
  return Ms(t - Clock::time_point{}).count();
}

// INDI's preview cap as its FPSMeter works: it sums the time between the
// frames it sees and passes one once the sum reaches the window, then
// starts again from 0.
struct IndiCap {
  double window_ms, sum_ms = 0;
  std::optional<double> last_ms;
  bool check(double t_ms) {
    sum_ms = last_ms ? sum_ms + (t_ms - *last_ms) : window_ms;
    last_ms = t_ms;
    if (sum_ms < window_ms) return false;
    sum_ms = 0;
    return true;
  }
};

struct PacedRun {
  std::string actions;  // per frame: s send, h hold, d drop; w: the held one sent first
  std::vector<double> handed_ms;
  int cap_passed = 0;
  int replaced = 0;  // stretched frames left out for a newer one
};

// The live loop's use of the pacer: frames reach the camera's side at
// `frames_ms`; a kept frame is stretched in `prep_ms` (nothing is read
// meanwhile), a held one is handed to INDI at its slot, and INDI's cap
// checks the k-th frame handed `check_delay_ms[k % size]` later.
PacedRun simulate(int cap_ms, const std::vector<double> &frames_ms, double prep_ms,
                  const std::vector<double> &check_delay_ms = {0}) {
  StreamPacer pacer{std::chrono::milliseconds(cap_ms), std::chrono::milliseconds(0)};
  IndiCap cap{static_cast<double>(cap_ms)};
  PacedRun run;
  double free_ms = -1e9, last_check_ms = -1e9;
  std::optional<double> held_due;
  auto hand = [&](double t) {
    pacer.sent(at_ms(t));
    run.handed_ms.push_back(t);
    const double delay = check_delay_ms[(run.handed_ms.size() - 1) % check_delay_ms.size()];
    last_check_ms = std::max(t + delay, last_check_ms);
    run.cap_passed += cap.check(last_check_ms);
    held_due.reset();
    free_ms = std::max(free_ms, t);
  };
  for (double frame : frames_ms) {
    // The loop hands a held frame over at its slot, between reads.
    if (held_due && *held_due <= frame) hand(std::max(*held_due, free_ms));
    const bool fresh = frame >= free_ms;
    const double read = std::max(frame, free_ms);
    auto decision = pacer.next(at_ms(read), fresh);
    if (decision.action == StreamPacer::Action::send_held_first) {
      EXPECT_TRUE(held_due.has_value());
      run.actions += 'w';
      hand(std::max(ms_of(decision.send_at), read));
      decision = pacer.next(at_ms(read), fresh);
    }
    if (decision.action == StreamPacer::Action::drop) {
      run.actions += 'd';
      continue;
    }
    EXPECT_NE(decision.action, StreamPacer::Action::send_held_first);
    if (held_due) {
      ++run.replaced;
      held_due.reset();
    }
    free_ms = std::max(read, free_ms) + prep_ms;
    pacer.prepared(std::chrono::duration_cast<Clock::duration>(Ms(prep_ms)));
    if (decision.action == StreamPacer::Action::send) {
      run.actions += 's';
      hand(free_ms);
    } else {
      run.actions += 'h';
      EXPECT_GT(decision.send_at, at_ms(read));
      held_due = ms_of(decision.send_at);
    }
  }
  if (held_due) hand(std::max(*held_due, free_ms));
  return run;
}

std::vector<double> every(double interval_ms, int count) {
  std::vector<double> frames;
  for (int k = 0; k < count; ++k) frames.push_back(interval_ms * k);
  return frames;
}

const double kSlotMs = 100 + Ms(StreamPacer::kCapClockMargin).count();

struct PacerCase {
  const char *name;
  int cap_ms;
  std::vector<double> frames_ms;
  double prep_ms;
  std::vector<double> check_delay_ms;
  std::string actions;            // empty: not checked
  std::vector<double> handed_ms;  // empty: not checked
  size_t min_handed;
};

TEST(StreamPacer, SpacesFramesOneIntervalApartForIndisCap) {
  const double slot = kSlotMs;
  const PacerCase cases[] = {
      // A camera just faster than the cap: each frame waits for its slot
      // (INDI's own cap would send every other one).
      {"camera slightly faster",
       100,
       {0, 90, 180, 270, 360},
       0,
       {0},
       "shhhh",
       {0, slot, 2 * slot, 3 * slot, 4 * slot},
       5},
      // Twice the cap's rate: every other frame waits a little.
      {"camera twice as fast", 100, every(50, 9), 0, {0}, "sdhdhdhdh", {}, 5},
      // Slower than the cap: every frame at once.
      {"camera slower", 100, {0, 150, 300, 450}, 0, {0}, "ssss", {0, 150, 300, 450}, 4},
      // No cap: every frame at once, once stretched.
      {"no cap", 0, {0, 1, 2, 3}, 0.5, {0}, "ssss", {0.5, 1.5, 2.5, 3.5}, 4},
      // A frame is dropped only when its successor can be stretched before
      // the slot: at 60 the next frame (120) would be ready at 150, after
      // the slot at 30 + slot, so 60 waits instead, and 120 is for the slot
      // after (sent once 60 is).
      {"a drop leaves the successor its stretch",
       100,
       every(60, 6),
       30,
       {0},
       "shwdhdh",
       {30, 30 + slot, 30 + 2 * slot, 30 + 3 * slot},
       4},
      // The camera's frame comes early while one waits (90, 280): the
      // waiting one still makes its slot, and the new one is not stretched
      // as well.
      {"an early frame is not stretched again",
       100,
       {0, 60, 90, 200, 260, 280},
       20,
       {0},
       "shdhhd",
       {20, 20 + slot, 20 + 2 * slot, 20 + 3 * slot},
       4},
      // INDI's cap checks a frame some time after the hand-off; the time
      // varies: a check late by 3 ms then one on time are 3 ms closer than
      // the hand-offs, and the margin covers that.
      {"INDI's checks 3 ms uneven", 100, every(90, 24), 0, {3, 0.1}, "", {}, 20},
      // Four frames a slot, each stretched in nearly a frame's time (time
      // scale 0.25): still one a slot.
      {"camera four times as fast, slow stretch", 100, every(22, 100), 18, {0.5, 0}, "", {}, 20},
      // The benchmark's camera: 11.15 fps, stretched in 15 ms.
      {"a frame every 89.7 ms", 100, every(89.7, 112), 15, {1, 0.2, 2.5, 0}, "", {}, 96},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const PacedRun run = simulate(c.cap_ms, c.frames_ms, c.prep_ms, c.check_delay_ms);
    if (!c.actions.empty()) EXPECT_EQ(run.actions, c.actions);
    if (!c.handed_ms.empty()) {
      ASSERT_EQ(run.handed_ms.size(), c.handed_ms.size());
      for (size_t k = 0; k < c.handed_ms.size(); ++k)
        EXPECT_NEAR(run.handed_ms[k], c.handed_ms[k], 0.01) << "frame " << k;
    }
    EXPECT_GE(run.handed_ms.size(), c.min_handed);
    EXPECT_EQ(run.replaced, 0);
    // Every frame handed over passes INDI's cap, at most one a slot.
    EXPECT_EQ(run.cap_passed, static_cast<int>(run.handed_ms.size()));
    if (c.cap_ms > 0)
      for (size_t k = 1; k < run.handed_ms.size(); ++k)
        EXPECT_GE(run.handed_ms[k] - run.handed_ms[k - 1], slot - 0.001) << "frame " << k;
  }
}

TEST(StreamPacer, KeepsACautiousEstimateOfTheStretch) {
  StreamPacer pacer{std::chrono::milliseconds(100)};
  pacer.prepared(std::chrono::milliseconds(10));
  EXPECT_EQ(pacer.preparation(), std::chrono::milliseconds(10));
  // A slow one counts at once, fast ones only little by little.
  pacer.prepared(std::chrono::milliseconds(30));
  EXPECT_EQ(pacer.preparation(), std::chrono::milliseconds(30));
  pacer.prepared(std::chrono::milliseconds(10));
  EXPECT_EQ(pacer.preparation(), std::chrono::milliseconds(25));
}

TEST(StreamPacer, AHeldFrameCanBeForgotten) {
  StreamPacer pacer{std::chrono::milliseconds(100)};
  ASSERT_EQ(pacer.next(at_ms(0)).action, StreamPacer::Action::send);
  pacer.sent(at_ms(0));
  ASSERT_EQ(pacer.next(at_ms(90)).action, StreamPacer::Action::hold);
  EXPECT_TRUE(pacer.holding());
  // A recording began: the held preview is gone, and the next frame takes
  // its slot (while held, it would be left out for the held one).
  pacer.forget_held();
  EXPECT_FALSE(pacer.holding());
  EXPECT_EQ(pacer.next(at_ms(100)).action, StreamPacer::Action::hold);
}

}  // namespace

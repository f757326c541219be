// The live timeline on its own, on the virtual clock: when frames are ready,
// which one a read gets (the newest, skipping), a poll that may jump, a
// restart that keeps the numbers going, the frames a run has exposed.
#include "live_timeline.h"

#include <gtest/gtest.h>

namespace morvax_sim {
namespace {

TEST(LiveTimeline, FramesAreReadyAfterTheFirstDelayThenAtTheInterval) {
  LiveTimeline t;
  t.start(1000, 100, 50);
  struct Row {
    Micros now;
    std::uint64_t produced;
  };
  for (const Row &row : {Row{1000, 0}, Row{1099, 0}, Row{1100, 1}, Row{1149, 1}, Row{1150, 2},
                         Row{1100 + 50 * 99, 100}})
    EXPECT_EQ(t.produced(row.now), row.produced) << "at " << row.now;
}

TEST(LiveTimeline, AReaderGetsTheNewestFrameItHasNotHadAndNothingTwice) {
  VirtualClock clock(false);  // polls do not jump
  LiveTimeline t;
  t.start(0, 100, 50);
  EXPECT_FALSE(t.take(99, clock));
  EXPECT_EQ(t.take(120, clock), 1u);
  EXPECT_FALSE(t.take(120, clock));
  EXPECT_FALSE(t.take(149, clock));
  EXPECT_EQ(t.take(260, clock), 4u) << "a slow reader skips frames 2 and 3";
  EXPECT_EQ(t.frames(260), 4u);
  EXPECT_EQ(t.frames(500), 9u) << "frames exposed but not read count";
  EXPECT_EQ(clock.now(), 0) << "the timeline never moves a clock that does not jump";
}

TEST(LiveTimeline, APollThatMayJumpGetsTheNextFrameAtItsTime) {
  VirtualClock clock(true);
  LiveTimeline t;
  t.start(0, 100, 50);
  for (std::uint64_t frame = 1; frame <= 5; ++frame) {
    EXPECT_EQ(t.take(clock.now(), clock), frame);
    EXPECT_EQ(clock.now(), static_cast<Micros>(100 + 50 * (frame - 1)));
  }
}

TEST(LiveTimeline, ARestartKeepsTheNumbersAndTakesTheNewTiming) {
  VirtualClock clock(false);
  LiveTimeline t;
  t.start(0, 100, 50);
  EXPECT_EQ(t.take(160, clock), 2u);
  // At 230 frames 1 to 3 are done; frame 4 now needs 10 more, then 20 each.
  t.restart(230, 10, 20);
  EXPECT_EQ(t.produced(239), 3u);
  EXPECT_EQ(t.produced(240), 4u);
  EXPECT_EQ(t.produced(260), 5u);
  EXPECT_EQ(t.take(239, clock), 3u) << "frame 3 was done before the restart";
  EXPECT_EQ(t.take(265, clock), 5u);
  // A restart before a frame the reader had is done keeps that frame's number.
  t.restart(266, 1000, 1000);
  EXPECT_EQ(t.frames(266), 5u);
  EXPECT_EQ(t.produced(1266), 6u);
}

// Each frame is exposed for its segment's exposure and read out after it:
// its light ends one readout (first delay less exposure) before it is
// ready. A frame ready before a restart and read after it keeps the times
// of the segment that made it, across two restarts too.
TEST(LiveTimeline, EachFrameKeepsTheExposureOfTheSegmentThatMadeIt) {
  VirtualClock clock(false);
  LiveTimeline t;
  t.start(1000, 100, 60, 40);  // readout 60: frame k ready at 1100 + 60 (k - 1)
  struct Row {
    std::uint64_t frame;
    Micros start, end;
  };
  for (const Row &r : {Row{1, 1000, 1040}, Row{2, 1060, 1100}, Row{5, 1240, 1280}})
    EXPECT_EQ(t.exposure_of(r.frame), (ExposureSpan{r.start, r.end})) << "frame " << r.frame;
  EXPECT_EQ(t.take(1100, clock), 1u);
  // Frame 2 is ready at 1160; restarts at 1170 and 1180 before it is read.
  t.restart(1170, 300, 200, 250);  // frame 3 exposed 1170 to 1420, ready 1470
  t.restart(1180, 30, 20, 10);     // frame 3 again: exposed 1180 to 1190, ready 1210
  EXPECT_EQ(t.take(1200, clock), 2u);
  EXPECT_EQ(t.exposure_of(2), (ExposureSpan{1060, 1100}));
  EXPECT_EQ(t.take(1210, clock), 3u);
  EXPECT_EQ(t.exposure_of(3), (ExposureSpan{1180, 1190}));
  EXPECT_EQ(t.exposure_of(4), (ExposureSpan{1200, 1210}));
  // A new run forgets the old segments.
  t.start(5000, 100, 100, 100);
  EXPECT_EQ(t.exposure_of(1), (ExposureSpan{5000, 5100}));
  EXPECT_EQ(t.exposure_of(3), (ExposureSpan{5200, 5300}));
}

}  // namespace
}  // namespace morvax_sim

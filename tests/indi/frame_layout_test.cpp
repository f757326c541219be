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

// Frames read at these times (ms) with a preview interval of `interval`:
// what is sent, held for its slot, or dropped for a newer frame.
struct PacerCase {
  const char *name;
  int interval_ms;
  std::vector<int> frames_ms;
  std::string actions;  // s: send, h: hold, d: drop
};

TEST(StreamPacer, SpacesFramesOneIntervalApart) {
  const PacerCase cases[] = {
      // A camera just faster than the cap: each frame waits for its slot
      // (INDI's own cap would send every other one).
      {"camera slightly faster", 100, {0, 90, 180, 270, 360}, "shhhh"},
      // Twice the cap's rate: every other frame, none held.
      {"camera twice as fast", 100, {0, 50, 100, 150, 200}, "sdsds"},
      // Slower than the cap: every frame at once.
      {"camera slower", 100, {0, 150, 300, 450}, "ssss"},
      // No cap: every frame at once.
      {"no cap", 0, {0, 1, 2, 3}, "ssss"},
  };
  using Clock = StreamPacer::Clock;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    StreamPacer pacer{std::chrono::milliseconds(c.interval_ms)};
    const Clock::time_point start{};
    std::string actions;
    for (int ms : c.frames_ms) {
      const auto decision = pacer.next(start + std::chrono::milliseconds(ms));
      switch (decision.action) {
        case StreamPacer::Action::send:
          actions += 's';
          pacer.sent(decision.send_at);
          break;
        case StreamPacer::Action::hold:
          actions += 'h';
          EXPECT_GT(decision.send_at, start + std::chrono::milliseconds(ms));
          pacer.sent(decision.send_at);
          break;
        case StreamPacer::Action::drop:
          actions += 'd';
          break;
      }
    }
    EXPECT_EQ(actions, c.actions);
  }
}

TEST(StreamPacer, HeldFramesAreSentOneIntervalApart) {
  using Clock = StreamPacer::Clock;
  StreamPacer pacer{std::chrono::milliseconds(100)};
  const Clock::time_point start{};
  std::vector<Clock::time_point> sent;
  // 89.7 ms frames for 10 s: about 10 a second reach the stream, each at
  // least 100 ms after the one before.
  for (int k = 0; k < 112; ++k) {
    const auto at = start + std::chrono::microseconds(89700 * k);
    if (!sent.empty() && at < sent.back()) continue;  // read while a frame was held
    const auto decision = pacer.next(at);
    if (decision.action == StreamPacer::Action::drop) continue;
    pacer.sent(decision.send_at);
    sent.push_back(decision.send_at);
  }
  for (size_t i = 1; i < sent.size(); ++i)
    EXPECT_GE(sent[i] - sent[i - 1], std::chrono::milliseconds(100));
  EXPECT_GE(sent.size(), 95u);
}

}  // namespace

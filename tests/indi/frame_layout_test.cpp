// The INDI driver's frame geometry: INDI's unbinned frame to the camera's
// binned region, and the checks on what a frame read reports.
#include "frame_layout.h"

#include <gtest/gtest.h>

#include <cstring>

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

struct CheckCase {
  const char *name;
  FrameGeometry reported;
  uint64_t capacity;
  uint64_t bytes;  // 0: refused
};

// Asked for: 500 x 300 at 16 bits.
const CheckCase kCheckCases[] = {
    {"as asked", {500, 300, 16, 1}, 300000, 300000},
    {"as asked, room to spare", {500, 300, 16, 1}, 1u << 20, 300000},
    {"buffer one byte short", {500, 300, 16, 1}, 299999, 0},
    {"wider", {501, 300, 16, 1}, 1u << 30, 0},
    {"shorter", {500, 299, 16, 1}, 1u << 30, 0},
    {"8 bits", {500, 300, 8, 1}, 1u << 30, 0},
    {"12 bits", {500, 300, 12, 1}, 1u << 30, 0},
    {"three channels", {500, 300, 16, 3}, 1u << 30, 0},
    {"no channels", {500, 300, 16, 0}, 1u << 30, 0},
    {"overflowing geometry", {0xffffffffu, 0xffffffffu, 16, 1}, 1u << 30, 0},
};

TEST(FrameLayout, PassesOnlyTheFrameAskedForThatFits) {
  for (const auto &c : kCheckCases) {
    SCOPED_TRACE(c.name);
    const auto check = check_frame(c.reported, 500, 300, 16, c.capacity);
    EXPECT_EQ(check.bytes, c.bytes);
    EXPECT_EQ(check.fault.empty(), c.bytes != 0) << check.fault;
  }
}

TEST(FrameLayout, ReportsTheOverflowingGeometryItFound) {
  const auto check =
      check_frame({0xffffffffu, 0xffffffffu, 16, 1}, 0xffffffffu, 0xffffffffu, 16, kMaxFrameBytes);
  EXPECT_EQ(check.bytes, 0u);
  EXPECT_NE(check.fault.find("4294967295 x 4294967295"), std::string::npos) << check.fault;
}

TEST(FrameLayout, ReadBufferHoldsWhatTheCameraWrites) {
  EXPECT_EQ(read_buffer_bytes(1000, 600), 1000u);
  EXPECT_EQ(read_buffer_bytes(600, 1000), 1000u);
  EXPECT_EQ(read_buffer_bytes(0, 1000), std::nullopt);
  EXPECT_EQ(read_buffer_bytes(static_cast<uint32_t>(kMaxFrameBytes) + 1, 1000), std::nullopt);
  EXPECT_EQ(frame_bytes(3072, 2048, 16), 3072u * 2048u * 2u);
  EXPECT_EQ(frame_bytes(3072, 2048, 8), 3072u * 2048u);
  EXPECT_EQ(frame_bytes(3072, 2048, 12), 0u);
}

TEST(FrameLayout, SdkTextStopsAtTheBufferEnd) {
  char full[40];
  std::memset(full, 'A', sizeof full);
  EXPECT_EQ(sdk_text(full, sizeof full), std::string(40, 'A'));
  const char terminated[40] = "Standard";
  EXPECT_EQ(sdk_text(terminated, sizeof terminated), "Standard");
  EXPECT_EQ(sdk_text("", 1), "");
  const char markup[] = "Fast <1> & \"x\" 'y'\x01\xff";
  EXPECT_EQ(sdk_text(markup, sizeof markup), "Fast ?1? ? ?x? ?y???");
}

}  // namespace

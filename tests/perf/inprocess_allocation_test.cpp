// Each program makes one heap allocation per run, the frame buffer of image
// width x image height x 2 bytes, and keeps it: nothing per frame or per
// read, nothing when there is no frame buffer to make.  The demos run
// in-process on the simulated camera; the link's wrapped heap functions
// see every allocation their own code makes (inprocess_demo.h).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inprocess_demo.h"

namespace {

using morvax_inprocess::RunAllocations;

struct Case {
  const char *name;
  bool live;
  nlohmann::json scenario;               // on top of {"time_scale": 0}
  std::vector<std::size_t> allocations;  // the sizes expected, in order
  std::size_t frame_lines;               // report lines of successful frame reads
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

std::size_t count_lines(const std::string &text, const std::string &prefix) {
  std::istringstream lines(text);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

struct Outcome {
  int status = -1;
  morvax_inprocess::RunAllocations allocations;
  std::string output;
};

Outcome run_in_process(const std::string &name, bool live, nlohmann::json scenario) {
  const auto work = std::filesystem::path(MORVAX_ALLOC_WORK_DIR) / "inprocess" / name;
  std::filesystem::create_directories(work);
  scenario["time_scale"] = 0;
  std::ofstream(work / "scenario.json") << scenario.dump();
  EXPECT_EQ(setenv("MORVAX_SIM_SCENARIO", (work / "scenario.json").c_str(), 1), 0);

  Outcome outcome;
  const auto output = work / "stdout.txt";
  // 2000 polls to the bound on frames that stop: more than any case's
  // failed reads in a row.
  morvax_inprocess::set_fast_clock(std::chrono::milliseconds(5));
  {
    morvax_inprocess::StdoutTo to_file(output.c_str());
    outcome.status =
        live ? morvax_inprocess::run_live_demo() : morvax_inprocess::run_single_frame_demo();
  }
  morvax_inprocess::set_fast_clock(std::chrono::nanoseconds(0));
  outcome.allocations = morvax_inprocess::release_run_allocations();
  std::ifstream in(output);
  outcome.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return outcome;
}

const char *frame_line(bool live) {
  return live ? "C_GetMORVAXLiveFrame() ret = 0 " : "C_GetMORVAXSingleFrame() ret = 0 ";
}

class RunOwnAllocations : public testing::TestWithParam<Case> {};

TEST_P(RunOwnAllocations, AreTheFrameBufferAlone) {
  const Case &c = GetParam();
  const Outcome run = run_in_process(c.name, c.live, c.scenario);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.allocations.held, c.allocations)
      << "the frame buffer, kept to the end, and nothing else";
  EXPECT_EQ(run.allocations.c_allocations, c.allocations.size());
  EXPECT_EQ(count_lines(run.output, frame_line(c.live)), c.frame_lines) << run.output;
}

const nlohmann::json chip_64x48 = {{"chip", {{"image_width", 64}, {"image_height", 48}}}};

nlohmann::json with(nlohmann::json base, const nlohmann::json &more) {
  base.update(more);
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Demos, RunOwnAllocations,
    testing::Values(Case{"single_frame", false, chip_64x48, {64 * 48 * 2}, 1},
                    Case{"single_frame_8x4",
                         false,
                         {{"chip", {{"image_width", 8}, {"image_height", 4}}}},
                         {64},
                         1},
                    Case{"live", true, chip_64x48, {64 * 48 * 2}, 100},
                    Case{"live_first_500_reads_fail",
                         true,
                         with(chip_64x48, {{"live_failures", {{"first", 500}}}}),
                         {64 * 48 * 2},
                         100},
                    Case{"live_every_3rd_read_fails",
                         true,
                         with(chip_64x48, {{"live_failures", {{"every", 3}}}}),
                         {64 * 48 * 2},
                         100},
                    Case{"live_frames_stop_after_7",
                         true,
                         with(chip_64x48, {{"live_failures", {{"from_frame", 7}}}}),
                         {64 * 48 * 2},
                         7},
                    Case{"live_8x4_colour",
                         true,
                         {{"sensor", "color"}, {"chip", {{"image_width", 8}, {"image_height", 4}}}},
                         {64},
                         100},
                    // The size is the chip's alone, whatever the SDK's memory
                    // length says (the programs never ask it).
                    Case{"single_frame_8x4_memory_length_all_bits",
                         false,
                         {{"chip", {{"image_width", 8}, {"image_height", 4}}},
                          {"status", {{"GetMORVAXMemLength", "0xFFFFFFFF"}}}},
                         {64},
                         1},
                    Case{"live_8x4_memory_length_1",
                         true,
                         {{"chip", {{"image_width", 8}, {"image_height", 4}}},
                          {"status", {{"GetMORVAXMemLength", 1}}}},
                         {64},
                         100},
                    Case{"live_memory_length_beyond_the_chip",
                         true,
                         with(chip_64x48, {{"status", {{"GetMORVAXMemLength", "0x80000003"}}}}),
                         {64 * 48 * 2},
                         100},
                    // No frame buffer to make: nothing allocated, no frame read.
                    Case{"single_frame_zero_width",
                         false,
                         {{"chip", {{"image_width", 0}, {"image_height", 48}}}},
                         {},
                         0},
                    Case{"live_zero_height",
                         true,
                         {{"chip", {{"image_width", 64}, {"image_height", 0}}}},
                         {},
                         0},
                    Case{"live_beyond_32_bits",
                         true,
                         {{"chip", {{"image_width", 65536}, {"image_height", 65536}}}},
                         {},
                         0},
                    Case{"no_camera", true, {{"camera_count", 0}}, {}, 0},
                    Case{"open_fails", false, {{"open_returns_null", true}}, {}, 0}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Every allocation of a run, the C++ runtime's included, counted over runs
// that differ only in the frames delivered and the reads made: the counts
// must not move.  (The SDK's own allocations may depend on the chip's size,
// so the size is the same throughout.)  Each scenario has the same keys, so
// that the simulator's reading of it costs the same.
TEST(RunAllocations, DoNotGrowWithFramesOrReads) {
  struct Variant {
    const char *name;
    std::uint32_t from_frame, first_failed;
    std::size_t frames;
  };
  const Variant variants[] = {
      {"live_100_frames", 1000, 0, 100},
      {"live_1_frame", 1, 0, 1},
      {"live_30_frames", 30, 0, 30},
      {"live_100_frames_600_reads", 1000, 500, 100},
      {"live_100_frames_1100_reads", 1000, 1000, 100},
  };
  std::size_t expected = 0;
  for (const auto &v : variants) {
    SCOPED_TRACE(v.name);
    const Outcome run = run_in_process(
        std::string("counts_") + v.name, true,
        {{"chip", {{"image_width", 64}, {"image_height", 48}}},
         {"live_failures", {{"from_frame", v.from_frame}, {"first", v.first_failed}}}});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(count_lines(run.output, frame_line(true)), v.frames) << run.output;
    EXPECT_EQ(run.allocations.c_allocations, 1u);
    if (&v == variants) expected = run.allocations.cxx_allocations;
    EXPECT_EQ(run.allocations.cxx_allocations, expected);
  }
}

}  // namespace

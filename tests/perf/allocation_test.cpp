// A whole live_demo process, C and C++ runtimes and SDK included, makes as
// many heap allocations however many live reads it takes to get its 100
// frames: nothing per read.  Each run is a process of its own on the
// simulated camera with the allocation counter preloaded.  (The demos' own
// allocations, per frame and per frame size, are checked in-process by
// inprocess_allocation_test.cpp.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <string>

#include "measured_run.h"

namespace {

using morvax_measure::MeasuredRun;

struct Setting {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t failed_reads;  // live reads that deliver no frame, first of all
};

std::string name_of(const Setting &s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + "_" +
         std::to_string(s.failed_reads) + "_failed";
}

MeasuredRun run_demo(const char *program, const Setting &s) {
  const auto work = std::filesystem::path(MORVAX_ALLOC_WORK_DIR) /
                    (std::filesystem::path(program).filename().string() + "_" + name_of(s));
  std::filesystem::create_directories(work);
  // Every scenario has the same keys, so the simulator's reading of it
  // costs the same allocations whatever the values.
  const nlohmann::json scenario = {
      {"time_scale", 0},
      {"chip", {{"image_width", s.width}, {"image_height", s.height}}},
      {"live_failures", {{"first", s.failed_reads}}},
  };
  const auto path = work / "scenario.json";
  std::ofstream(path) << scenario.dump();
  MeasuredRun run = morvax_measure::run_measured(
      program, {{{"MORVAX_SIM_SCENARIO", path.string()}}, MORVAX_ALLOC_COUNTER, work});
  EXPECT_TRUE(run.exited && run.exit_status == 0)
      << program << " " << name_of(s) << ": exit " << run.exit_status << ", signal " << run.signal
      << "\n"
      << run.standard_error;
  EXPECT_EQ(run.standard_error, "");
  return run;
}

std::size_t count_lines(const std::string &text, const std::string &prefix) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(ProcessAllocations, LiveDemoAllocatesTheSameWhateverTheReads) {
  // Per chip size: the SDK's own allocations may depend on it.
  const Setting groups[][3] = {
      {{64, 48, 0}, {64, 48, 100}, {64, 48, 1000}},
      {{640, 480, 0}, {640, 480, 10}, {640, 480, 1000}},
  };
  for (const auto &group : groups) {
    const MeasuredRun first = run_demo(MORVAX_LIVE_DEMO, group[0]);
    for (const auto &s : group) {
      SCOPED_TRACE(name_of(s));
      const MeasuredRun run = &s == group ? first : run_demo(MORVAX_LIVE_DEMO, s);
      // The run did read its frames: 100 frame lines.
      EXPECT_EQ(count_lines(run.standard_output, "C_GetMORVAXLiveFrame() ret = 0 "), 100u);
      EXPECT_EQ(run.counts.at("allocations"), first.counts.at("allocations"));
      EXPECT_EQ(run.counts.at("frees"), first.counts.at("frees"));
      // The frame buffer is one block, of 2 bytes per pixel.
      EXPECT_GE(run.counts.at("largest"), std::uint64_t{s.width} * s.height * 2);
    }
  }
}

}  // namespace

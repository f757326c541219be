// Both programs on the simulated camera as it starts with no scenario: one
// healthy camera in real time, as the demo command runs them. The values
// (identifier, chip) are the simulator's own, so lines are compared by the
// call they name and their status; the scenario tables check exact text.
#include <gtest/gtest.h>

#include <sstream>

#include "demo_harness.h"

namespace demo_tests {
namespace {

Lines split_lines(const std::string &text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

std::string call_name(const std::string &line) {
  return line.substr(0, line.find("() ") + 2);
}

// Each line names the same call as the base scenario's line, and a call
// that succeeds there succeeds here.
void expect_like(const std::string &output, const Lines &reference) {
  const Lines lines = split_lines(output);
  ASSERT_EQ(lines.size(), reference.size()) << output;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(call_name(lines[i]), call_name(reference[i])) << "line " << i + 1;
    if (reference[i].find(" ret = 0") != std::string::npos)
      EXPECT_NE(lines[i].find(" ret = 0"), std::string::npos)
          << "line " << i + 1 << ": " << lines[i];
    if (reference[i].find(" count = ") != std::string::npos)
      EXPECT_TRUE(lines[i].ends_with(reference[i].substr(reference[i].find(" count = "))))
          << "line " << i + 1 << ": " << lines[i];
  }
}

// Runs `program` with no scenario: it must end normally with nothing on
// standard error and write lines like `reference`.
void expect_runs_like(const char *program, const Lines &reference) {
  morvax_test::ProcessRequest request;
  request.program = program;
  request.unset_env = {"MORVAX_SIM_SCENARIO"};
  const morvax_test::ProcessResult run = morvax_test::run_process(request);
  EXPECT_EQ(run.term_signal, 0);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  expect_like(run.out, reference);
}

TEST(DefaultCamera, SingleFrameDemoWrites22Lines) {
  expect_runs_like(SINGLE_FRAME_DEMO_PATH, single_frame_lines());
}

TEST(DefaultCamera, LiveDemoWrites100FrameLines) {
  expect_runs_like(LIVE_DEMO_PATH, live_lines());
}

}  // namespace
}  // namespace demo_tests

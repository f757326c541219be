// One row of a demo table: a scenario and everything the run must show.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "demo_harness.h"

namespace demo_tests {

struct DemoCase {
  std::string name;
  std::string scenario_patch;            // JSON merge patch onto base_scenario()
  Lines expected;                        // standard output, line by line
  std::optional<ExpectedCalls> calls;    // journal checks; none: no journal kept
  std::chrono::seconds lasts_at_least{0};
  std::uint64_t address_space_limit = 0;  // to make the frame buffer's allocation fail
};

inline std::ostream &operator<<(std::ostream &out, const DemoCase &c) { return out << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<DemoCase> &info) {
  return info.param.name;
}

// Sanitizers reserve more address space than any useful cap allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

// Runs the case's program and checks output, error output, exit status,
// duration and journal.
inline void run_case(const std::string &program, const DemoCase &c) {
  if (c.address_space_limit != 0 && sanitized_build)
    GTEST_SKIP() << "address-space cap does not work under a sanitizer";
  nlohmann::json scenario = base_scenario();
  scenario.merge_patch(nlohmann::json::parse(c.scenario_patch));
  RunSettings settings;
  settings.keep_journal = c.calls.has_value();
  settings.address_space_limit = c.address_space_limit;
  const DemoRun run = run_demo(program, scenario, settings);

  EXPECT_TRUE(run.program.exited) << "ended by signal " << run.program.signal;
  EXPECT_EQ(run.program.exit_status, 0);
  EXPECT_EQ(run.program.standard_error, "");
  EXPECT_EQ(run.program.standard_output, joined(c.expected));
  EXPECT_GE(run.elapsed, c.lasts_at_least);
  if (c.calls) expect_calls(run.journal, *c.calls);
}

}  // namespace demo_tests

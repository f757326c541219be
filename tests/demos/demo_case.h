// One row of a demo table: a scenario and everything the run must show.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "demo_harness.h"

namespace demo_tests {

struct DemoCase {
  std::string name;
  std::string scenario_patch;          // JSON merge patch onto base_scenario()
  Lines expected;                      // standard output, line by line
  std::optional<ExpectedCalls> calls;  // journal checks; none: no journal kept
  std::chrono::seconds lasts_at_least{0};
  std::uint64_t address_space_limit = 0;  // to make the frame buffer's allocation fail
  // live_demo's bound on frames that stop arriving, when the row runs its
  // body with a bound of its own (live_demo_with_bound); none: the program.
  std::optional<std::chrono::seconds> no_frame_bound;
};

inline std::ostream &operator<<(std::ostream &out, const DemoCase &c) {
  return out << c.name;
}

inline std::string case_name(const ::testing::TestParamInfo<DemoCase> &info) {
  return info.param.name;
}

// Sanitizers reserve more address space than any useful cap allows; their
// allocator is capped through its own options instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
      __has_feature(memory_sanitizer)
inline constexpr bool sanitized_build = true;
#  else
inline constexpr bool sanitized_build = false;
#  endif
#else
inline constexpr bool sanitized_build = false;
#endif

// Runs the case's program and checks output, error output, exit status,
// duration and journal.
inline void run_case(const std::string &program, const DemoCase &c) {
  if (c.address_space_limit != 0 && !sanitized_build &&
      !morvax_test::address_space_limit_enforced())
    GTEST_SKIP() << "the address-space cap is not enforced here";
  nlohmann::json scenario = base_scenario();
  scenario.merge_patch(nlohmann::json::parse(c.scenario_patch));
  RunSettings settings;
  settings.keep_journal = c.calls.has_value();
  if (c.no_frame_bound) settings.args = {std::to_string(c.no_frame_bound->count())};
  if (!sanitized_build) {
    settings.address_space_limit = c.address_space_limit;
  } else if (c.address_space_limit != 0) {
    const std::string cap = "allocator_may_return_null=1:max_allocation_size_mb=" +
                            std::to_string(c.address_space_limit >> 20);
    for (const char *variable : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char *inherited = std::getenv(variable);
      settings.environment.emplace_back(variable, inherited != nullptr && *inherited != 0
                                                      ? std::string(inherited) + ":" + cap
                                                      : cap);
    }
  }
  const DemoRun run = run_demo(program, scenario, settings);

  EXPECT_EQ(run.program.term_signal, 0);
  EXPECT_EQ(run.program.exit_code, 0);
  std::string error_output = run.program.err;
  if (sanitized_build && c.address_space_limit != 0) {
    // The sanitizer's allocator announces the refused allocation itself.
    static const std::regex refusal(
        "==[0-9]+==WARNING: [A-Za-z]+Sanitizer failed to allocate "
        "0x[0-9a-f]+ bytes\n");
    error_output = std::regex_replace(error_output, refusal, "");
  }
  EXPECT_EQ(error_output, "");
  EXPECT_EQ(run.program.out, joined(c.expected));
  EXPECT_GE(run.program.wall, c.lasts_at_least);
  if (c.calls) expect_calls(run.journal, *c.calls);
}

}  // namespace demo_tests

// Runs a built program as a child process and captures what it wrote.
// One implementation per platform family: run_program_posix.cpp,
// run_program_windows.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace demo_tests {

struct ProgramRun {
  std::string standard_output;
  std::string standard_error;
  bool exited = false;   // ended by returning or exiting, not by a signal
  int exit_status = -1;  // valid when exited
  int signal = 0;        // the terminating signal otherwise
};

struct ProgramOptions {
  // Variables set in the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // Variables of this process's environment the child does not get.
  std::vector<std::string> removed_environment;
  // Cap on the child's address space in bytes (0: none), to make a large
  // allocation fail.
  std::uint64_t address_space_limit = 0;
};

// Runs `program` with no arguments and standard input empty, and waits for it.
ProgramRun run_program(const std::string &program, const ProgramOptions &options);

// Whether the address-space cap makes a large allocation fail here (not
// under wine, which accepts a job's memory limit without enforcing it).
bool address_space_limit_enforced();

}  // namespace demo_tests

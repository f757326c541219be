// Runs a program through the process runner and measures it: its exit, its peak
// resident memory, and, through the preloaded allocation counter
// (alloc_counter.c), its heap allocations.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace morvax_measure {

struct MeasuredRun {
  bool exited = false;  // ended by exit, not by a signal
  int exit_status = -1;
  int signal = 0;
  long peak_rss_kib = 0;  // the child's maximum resident set
  std::string standard_output;
  std::string standard_error;
  // From the allocation counter: allocations, frees, bytes, largest.
  std::map<std::string, unsigned long> counts;
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // set on top of ours
  std::string counter_library;                                   // preloaded when not empty
  std::filesystem::path work;  // folder for the run's files (created)
};

// Throws std::runtime_error when the program cannot be run or measured.
MeasuredRun run_measured(const std::string &program, const RunOptions &options);

}  // namespace morvax_measure

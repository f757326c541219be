// The two demo programs run as functions inside a driver process (tests,
// the fuzzer, the live-loop benchmark): the bodies their mains call
// (demo_programs.h).  The link wraps the heap functions for the objects
// linked into the driver (see CMakeLists.txt), so that a run's allocations
// are seen.  A program keeps its frame buffer until the process ends; a
// driver that runs it many times frees it after each run.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace morvax_inprocess {

// One run of the program, as its main would make it; returns its exit status.
int run_single_frame_demo();
int run_live_demo();

struct RunAllocations {
  // malloc-family calls made by code linked into the driver (the demos'
  // code, not the SDK or the C and C++ runtimes), and the sizes of the
  // blocks among them that the run did not free.
  std::size_t c_allocations = 0;
  std::vector<std::size_t> held;
  // operator new calls through code linked into the driver: the demos'
  // own, and those the C++ runtime makes through templates the driver
  // holds a copy of (so on behalf of the SDK too).
  std::size_t cxx_allocations = 0;
};

// What the last run allocated; frees the malloc-family blocks it still held.
RunAllocations release_run_allocations();

// With a step, the clock live_demo measures its bound on frames that stop
// arriving (10 s) with runs `step` ahead at each reading, so that the bound
// is reached within 10 s / step polls.  A zero step (the default) leaves the
// real clock.
void set_fast_clock(std::chrono::nanoseconds step);

// Sends this process's standard output to `path` (created or truncated)
// while it lives: the report lines of in-process runs.
class StdoutTo {
 public:
  explicit StdoutTo(const char *path);
  ~StdoutTo();
  StdoutTo(const StdoutTo &) = delete;
  StdoutTo &operator=(const StdoutTo &) = delete;

 private:
  int saved_;
};

}  // namespace morvax_inprocess

// The two demo programs run as functions inside a driver process (tests,
// the fuzzer, the live-loop benchmark): their own source files, compiled
// with `main` renamed.  The link wraps the heap functions for the driver's
// and the demo code's objects (see CMakeLists.txt), so that a run's own
// allocations are seen: what the programs' code allocates, not the SDK or
// the C and C++ runtimes.  A program keeps its frame buffer until the
// process ends; a driver that runs it many times frees it after each run.
#pragma once

#include <cstddef>
#include <vector>

namespace morvax_inprocess {

// One run of the program, as its main would make it; returns its exit status.
int run_single_frame_demo();
int run_live_demo();

struct RunAllocations {
    std::size_t allocations = 0;     // heap allocations the program's code made
    std::vector<std::size_t> sizes;  // their sizes, in order (the first 64)
    std::size_t still_held = 0;      // blocks not freed by the run itself
};

// What the last run allocated; frees the blocks it still held.
RunAllocations release_run_allocations();

}  // namespace morvax_inprocess

namespace morvax_inprocess {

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

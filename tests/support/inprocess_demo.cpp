/*
 * Runs the demo programs inside the calling process and reports the heap allocations they make and
 * the C blocks they leave unfreed. The __wrap_ functions stand in for the allocator, following the
 * linker's --wrap naming, and pass each request on to __real_. While in_run is set they also
 * update the counters and the block table. run() clears the earlier figures, sets in_run around
 * the program and leaves the new figures for release_run_allocations(), which must be called
 * before the next run or they are lost. This state is plain globals without locks, so a run must
 * stay on one thread.
 */
#include "inprocess_demo.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "demo_programs.h"

namespace {

struct Block {
  void *address;
  std::size_t size;
};

// Fixed storage: the wrappers below must not allocate themselves.
constexpr std::size_t max_blocks = 64;
Block blocks[max_blocks];
std::size_t block_count = 0;  // blocks still held
bool lost_track = false;      // more than max_blocks held at once
std::size_t c_allocations = 0;
std::size_t cxx_allocations = 0;
bool in_run = false;
std::int64_t clock_step_ns = 0;
std::int64_t clock_skew_ns = 0;

// Failed allocations have a null address and are not counted.
void note(void *address, std::size_t size) {
  if (!in_run || !address) return;
  ++c_allocations;
  if (block_count < max_blocks)
    blocks[block_count++] = {address, size};
  else
    lost_track = true;
}

void forget(void *address) {
  if (!in_run || !address) return;
  for (std::size_t i = 0; i < block_count; ++i)
    if (blocks[i].address == address) {
      // The last entry fills the gap, so the first block_count entries stay valid but in no fixed
      // order.
      blocks[i] = blocks[--block_count];
      return;
    }
}

}  // namespace

extern "C" {
void *__real_malloc(std::size_t);
void *__real_calloc(std::size_t, std::size_t);
void *__real_realloc(void *, std::size_t);
void __real_free(void *);
void *__real__Znwm(std::size_t);
void *__real__Znam(std::size_t);
void *__real__ZnwmRKSt9nothrow_t(std::size_t, const std::nothrow_t &);
void *__real__ZnamRKSt9nothrow_t(std::size_t, const std::nothrow_t &);

void *__wrap_malloc(std::size_t size) {
  void *p = __real_malloc(size);
  note(p, size);
  return p;
}
void *__wrap_calloc(std::size_t n, std::size_t size) {
  void *p = __real_calloc(n, size);
  // The product cannot have wrapped for a recorded block: calloc returns null on overflow, and
  // note skips null.
  note(p, n * size);
  return p;
}
void *__wrap_realloc(void *old, std::size_t size) {
  void *p = __real_realloc(old, size);
  if (p) {
    // Only after success: when realloc fails, the old block is still held and must stay in the
    // table.
    forget(old);
    note(p, size);
  }
  return p;
}
void __wrap_free(void *p) {
  forget(p);
  __real_free(p);
}
// operator new is only counted: the C++ runtime may free such a block
// itself, past these wrappers.
void *__wrap__Znwm(std::size_t size) {
  cxx_allocations += in_run;
  return __real__Znwm(size);
}
void *__wrap__Znam(std::size_t size) {
  cxx_allocations += in_run;
  return __real__Znam(size);
}
void *__wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t &tag) {
  cxx_allocations += in_run;
  return __real__ZnwmRKSt9nothrow_t(size, tag);
}
void *__wrap__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t &tag) {
  cxx_allocations += in_run;
  return __real__ZnamRKSt9nothrow_t(size, tag);
}
}  // extern "C"

namespace morvax_inprocess {

namespace {

// The clock live_demo's bound is measured on: see set_fast_clock.
std::chrono::steady_clock::time_point stepping_clock() {
  // Every reading adds one more step: with a step of 1 s, the third is 3 s ahead of real time.
  clock_skew_ns += clock_step_ns;
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(clock_skew_ns);
}

template <typename Program>
int run(Program program) {
  release_run_allocations();
  in_run = true;
  const int status = program();
  in_run = false;
  // The next run starts level with real time again, while the step stays set.
  clock_skew_ns = 0;
  return status;
}

}  // namespace

int run_single_frame_demo() {
  return run([] { return morvax_demo::run_single_frame_demo(); });
}
int run_live_demo() {
  morvax_demo::LiveDemoTiming timing;
  timing.now = stepping_clock;
  return run([&] { return morvax_demo::run_live_demo(timing); });
}

RunAllocations release_run_allocations() {
  RunAllocations result;
  result.c_allocations = c_allocations;
  result.cxx_allocations = cxx_allocations;
  for (std::size_t i = 0; i < block_count; ++i) {
    result.held.push_back(blocks[i].size);
    __real_free(blocks[i].address);
  }
  if (lost_track) result.held.push_back(0);  // shows as a block the test did not expect
  block_count = 0;
  lost_track = false;
  c_allocations = 0;
  cxx_allocations = 0;
  return result;
}

void set_fast_clock(std::chrono::nanoseconds step) {
  clock_step_ns = step.count();
}

StdoutTo::StdoutTo(const char *path) {
  // Text buffered so far must still go to the old output.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved_ < 0 || fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
    throw std::runtime_error(std::string("cannot send standard output to ") + path);
  // Standard output now refers to the file itself, so this descriptor is no longer needed.
  close(fd);
}

StdoutTo::~StdoutTo() {
  // Sends what was printed meanwhile to the file before the old output returns.
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
}

}  // namespace morvax_inprocess

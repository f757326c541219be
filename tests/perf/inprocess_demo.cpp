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
#include <type_traits>

// The programs' mains, renamed at compile time (see CMakeLists.txt).
int single_frame_demo_main();
int live_demo_main();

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
  note(p, n * size);
  return p;
}
void *__wrap_realloc(void *old, std::size_t size) {
  void *p = __real_realloc(old, size);
  if (p) {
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

// The steady clock as the code linked into the driver reads it (the link
// wraps std::chrono::steady_clock::now for those objects alone; the SDK
// keeps the real one): see set_fast_clock.
// A time point is returned as its count of nanoseconds, in the same
// register: the C names are declared with that integer.
extern "C" {
std::int64_t __real__ZNSt6chrono3_V212steady_clock3nowEv() noexcept;
std::int64_t __wrap__ZNSt6chrono3_V212steady_clock3nowEv() noexcept {
  static_assert(sizeof(std::chrono::steady_clock::time_point) == sizeof(std::int64_t));
  static_assert(std::is_same_v<std::chrono::steady_clock::duration, std::chrono::nanoseconds>);
  const std::int64_t now = __real__ZNSt6chrono3_V212steady_clock3nowEv();
  if (in_run) clock_skew_ns += clock_step_ns;
  return now + clock_skew_ns;
}
}  // extern "C"

namespace morvax_inprocess {

namespace {
int run(int (*program_main)()) {
  release_run_allocations();
  in_run = true;
  const int status = program_main();
  in_run = false;
  clock_skew_ns = 0;  // the driver's own readings, before and after, stay true
  return status;
}
}  // namespace

int run_single_frame_demo() {
  return run(single_frame_demo_main);
}
int run_live_demo() {
  return run(live_demo_main);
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
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved_ < 0 || fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
    throw std::runtime_error(std::string("cannot send standard output to ") + path);
  close(fd);
}

StdoutTo::~StdoutTo() {
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
}

}  // namespace morvax_inprocess

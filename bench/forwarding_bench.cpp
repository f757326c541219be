// The cost of a call through morvax_wrapper against a direct call of the
// same SDK operation, on an SDK whose operations do nothing (null_sdk.c).
// Both paths are called through volatile function pointers, so neither can
// be inlined or hoisted out of the loop: each iteration is one real call,
// and the wrapper's adds only its own forwarding step.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_report.h"
#include "morvax.h"
#include "morvax_wrapper.h"

namespace {

std::uint32_t (*volatile scan_direct)() = ScanMORVAX;
std::uint32_t (*volatile scan_wrapped)() = C_ScanMORVAX;
std::uint32_t (*volatile set_param_direct)(MORVAX_HANDLE, std::uint32_t, double) = SetMORVAXParam;
std::uint32_t (*volatile set_gain_wrapped)(MORVAX_HANDLE, double) = C_SetMORVAXParam_Gain;
using FrameRead = std::uint32_t (*)(MORVAX_HANDLE, std::uint32_t *, std::uint32_t *,
                                    std::uint32_t *, std::uint32_t *, std::uint8_t *);
volatile FrameRead frame_direct = GetMORVAXLiveFrame;
volatile FrameRead frame_wrapped = C_GetMORVAXLiveFrame;

MORVAX_HANDLE const camera = reinterpret_cast<MORVAX_HANDLE>(0x5a5a0001);

void scan_direct_call(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(scan_direct());
}
void scan_wrapper_call(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(scan_wrapped());
}
void gain_direct_call(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(set_param_direct(camera, MORVAX_CONTROL_GAIN, 50.0));
}
void gain_wrapper_call(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(set_gain_wrapped(camera, 50.0));
}
void frame_direct_call(benchmark::State &state) {
  std::uint32_t w = 0, h = 0, bpp = 0, channels = 0;
  std::uint8_t data[16];
  for (auto _ : state)
    benchmark::DoNotOptimize(frame_direct(camera, &w, &h, &bpp, &channels, data));
}
void frame_wrapper_call(benchmark::State &state) {
  std::uint32_t w = 0, h = 0, bpp = 0, channels = 0;
  std::uint8_t data[16];
  for (auto _ : state)
    benchmark::DoNotOptimize(frame_wrapped(camera, &w, &h, &bpp, &channels, data));
}

#if defined(__x86_64__)
// 1000 dependent additions: 1000 cycles per iteration at the clock the
// calls above run at.
void cycle_reference(benchmark::State &state) {
  std::uint64_t x = 0;
  for (auto _ : state) {
    asm volatile(".rept 1000\n\taddq $1, %0\n\t.endr" : "+r"(x));
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(cycle_reference);
#endif

BENCHMARK(scan_direct_call);
BENCHMARK(scan_wrapper_call);
BENCHMARK(gain_direct_call);
BENCHMARK(gain_wrapper_call);
BENCHMARK(frame_direct_call);
BENCHMARK(frame_wrapper_call);

// The loaded SDK must be the do-nothing one, and the only `libmorvax.so`
// in the process, so that the wrapper binds to it too.
bool null_sdk_loaded() {
  int copies = 0;
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *data) {
        const char *slash = std::strrchr(info->dlpi_name, '/');
        if (std::strcmp(slash ? slash + 1 : info->dlpi_name, "libmorvax.so") == 0)
          ++*static_cast<int *>(data);
        return 0;
      },
      &copies);
  if (copies != 1) {
    std::fprintf(stderr, "forwarding_bench: %d SDK libraries loaded, expected 1\n", copies);
    return false;
  }
  if (!dlsym(RTLD_DEFAULT, "morvax_null_sdk")) {
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&ScanMORVAX), &info);
    std::fprintf(stderr, "forwarding_bench: the SDK loaded is %s, not the do-nothing one\n",
                 info.dli_fname ? info.dli_fname : "unknown");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (!null_sdk_loaded()) return 1;
  morvax_bench::Table table;
  table.id = "forwarding";
  table.title = "Forwarding cost: a call through morvax_wrapper against a direct SDK call";
  table.baseline_heading = "direct";
  table.measured_heading = "wrapper";
  table.rows = {
      {"no-argument pass-through (C_ScanMORVAX)", "scan_direct_call", "scan_wrapper_call"},
      {"parameter setter (C_SetMORVAXParam_Gain)", "gain_direct_call", "gain_wrapper_call"},
      {"6-argument frame read (C_GetMORVAXLiveFrame)", "frame_direct_call", "frame_wrapper_call"},
  };
#if defined(__x86_64__)
  table.cycle_reference = "cycle_reference";
  table.cycles_per_iteration = 1000;
#endif
  return morvax_bench::run(argc, argv, {table});
}

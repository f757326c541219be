// Frame generation of the simulated camera against a plain memset of the
// same bytes. The goal is a full-size frame in at most twice memset's time;
// the ratio is printed after the benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include <sys/mman.h>
#include <string>
#include <vector>

#include "frame.h"
#include "model.h"

namespace {

using namespace morvax_sim;

struct Case {
  const char *name;
  SensorKind kind;
  std::uint32_t bits;
  bool debayer;
};

const Case cases[] = {
    {"mono16", SensorKind::mono, 16, false},
    {"mono8", SensorKind::mono, 8, false},
    {"color16_debayered", SensorKind::color, 16, true},
};

struct FullFrame {
  SensorProfile profile;
  CameraSettings settings;
};

FullFrame full_frame_setup(const Case &c) {
  Scenario scenario;
  scenario.sensor = c.kind;
  FullFrame f{make_profile(scenario), {}};
  f.settings = initial_settings(f.profile);
  f.settings.bits = c.bits;
  f.settings.debayer = c.debayer;
  f.settings.exposure_us = 50000;
  f.settings.gain = 50;
  f.settings.offset = 50;
  return f;
}

FrameSettings full_frame(const Case &c) {
  const FullFrame f = full_frame_setup(c);
  return frame_settings(f.profile, f.settings, 1);
}

// The camera's live frame interval for the case at `traffic`, in ms: the
// formula the camera waits by (timing_model.h).
double camera_interval_ms(const Case &c, double traffic) {
  FullFrame f = full_frame_setup(c);
  f.settings.traffic = traffic;
  return static_cast<double>(timing::live_interval_us(frame_setup(f.profile, f.settings))) / 1e3;
}

std::map<std::string, double> seconds_per_frame;
std::map<std::string, double> cpu_seconds_per_frame;  // every thread of the process

// One frame after another at fixed settings: the live path.
void BM_Frame(benchmark::State &state, Case c) {
  const FrameSettings s = full_frame(c);
  std::vector<std::uint8_t> out(s.bytes());
  FrameRenderer renderer;
  renderer.render(s, 1, out.data());  // the pool, made once per setting
  std::uint32_t frame = 2;
  for (auto _ : state) {
    renderer.render(s, frame++, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(s.bytes()));
}

// memset of the same bytes into the same kind of buffer.
void BM_Memset(benchmark::State &state, Case c) {
  const FrameSettings s = full_frame(c);
  std::vector<std::uint8_t> out(s.bytes());
  int value = 0;
  for (auto _ : state) {
    std::memset(out.data(), ++value & 0xFF, out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(s.bytes()));
}

// The first frame after a change of settings: the pool is rendered.
void BM_FirstFrameAfterChange(benchmark::State &state, Case c) {
  FrameSettings s = full_frame(c);
  std::vector<std::uint8_t> out(s.bytes());
  FrameRenderer renderer;
  for (auto _ : state) {
    s.gain = s.gain == 50 ? 51 : 50;
    renderer.render(s, 1, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

// Fresh pages from the system, as a program's first allocation of a frame
// buffer gets them (malloc would hand back pages a previous run touched).
class FreshBuffer {
 public:
  explicit FreshBuffer(std::size_t bytes) : bytes_(bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t *>(p);
  }
  ~FreshBuffer() { munmap(data_, bytes_); }
  FreshBuffer(const FreshBuffer &) = delete;
  FreshBuffer &operator=(const FreshBuffer &) = delete;
  std::uint8_t *get() const { return data_; }

 private:
  std::size_t bytes_;
  std::uint8_t *data_;
};

// The first frame of a camera as a program gets it: a renderer that has
// prepared nothing, into a fresh buffer (allocated per run, as
// single_frame_demo allocates it). The first touch of the buffer's pages is
// the caller's cost: done before the timed part, and timed apart below.
void BM_FirstFrameFreshBuffer(benchmark::State &state, Case c) {
  const FrameSettings s = full_frame(c);
  for (auto _ : state) {
    state.PauseTiming();
    FreshBuffer out(s.bytes());
    std::memset(out.get(), 0, s.bytes());
    FrameRenderer renderer;
    state.ResumeTiming();
    renderer.render(s, 1, out.get());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
}

// The caller's first touch of such a fresh buffer, for comparison.
void BM_FirstTouch(benchmark::State &state, Case c) {
  const FrameSettings s = full_frame(c);
  for (auto _ : state) {
    FreshBuffer out(s.bytes());
    std::memset(out.get(), 1, s.bytes());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
}

// Collects the time per iteration of each benchmark for the ratio: the best
// repetition, as for every table of BENCHMARKS.md (frame and memset are
// measured alike, interleaved when the run interleaves).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      const double seconds =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string name = run.run_name.function_name;
      const auto it = seconds_per_frame.find(name);
      if (it == seconds_per_frame.end() || seconds < it->second) seconds_per_frame[name] = seconds;
      const double cpu = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const auto c = cpu_seconds_per_frame.find(name);
      if (c == cpu_seconds_per_frame.end() || cpu < c->second) cpu_seconds_per_frame[name] = cpu;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  for (const Case &c : cases) {
    benchmark::RegisterBenchmark((std::string("Frame/") + c.name).c_str(), BM_Frame, c)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark((std::string("Memset/") + c.name).c_str(), BM_Memset, c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("FirstFrameAfterChange/") + c.name).c_str(),
                                 BM_FirstFrameAfterChange, c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("FirstFrameFreshBuffer/") + c.name).c_str(),
                                 BM_FirstFrameFreshBuffer, c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("FirstTouch/") + c.name).c_str(), BM_FirstTouch, c)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n<!-- bench:frame_production begin -->\n");
  std::printf("    renderer threads: %u (the cores this process may use, at most 4)\n",
              FrameRenderer::default_threads());
  std::printf(
      "    frame generation / memset of the same bytes, best runs (goal: at most 2.00x);\n"
      "    CPU: every thread's, per frame; camera: its live frame interval from the timing "
      "model\n");
  std::printf("      %-18s %-24s %9s %9s %6s %9s %18s\n", "case", "frame", "frame", "memset",
              "ratio", "CPU", "camera (traffic 30/0)");
  for (const Case &c : cases) {
    const std::string frame_name = std::string("Frame/") + c.name;
    const auto frame = seconds_per_frame.find(frame_name);
    const auto memset = seconds_per_frame.find(std::string("Memset/") + c.name);
    if (frame == seconds_per_frame.end() || memset == seconds_per_frame.end() ||
        memset->second <= 0)
      continue;
    const FrameSettings s = full_frame(c);
    const std::string shape = std::to_string(s.width) + " x " + std::to_string(s.height) + " x " +
                              std::to_string(s.channels) + ", " + std::to_string(s.bits) + "-bit";
    std::printf("      %-18s %-24s %6.3f ms %6.3f ms %5.2fx %6.3f ms %8.3f / %.3f ms\n", c.name,
                shape.c_str(), frame->second * 1e3, memset->second * 1e3,
                frame->second / memset->second, cpu_seconds_per_frame[frame_name] * 1e3,
                camera_interval_ms(c, 30), camera_interval_ms(c, 0));
  }
  std::printf("<!-- bench:frame_production end -->\n");
  return 0;
}

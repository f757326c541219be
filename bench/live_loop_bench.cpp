// live_demo's frame loop on the simulated camera at time scale 0 (no
// waiting), against the SDK's own cost of producing the frame:
//   - per frame, with live capture running: the loop's body as live_demo
//     has it (the read through the wrapper, then its report line) against
//     the same read made directly;
//   - per run: live_demo's whole run in-process against the same SDK calls
//     made directly, with no wrapper and no report lines, into a frame
//     buffer allocated per run as the program's is.
// The difference is the program's own share: its report lines (standard
// output goes to /dev/null, the cheapest sink there is) and the wrapper's
// jumps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_report.h"
#include "inprocess_demo.h"
#include "morvax.h"
#include "morvax_wrapper.h"
#include "report.h"

namespace {

constexpr int frames_per_run = 100;

// Points the simulator at a scenario: time scale 0 and the given chip
// (0 x 0: the sensor profile's full size).
void use_scenario(std::uint32_t width, std::uint32_t height) {
  const auto path =
      std::filesystem::temp_directory_path() /
      ("morvax_live_loop_" + std::to_string(width) + "x" + std::to_string(height) + ".json");
  std::string text = R"({"time_scale": 0)";
  if (width != 0)
    text += R"(, "chip": {"image_width": )" + std::to_string(width) + R"(, "image_height": )" +
            std::to_string(height) + "}";
  text += "}";
  std::ofstream(path) << text;
  setenv("MORVAX_SIM_SCENARIO", path.c_str(), 1);
}

void demo_run(benchmark::State &state) {
  use_scenario(static_cast<std::uint32_t>(state.range(0)),
               static_cast<std::uint32_t>(state.range(1)));
  morvax_inprocess::StdoutTo quiet("/dev/null");
  for (auto _ : state) {
    if (morvax_inprocess::run_live_demo() != 0) {
      state.SkipWithError("live_demo failed");
      break;
    }
    morvax_inprocess::release_run_allocations();
  }
}

// live_demo's configuration of an open camera, in its order, made directly
// on the SDK, ending with live capture started. Gives the chip's image size.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

ImageSize configure_live_directly(MORVAX_HANDLE h) {
  std::uint32_t modes = 0;
  GetMORVAXNumberOfReadModes(h, &modes);
  char name[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
  GetMORVAXReadModeName(h, 0, name);
  SetMORVAXReadMode(h, 0);
  SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE);
  InitMORVAX(h);
  SetMORVAXDebayerOnOff(h, 0);
  SetMORVAXParam(h, MORVAX_CONTROL_BITS, 16.0);
  double cw = 0, ch = 0, pw = 0, ph = 0;
  ImageSize size;
  std::uint32_t bpp = 0;
  GetMORVAXChipInfo(h, &cw, &ch, &size.width, &size.height, &pw, &ph, &bpp);
  SetMORVAXBinMode(h, 1, 1);
  SetMORVAXResolution(h, 0, 0, size.width, size.height);
  SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 50000.0);
  SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 50.0);
  SetMORVAXParam(h, MORVAX_CONTROL_OFFSET, 50.0);
  SetMORVAXParam(h, MORVAX_CONTROL_TRAFFIC, 0.0);
  BeginMORVAXLive(h);
  return size;
}

// The SDK calls of live_demo's run, in its order, made directly.
void sdk_run(benchmark::State &state) {
  use_scenario(static_cast<std::uint32_t>(state.range(0)),
               static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    InitMORVAXResource();
    if (ScanMORVAX() == 0) {
      state.SkipWithError("no camera");
      break;
    }
    char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
    GetMORVAXId(0, id);
    MORVAX_HANDLE h = OpenMORVAX(id);
    const ImageSize size = configure_live_directly(h);
    auto *frame =
        static_cast<std::uint8_t *>(std::malloc(std::size_t{size.width} * size.height * 2));
    std::uint32_t fw = 0, fh = 0, fbpp = 0, fch = 0;
    for (int frames = 0; frames < frames_per_run;)
      frames += GetMORVAXLiveFrame(h, &fw, &fh, &fbpp, &fch, frame) == 0;
    StopMORVAXLive(h);
    CloseMORVAX(h);
    ReleaseMORVAXResource();
    std::free(frame);
  }
}

// One frame buffer for both per-frame cases, so that where it lies (which
// changes a 12 MiB copy's speed) is the same for both.
std::uint8_t *shared_frame_buffer(std::size_t bytes) {
  static std::vector<std::uint8_t> buffer;
  if (buffer.size() < bytes) buffer.assign(bytes, 0);
  return buffer.data();
}

// A camera brought up in live mode as live_demo does, live capture started.
struct LiveCamera {
  MORVAX_HANDLE handle = nullptr;
  std::uint8_t *frame = nullptr;

  explicit LiveCamera(benchmark::State &state) {
    use_scenario(static_cast<std::uint32_t>(state.range(0)),
                 static_cast<std::uint32_t>(state.range(1)));
    InitMORVAXResource();
    char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
    if (ScanMORVAX() == 0 || GetMORVAXId(0, id) != 0 || !(handle = OpenMORVAX(id))) return;
    const ImageSize size = configure_live_directly(handle);
    frame = shared_frame_buffer(std::size_t{size.width} * size.height * 2);
  }
  ~LiveCamera() {
    if (handle) {
      StopMORVAXLive(handle);
      CloseMORVAX(handle);
    }
    ReleaseMORVAXResource();
  }
};

// One frame: reads until one is delivered (at time scale 0, the first read).
void sdk_frame(benchmark::State &state) {
  LiveCamera camera(state);
  if (!camera.frame) {
    state.SkipWithError("no camera");
    return;
  }
  std::uint32_t w = 0, h = 0, bpp = 0, ch = 0;
  for (auto _ : state)
    while (GetMORVAXLiveFrame(camera.handle, &w, &h, &bpp, &ch, camera.frame) != 0) {
    }
}

// The same, as live_demo's loop body makes it: through the wrapper, and the
// frame line after each frame.
void demo_loop_frame(benchmark::State &state) {
  LiveCamera camera(state);
  if (!camera.frame) {
    state.SkipWithError("no camera");
    return;
  }
  morvax_inprocess::StdoutTo quiet("/dev/null");
  using morvax_demo::as_signed;
  std::uint32_t w = 0, h = 0, bpp = 0, ch = 0, count = 0;
  for (auto _ : state) {
    std::uint32_t status;
    while ((status = C_GetMORVAXLiveFrame(camera.handle, &w, &h, &bpp, &ch, camera.frame)) != 0) {
    }
    ++count;
    morvax_demo::report(
        "C_GetMORVAXLiveFrame() ret = %d w = %d h = %d bpp = %d channels = %d count = %d\n",
        as_signed(status), as_signed(w), as_signed(h), as_signed(bpp), as_signed(ch),
        as_signed(count));
  }
}

// {width, height}: 0 x 0 is the sensor's full size. The simulator renders
// large frames on threads of its own: every thread's CPU time counts.
void frame_sizes(benchmark::internal::Benchmark *b) {
  b->Args({0, 0})->Args({64, 48})->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
}
BENCHMARK(sdk_frame)->Apply(frame_sizes);
BENCHMARK(demo_loop_frame)->Apply(frame_sizes);
BENCHMARK(demo_run)->Apply(frame_sizes);
BENCHMARK(sdk_run)->Apply(frame_sizes);

}  // namespace

int main(int argc, char **argv) {
  morvax_bench::Table loop;
  loop.id = "live_loop_frame";
  loop.all_threads = true;
  loop.title = "Live loop, per frame: live_demo's loop body against the SDK's read alone";
  loop.baseline_heading = "SDK read";
  loop.measured_heading = "loop body";
  loop.unit = "frame, live capture running";
  loop.rows = {
      {"full-size frames (the sensor profile's chip)", "sdk_frame/0/0", "demo_loop_frame/0/0"},
      {"64 x 48 frames", "sdk_frame/64/48", "demo_loop_frame/64/48"},
  };
  morvax_bench::Table run;
  run.id = "live_loop_run";
  run.all_threads = true;
  run.title = "Live loop, whole run: live_demo against the SDK's own work for the same run";
  run.baseline_heading = "SDK alone";
  run.measured_heading = "live_demo";
  run.unit = "frame (a run of 100 frames, bring-up and shutdown included)";
  run.units_per_iteration = frames_per_run;
  run.rows = {
      {"full-size frames (the sensor profile's chip)", "sdk_run/0/0", "demo_run/0/0"},
      {"64 x 48 frames", "sdk_run/64/48", "demo_run/64/48"},
  };
  return morvax_bench::run(argc, argv, {loop, run});
}

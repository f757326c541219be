// live_demo's run on the simulated camera at time scale 0 (no waiting),
// against the SDK's own work for the same run: the same calls made directly,
// with no wrapper and no report lines, into a frame buffer allocated per run
// as the program's is.  The difference is the program's own share: its 122
// report lines (standard output goes to /dev/null, the cheapest sink there
// is) and the wrapper's jumps.  Times are per frame: a run reads 100.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_report.h"
#include "inprocess_demo.h"
#include "morvax.h"

namespace {

constexpr int frames_per_run = 100;

// Points the simulator at a scenario: time scale 0 and the given chip
// (0 x 0: the sensor profile's full size).
void use_scenario(std::uint32_t width, std::uint32_t height)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("morvax_live_loop_" + std::to_string(width) + "x" + std::to_string(height) + ".json");
    std::string text = R"({"time_scale": 0)";
    if (width != 0)
        text += R"(, "chip": {"image_width": )" + std::to_string(width) +
                R"(, "image_height": )" + std::to_string(height) + "}";
    text += "}";
    std::ofstream(path) << text;
    setenv("MORVAX_SIM_SCENARIO", path.c_str(), 1);
}

void demo_run(benchmark::State &state)
{
    use_scenario(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    morvax_inprocess::StdoutTo quiet("/dev/null");
    for (auto _ : state) {
        if (morvax_inprocess::run_live_demo() != 0) {
            state.SkipWithError("live_demo failed");
            break;
        }
        morvax_inprocess::release_run_allocations();
    }
}

// The SDK calls of live_demo's run, in its order, made directly.
void sdk_run(benchmark::State &state)
{
    use_scenario(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) {
        InitMORVAXResource();
        if (ScanMORVAX() == 0) {
            state.SkipWithError("no camera");
            break;
        }
        char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
        GetMORVAXId(0, id);
        MORVAX_HANDLE h = OpenMORVAX(id);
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
        std::uint32_t w = 0, hgt = 0, bpp = 0;
        GetMORVAXChipInfo(h, &cw, &ch, &w, &hgt, &pw, &ph, &bpp);
        SetMORVAXBinMode(h, 1, 1);
        SetMORVAXResolution(h, 0, 0, w, hgt);
        SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 50000.0);
        SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 50.0);
        SetMORVAXParam(h, MORVAX_CONTROL_OFFSET, 50.0);
        SetMORVAXParam(h, MORVAX_CONTROL_TRAFFIC, 0.0);
        BeginMORVAXLive(h);
        auto *frame = static_cast<std::uint8_t *>(std::malloc(std::size_t{w} * hgt * 2));
        std::uint32_t fw = 0, fh = 0, fbpp = 0, fch = 0;
        for (int frames = 0; frames < frames_per_run;)
            frames += GetMORVAXLiveFrame(h, &fw, &fh, &fbpp, &fch, frame) == 0;
        StopMORVAXLive(h);
        CloseMORVAX(h);
        ReleaseMORVAXResource();
        std::free(frame);
    }
}

// {width, height}: 0 x 0 is the sensor's full size.
BENCHMARK(demo_run)->Args({0, 0})->Args({64, 48})->Unit(benchmark::kMicrosecond);
BENCHMARK(sdk_run)->Args({0, 0})->Args({64, 48})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    morvax_bench::Table table;
    table.title = "Live loop: live_demo's run against the SDK's own work for the same run";
    table.baseline_heading = "SDK alone";
    table.measured_heading = "live_demo";
    table.unit = "frame (a run of 100 frames, bring-up and shutdown included)";
    table.units_per_iteration = frames_per_run;
    table.rows = {
        {"full-size frames (the sensor profile's chip)", "sdk_run/0/0", "demo_run/0/0"},
        {"64 x 48 frames", "sdk_run/64/48", "demo_run/64/48"},
    };
    return morvax_bench::run(argc, argv, {table});
}

// What morvax_capture spends on one full-size frame: the preview (stretch
// and PNG, stored or deflated) and the FITS encoding, per kind of frame. Frames come from the
// simulated camera's renderer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../sim/frame.h"
#include "morvax/imaging/fits.h"
#include "morvax/imaging/preview.h"

namespace {

// Each entry of the kinds table becomes one rendered frame through full_frame, which the three
// benchmark functions call before their timing loops, so rendering is not in the measured time.
// The lambda at the end registers four cases per kind during static initialisation, so they exist
// by the time main runs.
struct Kind {
  const char *name;
  morvax_sim::SensorKind sensor;
  std::uint32_t bits, channels;
  const char *bayer;
};

const Kind kinds[] = {
    {"mono16", morvax_sim::SensorKind::mono, 16, 1, ""},
    {"mono8", morvax_sim::SensorKind::mono, 8, 1, ""},
    {"raw_colour16", morvax_sim::SensorKind::color, 16, 1, "RGGB"},
    {"debayered16", morvax_sim::SensorKind::color, 16, 3, ""},
};

// The view points into bytes, so it holds only while that vector lives and is not resized. Moving
// a Frame keeps the buffer, but a copy's view would still point at the original's.
struct Frame {
  std::vector<std::uint8_t> bytes;
  morvax::imaging::FrameView view;
};

Frame full_frame(const Kind &k) {
  morvax_sim::FrameSettings s;
  s.kind = k.sensor;
  const bool colour = k.sensor == morvax_sim::SensorKind::color;
  // The ADC depth follows the sensor, not the sample size: mono8 renders with a 16-bit ADC into
  // 8-bit samples.
  s.adc_bits = colour ? 12 : 16;
  s.chip_width = s.width = colour ? 3840 : 3072;
  s.chip_height = s.height = colour ? 2160 : 2048;
  s.channels = k.channels;
  s.bits = k.bits;
  s.exposure_us = 1e6;
  s.gain = 600;
  s.offset = 50;
  Frame f;
  // Sized once the settings are complete and before the view takes the pointer, as a later resize
  // could move the buffer.
  f.bytes.resize(s.bytes());
  morvax_sim::FrameRenderer renderer;
  renderer.render(s, 1, f.bytes.data());
  f.view = {f.bytes.data(), s.width, s.height, k.bits, k.channels};
  return f;
}

void BM_Preview(benchmark::State &state, Kind kind, morvax::imaging::PngData data) {
  const Frame frame = full_frame(kind);
  std::vector<std::uint8_t> png;
  for (auto _ : state) {
    auto error = morvax::imaging::encode_png(frame.view, morvax::imaging::Stretch::automatic,
                                             kind.bayer, png, data);
    if (!error.empty()) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(png.data());
  }
  // Size of the last iteration's PNG in units of 1,000,000 bytes, so 2,500,000 bytes shows as 2.5.
  state.counters["png_MB"] = static_cast<double>(png.size()) / 1e6;
}

void BM_Stretch(benchmark::State &state, Kind kind) {
  const Frame frame = full_frame(kind);
  for (auto _ : state) {
    // The result is created and destroyed within each iteration, so that cost is timed too, unlike
    // the png and fits vectors, which are kept across iterations. No Bayer pattern is passed here.
    auto pixels = morvax::imaging::stretch_to_8bit(frame.view, morvax::imaging::Stretch::automatic);
    benchmark::DoNotOptimize(pixels.data());
  }
}

void BM_FitsEncode(benchmark::State &state, Kind kind) {
  const Frame frame = full_frame(kind);
  morvax::imaging::FitsHeader header;
  header.bayer_pattern = kind.bayer;
  std::vector<std::uint8_t> fits;
  for (auto _ : state) {
    auto error = morvax::imaging::encode_fits(frame.view, header, fits);
    if (!error.empty()) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(fits.data());
  }
}

// The variable exists only so that its initialiser runs the registrations.
const bool registered = [] {
  for (const Kind &k : kinds) {
    // Stored: a live series' previews; deflated: a single frame's.
    benchmark::RegisterBenchmark((std::string("Preview/") + k.name).c_str(), BM_Preview, k,
                                 morvax::imaging::PngData::stored)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("PreviewDeflated/") + k.name).c_str(), BM_Preview, k,
                                 morvax::imaging::PngData::deflated)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Stretch/") + k.name).c_str(), BM_Stretch, k)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("FitsEncode/") + k.name).c_str(), BM_FitsEncode, k)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

// Cases can be picked by name: --benchmark_filter=^Preview/ runs the stored previews without
// PreviewDeflated.
BENCHMARK_MAIN();

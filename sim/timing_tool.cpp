// morvax_sim_timing: the simulated camera's frame timing for a setup, from
// the formula the camera itself uses (timing_model.h), for scripts and
// benchmarks that are not C++. Prints one JSON object.
//
//   morvax_sim_timing [--sensor mono|color] [--bin N] [--width W --height H]
//                     [--debayer] [--bits 8|16] [--exposure-us E]
//                     [--read-mode M] [--traffic T]
//
// Unset values are the camera's own at opening: the whole (binned) chip,
// the controls' initial values.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model.h"
#include "timing_model.h"

namespace {

// Prints to stderr, so that stdout never holds anything but the JSON object. Returns 2, so that
// main can end with "return usage()" and a script can tell a bad command line from success.
int usage() {
  std::fputs(
      "usage: morvax_sim_timing [--sensor mono|color] [--bin N] [--width W] [--height H]\n"
      "                         [--debayer] [--bits 8|16] [--exposure-us E] [--read-mode M]\n"
      "                         [--traffic T]\n",
      stderr);
  return 2;
}

// Takes the text only if all of it is one number in lo to hi. No digits leave end at text,
// trailing characters as in "16x" leave *end set, and an overflow sets errno, which is why it is
// cleared first. The range test is negated as a whole so that NaN, which strtod reads, is refused
// too. On failure out keeps its value.
bool parse_number(const char *text, double lo, double hi, double &out) {
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace morvax_sim;
  Scenario scenario;
  // Width and height of 0 and exposure and traffic of -1 mean "not given": the ranges parsed below
  // cannot produce them. An exposure or traffic of 0 is a real request.
  double bin = 1, width = 0, height = 0, bits = 16, exposure = -1, read_mode = 0, traffic = -1;
  bool debayer = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--debayer") {
      debayer = true;
      continue;
    }
    // Every option but --debayer takes a value, so an option in last place has none.
    if (i + 1 >= argc) return usage();
    const char *value = argv[++i];
    bool ok = true;
    if (arg == "--sensor") {
      if (std::strcmp(value, "mono") == 0)
        scenario.sensor = SensorKind::mono;
      else if (std::strcmp(value, "color") == 0)
        scenario.sensor = SensorKind::color;
      else
        ok = false;
    } else if (arg == "--bin") {
      ok = parse_number(value, 1, max_bin, bin);
    } else if (arg == "--width") {
      ok = parse_number(value, 1, 1e9, width);
    } else if (arg == "--height") {
      ok = parse_number(value, 1, 1e9, height);
    } else if (arg == "--bits") {
      // The range alone would let 12 through; the second test leaves only 8 and 16.
      ok = parse_number(value, 8, 16, bits) && (bits == 8 || bits == 16);
    } else if (arg == "--exposure-us") {
      ok = parse_number(value, 0, 3600e6, exposure);
    } else if (arg == "--read-mode") {
      ok = parse_number(value, 0, 255, read_mode);
    } else if (arg == "--traffic") {
      ok = parse_number(value, 0, 100, traffic);
    } else {
      ok = false;
    }
    if (!ok) return usage();
  }

  const SensorProfile profile = make_profile(scenario);
  CameraSettings settings = initial_settings(profile);
  // Binning comes before the whole chip is selected, since the default region is the binned chip.
  // A given width or height then replaces its own side only.
  settings.bin_x = settings.bin_y = static_cast<std::uint32_t>(bin);
  select_whole_chip(profile, settings);
  if (width > 0) settings.roi_width = static_cast<std::uint32_t>(width);
  if (height > 0) settings.roi_height = static_cast<std::uint32_t>(height);
  // On a mono sensor --debayer is dropped without an error.
  settings.debayer = debayer && profile.kind == SensorKind::color;
  settings.bits = static_cast<std::uint32_t>(bits);
  settings.read_mode = static_cast<std::uint32_t>(read_mode);
  if (exposure >= 0) settings.exposure_us = exposure;
  if (traffic >= 0) settings.traffic = traffic;

  const timing::FrameSetup f = frame_setup(profile, settings);
  // The casts match the format's %lld and %llu whatever the width of the library's integer types.
  // The link speed is kept per microsecond and printed per second, hence the 1e6.
  std::printf(
      "{\"width\":%u,\"height\":%u,\"channels\":%u,\"bits\":%u,\"exposure_us\":%lld,"
      "\"traffic\":%g,\"read_mode\":%u,\"frame_bytes\":%llu,\"link_bytes_per_second\":%.0f,"
      "\"readout_us\":%lld,\"single_frame_us\":%lld,\"live_interval_us\":%lld,"
      "\"live_fps\":%.4f}\n",
      f.width, f.height, f.channels, f.bits, static_cast<long long>(timing::exposure_us(f)),
      f.traffic, f.read_mode, static_cast<unsigned long long>(timing::frame_bytes(f)),
      timing::link_bytes_per_us(f.traffic) * 1e6, static_cast<long long>(timing::readout_us(f)),
      static_cast<long long>(timing::single_frame_us(f)),
      static_cast<long long>(timing::live_interval_us(f)), timing::live_fps(f));
  return 0;
}

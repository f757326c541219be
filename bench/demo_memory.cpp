// Each demo's peak resident memory against its frame buffer's size, and its
// heap allocations per run against the number of live reads: figures
// printed for BENCHMARKS.md (the exact allocation properties are tests, in
// tests/perf/).  Every run is a process of its own on the simulated camera
// at time scale 0, with the allocation counter preloaded.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "measured_run.h"

namespace {

using morvax_measure::MeasuredRun;

// Both sizes stay 0 when the program's output has no line giving them, so a caller that needs a
// buffer size has to pass a run that prints one.
struct Result {
  MeasuredRun run;
  std::uint64_t width = 0, height = 0;  // the chip's, as the program reported it
};

// `chip` is "full" or "WIDTHxHEIGHT", and `failures` is pasted unquoted into the JSON, so it has
// to be a plain number. Throws unless the program exits with status 0, and that holds for the run
// without a camera too.
Result run_demo(const char *program, const std::string &chip, const std::string &failures,
                bool camera = true) {
  const std::string name = std::filesystem::path(program).filename().string();
  // The folder name carries every argument, so runs that differ in any of them keep separate
  // scenario files; repeating a combination rewrites the same one.
  const auto work = std::filesystem::path(MORVAX_MEMORY_WORK_DIR) /
                    (name + "_" + chip + "_" + failures + (camera ? "" : "_no_camera"));
  std::filesystem::create_directories(work);
  // The outer object stays open here so that optional members can be appended, each bringing its
  // own leading comma. For chip 64x48 and 100 failures the result is {"time_scale": 0,
  // "live_failures": {"first": 100}, "chip": {"image_width": 64, "image_height": 48}}.
  std::string scenario = R"({"time_scale": 0, "live_failures": {"first": )" + failures + "}";
  if (!camera) scenario += R"(, "camera_count": 0)";
  if (chip != "full") {
    const auto x = chip.find('x');
    scenario += R"(, "chip": {"image_width": )" + chip.substr(0, x) + R"(, "image_height": )" +
                chip.substr(x + 1) + "}";
  }
  scenario += "}";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program starts.
  std::ofstream(work / "scenario.json") << scenario;
  Result r;
  r.run = morvax_measure::run_measured(
      program,
      {{{"MORVAX_SIM_SCENARIO", (work / "scenario.json").string()}}, MORVAX_ALLOC_COUNTER, work});
  if (!r.run.exited || r.run.exit_status != 0)
    throw std::runtime_error(name + " failed on " + chip);
  std::smatch m;
  if (std::regex_search(r.run.standard_output, m, std::regex("imagew = (\\d+) imageh = (\\d+)"))) {
    r.width = std::stoull(m[1]);
    r.height = std::stoull(m[2]);
  }
  return r;
}

double mib(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

}  // namespace

int main() {
  try {
    std::printf("<!-- bench:memory begin -->\n");
    std::printf(
        "    Memory: peak resident memory against the frame buffer (goal: buffer + at most 4 "
        "MiB)\n");
    std::printf("      %-18s %-12s %14s %12s %14s %10s %12s\n", "program", "chip", "frame buffer",
                "peak RSS", "RSS - buffer", "goal met", "allocations");
    for (const char *program : {MORVAX_SINGLE_FRAME_DEMO, MORVAX_LIVE_DEMO}) {
      const std::string name = std::filesystem::path(program).filename().string();
      for (const char *chip : {"full", "64x48", "1x1"}) {
        const Result r = run_demo(program, chip, "0");
        // Two bytes a pixel: 64x48 gives 6144 bytes, shown as 0.01 MiB.
        const double buffer = static_cast<double>(r.width * r.height * 2);
        const double rss = r.run.peak_rss_kib * 1024.0;
        const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
        // The goal is tested on exact bytes, not on the rounded figures printed, and a difference
        // of exactly 4 MiB still meets it. A counter missing from the run makes `at` throw, which
        // ends in the handler below.
        std::printf("      %-18s %-12s %10.2f MiB %8.2f MiB %10.2f MiB %10s %12lu\n", name.c_str(),
                    size.c_str(), mib(buffer), mib(rss), mib(rss - buffer),
                    rss - buffer <= 4.0 * 1024 * 1024 ? "yes" : "no",
                    r.run.counts.at("allocations"));
      }
      // The process with its libraries and the SDK started, no camera:
      // what any run needs before the program does anything.
      const Result base = run_demo(program, "1x1", "0", false);
      std::printf("      %-18s %-12s %14s %8.2f MiB %14s %10s %12lu\n", name.c_str(), "(no camera)",
                  "-", mib(base.run.peak_rss_kib * 1024.0), "-", "-",
                  base.run.counts.at("allocations"));
    }
    std::printf("<!-- bench:memory end -->\n");
    std::printf(
        "\n<!-- bench:allocations begin -->\n"
        "    Heap allocations per live_demo run against live reads (100 frames each; must not "
        "grow)\n");
    std::printf("      %-12s %8s %12s %12s %16s\n", "chip", "reads", "allocations", "frees",
                "bytes");
    for (const char *chip : {"64x48", "full"}) {
      for (const char *failures : {"0", "100", "1000"}) {
        const Result r = run_demo(MORVAX_LIVE_DEMO, chip, failures);
        const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
        // The reads column is computed, not counted: 100 frames plus the failures asked for, so
        // "1000" prints 1100.
        std::printf("      %-12s %8d %12lu %12lu %16lu\n", size.c_str(), 100 + std::stoi(failures),
                    r.run.counts.at("allocations"), r.run.counts.at("frees"),
                    r.run.counts.at("bytes"));
      }
    }
    std::printf("<!-- bench:allocations end -->\n");
  } catch (const std::exception &e) {
    // Rows already printed stay on standard output, but the end marker of the table in progress is
    // never written.
    std::fprintf(stderr, "demo_memory: %s\n", e.what());
    return 1;
  }
  return 0;
}

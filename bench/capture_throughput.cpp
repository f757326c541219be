// morvax_capture against the simulated camera in real time: full-size live
// frames with previews, the rate at which their files are finished against
// the camera's own frame rate, and whether every frame the camera
// delivered was written (consecutive frame stamps). Run it pinned to two
// cores with taskset to see a small machine.
//   capture_throughput [FRAMES [EXPOSURE_MS]...]
#include <fitsio.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../sim/frame.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The camera's stamp in the first samples of a FITS file (16-bit mono).
std::optional<std::uint32_t> frame_number(const fs::path &file) {
  int status = 0;
  fitsfile *f = nullptr;
  if (fits_open_diskfile(&f, file.c_str(), READONLY, &status)) return std::nullopt;
  unsigned short samples[16] = {};
  int any_null = 0;
  fits_read_img(f, TUSHORT, 1, 16, nullptr, samples, &any_null, &status);
  fits_close_file(f, &status);
  if (status) return std::nullopt;
  std::uint8_t bytes[32];
  for (int i = 0; i < 16; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(samples[i]);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(samples[i] >> 8);
  }
  auto stamp = morvax_sim::read_stamp(bytes, sizeof bytes);
  if (!stamp) return std::nullopt;
  return stamp->frame_number;
}

int usable_cpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

struct Result {
  int status = -1;
  std::vector<double> preview_done_s;  // when each "wrote ....png" line came
  double wall_s = 0;
};

Result run_tool(const fs::path &dir, std::uint32_t frames, double exposure_ms) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("MORVAX_SIM_SCENARIO", "scenario.json", 1);
    const std::string count = std::to_string(frames), exposure = std::to_string(exposure_ms);
    execl(MORVAX_CAPTURE_PATH, MORVAX_CAPTURE_PATH, "--count", count.c_str(), "-e",
          exposure.c_str(), "-q", "--preview", "f.png", "f.fits", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  Result r;
  const auto start = Clock::now();
  std::string pending;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      if (pending.compare(eol - 4, 4, ".png") == 0) r.preview_done_s.push_back(t);
      pending.erase(0, eol + 1);
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  const std::uint32_t frames = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 25;
  std::vector<double> exposures;
  for (int i = 2; i < argc; ++i) exposures.push_back(std::atof(argv[i]));
  if (exposures.empty()) exposures = {200, 50};
  const fs::path dir =
      fs::temp_directory_path() / ("capture_throughput." + std::to_string(getpid()));

  std::printf(
      "morvax_capture, simulated camera in real time, 3072x2048 16-bit frames with "
      "previews, %u frames a run, %d CPUs usable\n",
      frames, usable_cpus());
  std::printf("%-10s %12s %14s %12s %8s %s\n", "exposure", "camera fps", "written fps",
              "written/cam", "exit", "frame stamps");
  int failures = 0;
  for (double exposure_ms : exposures) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "scenario.json") << "{\"time_scale\": 1}\n";
    // The camera's period: the longer of the exposure and the readout
    // (2048 rows of 10 us, and 12.6 MB over a 304 MB/s link at traffic 30).
    const double readout_s = 2048 * 10e-6 + 3072.0 * 2048 * 2 / 304e6;
    const double period_s = std::max(exposure_ms / 1000, readout_s);
    Result r = run_tool(dir, frames, exposure_ms);
    // Finished files per second in the steady state, first to last.
    double written_fps = 0;
    if (r.preview_done_s.size() >= 2)
      written_fps =
          (r.preview_done_s.size() - 1) / (r.preview_done_s.back() - r.preview_done_s.front());
    std::string stamps = "consecutive 1.." + std::to_string(frames);
    for (std::uint32_t i = 1; i <= frames; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f_%04u.fits", i);
      auto number = frame_number(dir / name);
      if (!number || *number != i) {
        stamps = "GAP or missing at file " + std::to_string(i);
        ++failures;
        break;
      }
    }
    if (r.status != 0) ++failures;
    std::printf("%7.0f ms %12.2f %14.2f %12.2f %8d %s\n", exposure_ms, 1 / period_s, written_fps,
                written_fps * period_s, r.status, stamps.c_str());
  }
  fs::remove_all(dir);
  return failures ? 1 : 0;
}

// morvax_capture against the simulated camera: full-size 16-bit live frames
// with a preview each, the rate at which their files are finished against
// the camera's own rate (from the simulator's timing formula,
// sim/timing_model.h), and whether every frame the camera made was written
// (consecutive frame stamps, none "not kept"). Then the same series at time
// scale 0 against the disk's own rate for the same files written the
// tool's way (its own file writer: 2 MiB pieces with writeback started
// behind each, fsync, pages dropped; a FITS writer and a preview writer,
// each preview after its frame's FITS file), passes of the tool and of the
// disk alternated, each rate from the first finished preview to the last,
// the best pass of each compared. Run it pinned to two CPUs with taskset to
// see a small machine. Prints the goals beside the figures, one Markdown
// table row a run, between the marker lines of bench/splice-tables.py
// (bench:capture_throughput), once all runs are done (so that the tool's
// own warnings come before the table, not inside it).
//   capture_throughput [FRAMES [UNTIMED_FRAMES]]   (default 1000 and 100)
// FRAMES 0 runs the time scale 0 row alone. MORVAX_CAPTURE names another
// build of the tool, to compare two in alternated runs.
#include <fitsio.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../sim/frame.h"
#include "../sim/timing_model.h"
#include "morvax/imaging/file_output.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t width = 3072, height = 2048;
constexpr double exposure_ms = 20;  // shorter than the readout: the link sets the rate
constexpr int passes = 3;           // of the tool and of the disk at time scale 0, alternated

// The camera's live rate at `traffic`, by the camera's own formula.
double camera_fps(double traffic) {
  morvax_sim::timing::FrameSetup f;
  f.width = width;
  f.height = height;
  f.exposure_us = exposure_ms * 1000;
  f.traffic = traffic;
  return morvax_sim::timing::live_fps(f);
}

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
  std::uint32_t lost = 0;  // frames of the camera not written
};

// `pool_mib`: the tool's --pool-size, 0 for its default.
Result run_tool(const fs::path &dir, std::uint32_t frames, double traffic,
                std::uint64_t pool_mib = 0) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("MORVAX_SIM_SCENARIO", "scenario.json", 1);
    const std::string count = std::to_string(frames), exposure = std::to_string(exposure_ms),
                      link = std::to_string(traffic),
                      pool = pool_mib ? std::to_string(pool_mib) + "M" : "512M";
    const char *tool = std::getenv("MORVAX_CAPTURE");
    if (!tool || !*tool) tool = MORVAX_CAPTURE_PATH;
    execl(tool, tool, "--count", count.c_str(), "-e", exposure.c_str(), "--traffic", link.c_str(),
          "--pool-size", pool.c_str(), "-q", "--preview", "f.png", "f.fits",
          static_cast<char *>(nullptr));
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
      if (eol >= 4 && pending.compare(eol - 4, 4, ".png") == 0) r.preview_done_s.push_back(t);
      pending.erase(0, eol + 1);
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Every camera frame 1..frames in its file: a gap or a missing file is
  // a frame lost.
  std::uint32_t expected = 1;
  for (std::uint32_t i = 1; i <= frames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f_%04u.fits", i);
    const auto number = frame_number(dir / name);
    if (!number) continue;
    if (*number > expected) r.lost += *number - expected;
    expected = *number + 1;
  }
  if (expected <= frames) r.lost += frames + 1 - expected;
  return r;
}

std::uintmax_t size_of(const fs::path &file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Frames a second from the first finished preview to the last.
double steady_fps(const std::vector<double> &done_s) {
  if (done_s.size() < 2 || done_s.back() <= done_s.front()) return 0;
  return (done_s.size() - 1) / (done_s.back() - done_s.front());
}

// The disk alone, written as the tool writes: its own file writer for each
// file, a FITS writer thread and a preview writer (this thread) that writes
// a frame's preview once its FITS file is done. When each preview was
// finished (s), none when a write failed.
std::vector<double> disk_pass(const fs::path &dir, std::uintmax_t fits_bytes,
                              std::uintmax_t png_bytes, std::uint32_t frames) {
  const std::vector<std::uint8_t> fits(fits_bytes, 'x'), png(png_bytes, 'y');
  std::mutex mutex;
  std::condition_variable done;
  std::uint32_t fits_done = 0;
  bool failed = false;
  auto name = [&](std::uint32_t i, const char *kind) {
    char text[32];
    std::snprintf(text, sizeof text, "d_%04u.%s", i, kind);
    return (dir / text).string();
  };
  const auto start = Clock::now();
  std::thread fits_writer([&] {
    for (std::uint32_t i = 1; i <= frames; ++i) {
      const bool ok = morvax::imaging::write_file_atomically(name(i, "fits"), fits, false).empty();
      std::lock_guard<std::mutex> lock(mutex);
      if (!ok) failed = true;
      fits_done = i;
      done.notify_one();
      if (!ok) return;
    }
  });
  std::vector<double> done_s;
  for (std::uint32_t i = 1; i <= frames; ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      done.wait(lock, [&] { return fits_done >= i || failed; });
      if (failed) break;
    }
    if (!morvax::imaging::write_file_atomically(name(i, "png"), png, false).empty()) {
      std::lock_guard<std::mutex> lock(mutex);
      failed = true;
      break;
    }
    done_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  fits_writer.join();
  if (failed) done_s.clear();
  return done_s;
}

void fresh(const fs::path &dir, const char *scenario) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "scenario.json") << scenario << "\n";
}

}  // namespace

int main(int argc, char **argv) {
  const std::uint32_t frames = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 1000;
  const std::uint32_t untimed = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 100;
  const fs::path dir =
      fs::temp_directory_path() / ("capture_throughput." + std::to_string(getpid()));
  std::printf("morvax_capture: %ux%u 16-bit live frames with previews, %d CPUs usable\n\n", width,
              height, usable_cpus());
  std::fflush(stdout);
  std::string table =
      "| run | CPUs | frames | camera fps | written fps | goal | lost | goal met |\n"
      "|---|---|---|---|---|---|---|---|\n";
  char row[512];
  int failures = 0;
  for (const double traffic : {30.0, 0.0}) {
    if (frames == 0) break;
    fresh(dir, "{\"time_scale\": 1}");
    const Result r = run_tool(dir, frames, traffic);
    const double camera = camera_fps(traffic);
    double written = 0;
    if (r.preview_done_s.size() >= 2)
      written =
          (r.preview_done_s.size() - 1) / (r.preview_done_s.back() - r.preview_done_s.front());
    // Written at the camera's rate: within 2 % of it, nothing lost.
    const bool met = r.status == 0 && r.lost == 0 && written >= 0.98 * camera;
    failures += !met;
    std::snprintf(row, sizeof row,
                  "| real time, traffic %.0f | %d | %u | %.2f | %.2f | the camera's rate, 0 lost | "
                  "%u | %s |\n",
                  traffic, usable_cpus(), frames, camera, written, r.lost, met ? "yes" : "no");
    table += row;
  }
  {
    // Without waits the camera makes a frame whenever asked, far faster than
    // any disk: the pool holds the whole series, so that the figure is the
    // stages' rate to the disk, every frame written. The disk's rate
    // depends on the pages the kernel writes into (pages freed a moment
    // ago are taken far faster than pages long free: on this virtual
    // machine 60 against 20 fps), so one pass measures what ran before as
    // much as the disk: passes of the tool and of the disk alternate, each
    // into the pages the last one freed, and the best of each is compared.
    const std::uint64_t frame_mib = (std::uint64_t{width} * height * 2 >> 20) + 1;
    std::uintmax_t fits = 0, png = 0;
    double tool_best = 0, disk_best = 0;
    std::uint32_t lost = 0;
    bool ok = true;
    std::string tool_passes, disk_passes;
    for (int pass = 0; pass < passes; ++pass) {
      fresh(dir, "{\"time_scale\": 0}");
      const Result r = run_tool(dir, untimed, 30, (untimed + 2) * frame_mib);
      ok = ok && r.status == 0;
      lost += r.lost;
      if (pass == 0) {
        fits = size_of(dir / "f_0001.fits");
        png = size_of(dir / "f_0001.png");
      }
      const double tool = steady_fps(r.preview_done_s);
      fresh(dir, "{}");
      const std::vector<double> written = disk_pass(dir, fits, png, untimed);
      ok = ok && !written.empty();
      const double disk = steady_fps(written);
      tool_best = std::max(tool_best, tool);
      disk_best = std::max(disk_best, disk);
      char text[64];
      std::snprintf(text, sizeof text, "%s%.1f", pass ? ", " : "", tool);
      tool_passes += text;
      std::snprintf(text, sizeof text, "%s%.1f", pass ? ", " : "", disk);
      disk_passes += text;
    }
    const bool met = ok && lost == 0 && tool_best >= 0.8 * disk_best;
    failures += !met;
    std::snprintf(row, sizeof row,
                  "| time scale 0, best of %d passes (tool: %s; disk, the tool's write pattern: "
                  "%s, best %.2f fps; %.1f MB a frame) | %d | %u | - | %.2f | 0.8 x disk = %.2f "
                  "| %u | %s |\n",
                  passes, tool_passes.c_str(), disk_passes.c_str(), disk_best, (fits + png) / 1e6,
                  usable_cpus(), untimed, tool_best, 0.8 * disk_best, lost, met ? "yes" : "no");
    table += row;
  }
  std::printf(
      "<!-- bench:capture_throughput begin -->\n\n%s\n<!-- bench:capture_throughput end -->\n",
      table.c_str());
  fs::remove_all(dir);
  return failures ? 1 : 0;
}

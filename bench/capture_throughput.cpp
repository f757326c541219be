// morvax_capture against the simulated camera: full-size 16-bit live frames
// with a preview each, the rate at which their files are finished against
// the camera's own rate (from the simulator's timing formula,
// sim/timing_model.h), and whether every frame the camera made was written
// (consecutive frame stamps, none "not kept"). Then the same series at time
// scale 0 against the disk's own rate for the same bytes, each file
// written and flushed with fsync, measured in the same run (the best of
// a few passes). Run it pinned
// to two CPUs with taskset to see a small machine. Prints the goals beside
// the figures, one Markdown table row a run, between the marker lines of
// bench/splice-tables.py (bench:capture_throughput), once all runs are done
// (so that the tool's own warnings come before the table, not inside it).
//   capture_throughput [FRAMES [UNTIMED_FRAMES]]   (default 1000 and 100)
// FRAMES 0 runs the time scale 0 row alone. MORVAX_CAPTURE names another
// build of the tool, to compare two in alternated runs.
#include <fcntl.h>
#include <fitsio.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "../sim/timing_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t width = 3072, height = 2048;
constexpr double exposure_ms = 20;  // shorter than the readout: the link sets the rate
constexpr int disk_passes = 3;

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

// Frames a second the disk takes for files of these sizes, each written
// and flushed with fsync, one after the other, as the tool's files are.
double disk_fps(const fs::path &dir, std::uintmax_t fits_bytes, std::uintmax_t png_bytes,
                std::uint32_t frames) {
  std::vector<char> bytes(std::max(fits_bytes, png_bytes), 'x');
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < frames; ++i)
    for (const auto size : {fits_bytes, png_bytes}) {
      const fs::path file = dir / ("disk_" + std::to_string(i) + "_" + std::to_string(size));
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 0;
      for (std::uintmax_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes.data() + done, size - done);
        if (n <= 0) {
          ::close(fd);
          return 0;
        }
        done += static_cast<std::uintmax_t>(n);
      }
      ::fsync(fd);
      ::close(fd);
    }
  return frames / std::chrono::duration<double>(Clock::now() - start).count();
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
    // stages' rate to the disk, every frame written.
    fresh(dir, "{\"time_scale\": 0}");
    const std::uint64_t frame_mib = (std::uint64_t{width} * height * 2 >> 20) + 1;
    const Result r = run_tool(dir, untimed, 30, (untimed + 2) * frame_mib);
    const double written = untimed / r.wall_s;
    const auto fits = size_of(dir / "f_0001.fits"), png = size_of(dir / "f_0001.png");
    // The disk's rate depends on the pages the kernel writes into: pages
    // freed a moment ago are taken far faster than pages long free (on
    // this virtual machine 60 against 20 fps), so that a first pass
    // measures what ran before more than the disk. The best of a few
    // passes, each into the pages the last one freed, is the disk's.
    double disk = 0;
    std::string passes;
    for (int pass = 0; pass < disk_passes; ++pass) {
      fresh(dir, "{}");
      const double fps = disk_fps(dir, fits, png, untimed);
      disk = std::max(disk, fps);
      char text[32];
      std::snprintf(text, sizeof text, "%s%.1f", pass ? ", " : "", fps);
      passes += text;
    }
    const bool met = r.status == 0 && r.lost == 0 && written >= 0.8 * disk;
    failures += !met;
    std::snprintf(row, sizeof row,
                  "| time scale 0 (disk: %.2f fps fsync'd, best of %s; %.1f MB a frame) | %d | %u "
                  "| - | %.2f | 0.8 x disk = %.2f | %u | %s |\n",
                  disk, passes.c_str(), (fits + png) / 1e6, usable_cpus(), untimed, written,
                  0.8 * disk, r.lost, met ? "yes" : "no");
    table += row;
  }
  std::printf(
      "<!-- bench:capture_throughput begin -->\n\n%s\n<!-- bench:capture_throughput end -->\n",
      table.c_str());
  fs::remove_all(dir);
  return failures ? 1 : 0;
}

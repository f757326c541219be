// Fuzzes what the SDK hands back to the demo programs: each input becomes a
// simulated-camera scenario (identifier and read-mode names of any length up
// to 48 bytes, terminated or not, NUL and control bytes included; chip
// geometry from zero to beyond 32 bits; scripted statuses and
// unwritten outputs, failing live reads, frame geometry that differs from
// the chip) and one run of single_frame_demo or live_demo, in-process.  The
// sanitizers watch every access; after the run the camera's journal must
// show that a successful open was followed, at the end, by the close of that
// camera and the release of the SDK, and that an early end made no call
// after the scan or the open.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "inprocess_demo.h"
#include "morvax.h"

namespace {

// Takes values from the input's bytes; zeros once they run out.
class Bytes {
 public:
  Bytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool flag() { return byte() & 1; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  std::uint64_t u64() { return std::uint64_t{u32()} << 32 | u32(); }
  std::uint32_t below(std::uint32_t n) { return n ? u32() % n : 0; }
  // Text of 0 to 48 bytes, any byte from 0 to 127 (the scenario is JSON,
  // which holds no other bytes in a string).
  std::string text() {
    std::string s(below(49), '\0');
    for (auto &c : s) c = static_cast<char>(byte() & 0x7f);
    return s;
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::uint32_t status_code(Bytes &in) {
  static const std::uint32_t codes[] = {0, 1, 2, 3,           4,           5,
                                        6, 8, 9, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu};
  const std::uint8_t pick = in.byte();
  return pick < 0xF0 ? codes[pick % std::size(codes)] : in.u32();
}

// A pixel count: zero, small, or large enough that the frame passes 32 bits.
std::uint32_t pixel_count(Bytes &in) {
  switch (in.byte() % 8) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 65536;
    case 3:
      return 0xFFFFFFFFu;
    case 4:
      return 0x80000000u;
    case 5:
      return 1 + in.below(2048);
    default:
      return 1 + in.below(64);
  }
}

// The operations the programs call (but the open, whose result is a handle:
// open_returns_null and handle cover it), and their outputs.
const char *const called_ops[] = {
    "InitMORVAXResource",    "ScanMORVAX",
    "GetMORVAXId",           "GetMORVAXNumberOfReadModes",
    "GetMORVAXReadModeName", "SetMORVAXReadMode",
    "SetMORVAXStreamMode",   "InitMORVAX",
    "SetMORVAXDebayerOnOff", "SetMORVAXParam",
    "GetMORVAXChipInfo",     "SetMORVAXBinMode",
    "SetMORVAXResolution",   "ExpMORVAXSingleFrame",
    "GetMORVAXSingleFrame",  "CancelMORVAXExposingAndReadout",
    "BeginMORVAXLive",       "GetMORVAXLiveFrame",
    "StopMORVAXLive",        "CloseMORVAX",
    "ReleaseMORVAXResource",
};
const char *const outputs[] = {
    "GetMORVAXId",
    "GetMORVAXNumberOfReadModes",
    "GetMORVAXReadModeName",
    "GetMORVAXChipInfo",
    "GetMORVAXChipInfo:image_width",
    "GetMORVAXChipInfo:image_height",
    "GetMORVAXChipInfo:bits_per_pixel",
    "GetMORVAXSingleFrame",
    "GetMORVAXSingleFrame:channels",
    "GetMORVAXSingleFrame:width",
    "GetMORVAXLiveFrame",
    "GetMORVAXLiveFrame:height",
    "GetMORVAXLiveFrame:bits_per_pixel",
};

struct Run {
  bool live;
  nlohmann::json scenario;
};

Run make_run(Bytes &in, const std::string &journal) {
  Run run;
  const std::uint8_t shape = in.byte();
  run.live = shape & 1;
  nlohmann::json &s = run.scenario;
  s["time_scale"] = 0;
  s["journal"] = journal;
  s["seed"] = in.u32();
  if (shape & 2) s["sensor"] = "color";
  if (shape & 4) {
    static const std::uint32_t counts[] = {0, 1, 2, 8, 9, 0xFFFFFFFFu};
    s["camera_count"] = counts[in.byte() % std::size(counts)];
  }
  if (shape & 8) s["camera_id"] = in.text();
  if (shape & 16) {
    nlohmann::json modes = nlohmann::json::array();
    for (std::uint32_t n = in.below(4); n > 0; --n) modes.push_back(in.text());
    s["read_modes"] = modes;
  }
  if (shape & 32) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(in.u64() | 1));
    s["handle"] = hex;
  }
  // A small chip unless the input picks one: the profile's full size
  // would make every run slow.
  nlohmann::json chip = {{"image_width", 32}, {"image_height", 24}};
  if (shape & 64) {
    std::uint32_t width = pixel_count(in);
    std::uint32_t height = pixel_count(in);
    // A frame above 1 MiB but within 32 bits is a real allocation and
    // slow frames: make it pass 32 bits instead, which no one allocates.
    const std::uint64_t bytes = std::uint64_t{width} * height * 2;
    if (bytes > (1u << 20) && bytes <= 0xFFFFFFFFu) height = 0xFFFFFFFFu;
    chip["image_width"] = width;
    chip["image_height"] = height;
    if (in.flag()) chip["bits_per_pixel"] = in.flag() ? 8 : 16;
  }
  s["chip"] = chip;
  if (shape & 128) s["open_returns_null"] = in.byte() < 32;

  const std::uint8_t faults = in.byte();
  if (faults & 1) {
    nlohmann::json status = nlohmann::json::object();
    for (std::uint32_t n = 1 + in.below(4); n > 0; --n) {
      const std::string op = called_ops[in.below(std::size(called_ops))];
      // A release scripted for every call would keep the SDK started
      // into the next input: script the program's own (the first).
      if (op == "ReleaseMORVAXResource")
        status[op] = nlohmann::json::array({{{"call", 1}, {"status", status_code(in)}}});
      else if (in.flag())
        status[op] = status_code(in);
      else
        status[op] =
            nlohmann::json::array({{{"call", 1 + in.below(120)}, {"status", status_code(in)}}});
    }
    s["status"] = status;
  }
  if (faults & 2) {
    nlohmann::json unwritten = nlohmann::json::array();
    for (std::uint32_t n = 1 + in.below(4); n > 0; --n)
      unwritten.push_back(outputs[in.below(std::size(outputs))]);
    s["unwritten"] = unwritten;
  }
  if (faults & 4) {
    switch (in.byte() % 3) {
      case 0:
        s["live_failures"] = {{"every", 1 + in.below(5)}};
        break;
      case 1:
        s["live_failures"] = {{"first", in.below(300)}};
        break;
      default:
        s["live_failures"] = {{"from_frame", in.below(101)}};
        break;
    }
    if (in.flag()) s["live_failure_status"] = status_code(in) | 1;
  }
  if (faults & 8) {
    nlohmann::json geometry = nlohmann::json::object();
    if (in.flag()) geometry["width"] = in.u32();
    if (in.flag()) geometry["height"] = in.u32();
    if (in.flag()) geometry["bits_per_pixel"] = in.u32();
    if (in.flag()) geometry["channels"] = in.u32();
    s["frame_geometry"] = geometry;
  }
  return run;
}

[[noreturn]] void fault(const std::string &what, const Run &run) {
  std::fprintf(stderr, "demo_fuzz: %s\nscenario: %s\n", what.c_str(), run.scenario.dump().c_str());
  std::abort();
}

// What the camera received must end the way the run's path requires.
void check_journal(const std::filesystem::path &path, const Run &run) {
  std::ifstream in(path);
  std::vector<nlohmann::json> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  if (calls.empty()) fault("the camera received no call", run);
  std::size_t open = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i]["op"] == "OpenMORVAX") {
      if (open != calls.size()) fault("a second open", run);
      open = i;
    }
  const nlohmann::json &last = calls.back();
  if (open == calls.size()) {
    // No open: the run ended at the scan, which found no camera.
    if (last["op"] != "ScanMORVAX" || last["result"] != 0)
      fault("no open, yet the run did not end at a scan of 0 cameras", run);
    return;
  }
  const nlohmann::json handle = calls[open]["result"];
  if (handle.is_null()) {
    if (open != calls.size() - 1) fault("calls after an open that gave no handle", run);
    return;
  }
  if (calls.size() < open + 3) fault("a successful open not followed by close and release", run);
  const nlohmann::json &close = calls[calls.size() - 2];
  if (close["op"] != "CloseMORVAX" || close["args"]["handle"] != handle)
    fault("the second-to-last call is not the close of the opened camera", run);
  if (last["op"] != "ReleaseMORVAXResource") fault("the last call is not the release", run);
  for (std::size_t i = open + 1; i + 2 < calls.size(); ++i) {
    const std::string op = calls[i]["op"];
    if (op == "CloseMORVAX" || op == "ReleaseMORVAXResource" || op == "InitMORVAXResource")
      fault(op + " in the middle of the run", run);
    if (calls[i]["args"].contains("handle") && calls[i]["args"]["handle"] != handle)
      fault(op + " with a handle other than the one opened", run);
  }
}

std::filesystem::path work_dir;
bool show_scenarios = false;  // MORVAX_FUZZ_SHOW=1: each input's run, on standard error

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  work_dir = std::filesystem::temp_directory_path() / ("morvax_fuzz_" + std::to_string(getpid()));
  std::filesystem::create_directories(work_dir);
  setenv("MORVAX_SIM_SCENARIO", (work_dir / "scenario.json").c_str(), 1);
  // The report lines are not what is checked here; keep them out of the
  // fuzzer's output, in a file of the run's own folder that each input
  // empties again.
  if (!std::freopen((work_dir / "report.out").c_str(), "w", stdout)) std::abort();
  // Frames that stop arriving end a live run after about two hundred
  // polls, not after 10 s.
  morvax_inprocess::set_fast_clock(std::chrono::milliseconds(50));
  std::atexit([] { std::filesystem::remove_all(work_dir); });
  const char *show = std::getenv("MORVAX_FUZZ_SHOW");
  show_scenarios = show && std::strcmp(show, "1") == 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Bytes in(data, size);
  const auto journal = work_dir / "run.journal";
  const Run run = make_run(in, journal.string());
  std::ofstream(work_dir / "scenario.json") << run.scenario.dump();
  if (show_scenarios)
    std::fprintf(stderr, "demo_fuzz: %s %s\n", run.live ? "live_demo" : "single_frame_demo",
                 run.scenario.dump().c_str());
  std::filesystem::remove(journal);

  const int status =
      run.live ? morvax_inprocess::run_live_demo() : morvax_inprocess::run_single_frame_demo();
  morvax_inprocess::release_run_allocations();
  std::fflush(stdout);
  if (::ftruncate(fileno(stdout), 0) != 0) std::abort();
  std::rewind(stdout);
  if (status != 0) fault("exit status " + std::to_string(status), run);
  check_journal(journal, run);
  // A run that ended early leaves the SDK started, as a process would at
  // its end; the next input starts from a released one.  Twice: the first
  // release call may be the scripted one, which does nothing.  (Were the
  // SDK still started, the next input's start would fail and leave its
  // journal empty, which fails that input.)
  ReleaseMORVAXResource();
  ReleaseMORVAXResource();
  return 0;
}

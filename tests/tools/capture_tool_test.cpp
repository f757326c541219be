// morvax_capture run as a program on the simulated camera: the FITS files it
// writes read back through CFITSIO (shape, samples, frame stamps, keywords,
// fitsverify), what reached the camera through the simulator's journal,
// signals sent mid-series, write errors from small or read-only mounts,
// refusals of what is not a regular file, the previews' grey levels, the
// terminal's progress line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../sim/frame.h"
#include "../support/journal_time.h"
#include "../support/test_directory.h"
#include "morvax/client/contract.h"
#include "morvax/imaging/fits.h"
#include "fits_reader.h"
#include "morvax_wrapper.h"
#include "process_runner.h"
#include "png_reader.h"
#include "morvax/imaging/preview.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- Running the tool -----------------------------------------------------
namespace runner = morvax_test;

// What a run of the tool left behind, whichever helper started it. The status starts at -1, which
// an exit status cannot be, so a run that could not be set up fails a check for 0, 1 or 2. run()
// fills both texts, run_on_terminal() puts everything in out, and run_with_stdout() fills err
// alone.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Reads in binary so that PNG bytes come back unchanged. A file that cannot be opened gives an
// empty string, which the callers' comparisons with known contents then reject.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs the tool with stdout and stderr on a terminal (one pty for both),
// as a user sees it; the transcript is what the terminal received.
ToolRun run_on_terminal(const std::vector<std::string> &args, const fs::path &dir,
                        const fs::path &scenario) {
  int master = -1, slave = -1;
  // Without a terminal the default result goes back, and its status of -1 fails the caller's check
  // for 0.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    // Both streams share the one terminal, so the transcript shows "wrote" lines and progress in
    // the order they were sent, which the test of the progress line depends on.
    dup2(slave, 1);
    dup2(slave, 2);
    // _exit() and not exit(): the child is a copy of the test program, and exit() would run that
    // program's exit handlers and flush its buffered output a second time. 126 and 127 follow the
    // shell's habit for a command that could not be run or was not found.
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("MORVAX_SIM_SCENARIO", scenario.c_str(), 1);
    std::vector<char *> argv;
    // execv() takes pointers to writable characters, so the path and the arguments are copied into
    // strings that stay alive until the call replaces the process.
    std::string tool = MORVAX_CAPTURE_PATH;
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent gives up its copy of the child's side. While it held one, the terminal would still
  // count as open after the tool ended, and the read below would not report the end.
  close(slave);
  ToolRun run;
  char chunk[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Twenty seconds without any output end the loop, so a tool that hangs silently does not leave
    // this read waiting for good.
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;  // EIO once the child's side is closed
    run.out.append(chunk, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  // Waits after the output has been read: a tool whose terminal buffer is full blocks on its
  // write, and waiting first could leave both sides stuck.
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// --- What the files and the journal hold ----------------------------------

// FITS values back into the camera's interleaved little-endian bytes.
std::vector<std::uint8_t> camera_bytes(const fits_reader::Image &image, int sample_bytes) {
  // FITS stores a colour image one plane after the other, while the camera's buffer holds the
  // channels of a pixel side by side. Two RGB pixels read as R0 R1 G0 G1 B0 B1 come out as R0 G0
  // B0 R1 G1 B1. With a single channel the order does not change.
  const std::size_t plane = std::size_t(image.axes[0]) * std::size_t(image.axes[1]);
  const std::size_t channels = image.axes.size() == 3 ? std::size_t(image.axes[2]) : 1;
  std::vector<std::uint8_t> bytes;
  for (std::size_t p = 0; p < plane; ++p)
    for (std::size_t c = 0; c < channels; ++c) {
      long v = image.values[c * plane + p];
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      // The low byte has already been added, so the high byte follows it: a sample of 0x1234
      // becomes 34 12. Eight-bit samples take one byte and skip this.
      if (sample_bytes == 2) bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  return bytes;
}

// Reads the simulator's stamp back out of the pixels. An image with fewer than two axes gives
// nothing instead of indexing past the end, so callers can use the result as a test that the file
// holds a whole frame of the camera.
std::optional<morvax_sim::Stamp> stamp_in(const fits_reader::Image &image) {
  if (image.axes.size() < 2) return std::nullopt;
  const auto bytes = camera_bytes(image, image.equivalent_type == BYTE_IMG ? 1 : 2);
  return morvax_sim::read_stamp(bytes.data(), bytes.size());
}

// One line of the simulator's journal: the operation's name, its arguments and its result. The
// last two stay as JSON because their shape depends on the operation.
struct Call {
  std::string op;
  nlohmann::json args, result;
};

// Returns the calls in the order the journal has them. A journal that does not exist gives an
// empty list, but a line that is not JSON or lacks one of the three members throws, which is how
// AStandardOutputThatCannotBeWrittenIsSaidAndNeverReused notices foreign text in the journal.
std::vector<Call> journal_calls(const fs::path &journal) {
  std::vector<Call> calls;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) {
    auto entry = nlohmann::json::parse(line);
    calls.push_back({entry.at("op"), entry.at("args"), entry.at("result")});
  }
  return calls;
}

std::vector<std::string> ops_of(const std::vector<Call> &calls) {
  std::vector<std::string> ops;
  for (const auto &c : calls) ops.push_back(c.op);
  return ops;
}

// The last `n` operations of the journal.
std::vector<std::string> last_ops(const fs::path &journal, std::size_t n) {
  // A journal with fewer than n operations comes back whole, so comparing it with a longer
  // expected list fails cleanly. With n = 0 the result is empty whatever the journal holds.
  auto ops = ops_of(journal_calls(journal));
  if (ops.size() > n) ops.erase(ops.begin(), ops.end() - static_cast<long>(n));
  return ops;
}

// The order is the point: live capture stops, then the camera closes, then the SDK is released.
// Tests of a series compare it with the last three operations of the journal.
const std::vector<std::string> live_shutdown = {"StopMORVAXLive", "CloseMORVAX",
                                                "ReleaseMORVAXResource"};
// The end of a run that did not start live capture. It is also the last two steps of
// live_shutdown, so tests that cover both kinds of run check this pair first and the live stop
// separately.
const std::vector<std::string> shutdown = {"CloseMORVAX", "ReleaseMORVAXResource"};

// ran stays false when the program is not installed. Callers look at it before clean(), because an
// empty report would otherwise count as a failed verification.
struct Fitsverify {
  bool ran = false;
  std::string report;
  // Looks for the exact summary with both counts at zero, so a mere warning makes a file unclean.
  // A report that lacks the summary line is not clean either.
  bool clean() const {
    return report.find("Verification found 0 warning(s) and 0 error(s)") != std::string::npos;
  }
};

// A program on PATH, or "" when there is none.
fs::path on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  // Empty entries of PATH are passed over; by convention they mean the current folder, and the
  // lookup should not depend on where the test runs.
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0)
      return fs::path(folder) / name;
  return {};
}

Fitsverify fitsverify(const fs::path &file) {
  Fitsverify v;
  runner::ProcessRequest request{on_path("fitsverify"), {file.string()}};
  // No program means no verdict: the caller gets ran = false and skips that one check.
  if (request.program.empty()) return v;
  auto result = runner::run_process(request);
  v.ran = true;
  v.report = result.out + result.err;
  return v;
}

using png_reader::Png;
using png_reader::read_png;

// The files of a folder whose names start with `prefix`, sorted.
std::vector<std::string> files_starting(const fs::path &dir, const std::string &prefix) {
  // Returns names and not paths, and does not filter by kind, so folders count as well. A short
  // prefix can match files the tests made themselves: "s" also finds scenario.json.
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Temporary files the tool left ("." + name + random suffix).
std::vector<std::string> leftovers(const fs::path &dir) {
  // The directory iterator leaves out "." and "..", so whatever is listed here is a real hidden
  // entry. Tests compare the result with an empty list after successes, refusals and signals
  // alike.
  return files_starting(dir, ".");
}

// A file system mounted on a folder of the test's own, unmounted at the end.
class Mount {
 public:
  // Makes a small file system so that a full disk can be had on demand. Where the process may not
  // mount, the result is empty and the caller skips its case instead of failing it.
  static std::optional<Mount> tmpfs(const fs::path &at, std::size_t bytes) {
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("morvax_test", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::nullopt;
    return Mount(at);
  }
  static std::optional<Mount> read_only(const fs::path &at) {
    fs::create_directories(at);
    // Read-only takes two calls, because Linux does not apply the read-only flag when a bind mount
    // is created, but does on a later remount. The folder is bound onto itself so that it keeps
    // its path.
    if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
    // The object takes charge of the mount before the second call, so if the remount fails, its
    // destructor undoes the bind on the way out.
    Mount m(at);
    if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return std::nullopt;
    return m;
  }
  // Empties the source's path, since a moved-from Mount is still destroyed and would otherwise
  // unmount the folder its successor is using. It is noexcept so that a growing vector moves the
  // elements.
  Mount(Mount &&other) noexcept : at_(std::exchange(other.at_, {})) {}
  ~Mount() {
    // MNT_DETACH takes the mount out of the tree at once even when something still uses it, so a
    // busy file does not keep the folder from being cleaned up.
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

 private:
  // Private, because it adopts a mount that must already exist; tmpfs() and read_only() call it
  // just after the mount succeeded.
  explicit Mount(fs::path at) : at_(std::move(at)) {}
  fs::path at_;
};

// --- The fixture ----------------------------------------------------------

class CaptureTool : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::fresh_test_directory(::testing::TempDir()); }
  void TearDown() override {
    // The mounts go before the folder: remove_all() cannot delete a folder that is a mount point,
    // nor files inside a read-only one.
    mounts_.clear();
    // A failed test keeps its files for a look afterwards. They stay until the same test runs
    // again from this build tree, when SetUp() starts with a fresh folder.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // A scenario with a small chip, a journal, no waiting unless `extra`
  // (JSON members, without braces) sets a time scale.
  fs::path scenario(const std::string &extra = "", const std::string &name = "scenario.json") {
    fs::path path = dir_ / name;
    std::string members =
        "\"camera_id\": \"MVX-TEST-42\", \"journal\": \"" + journal().string() + "\"";
    // A plain text search decides whether the default is left out, so that the JSON does not hold
    // the same member twice. A test that passes "chip": {} therefore gets the simulator's own chip
    // size, which the previews show to be 3072 pixels wide, and not 320x240.
    if (extra.find("\"chip\"") == std::string::npos)
      members += ", \"chip\": {\"image_width\": 320, \"image_height\": 240}";
    // A time scale of 0 makes the camera deliver without waiting. Tests about signals, pace or
    // time stamps pass their own scale, because with 0 there would be no moment in which to
    // interrupt.
    if (extra.find("\"time_scale\"") == std::string::npos) members += ", \"time_scale\": 0";
    if (!extra.empty()) members += ", " + extra;
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // written and closed before any tool can read it.
    std::ofstream(path) << "{" << members << "}\n";
    return path;
  }
  // Scenarios of one test share this journal whatever their own file name, including the one
  // written for reference_frame().
  fs::path journal() const { return dir_ / "journal.jsonl"; }

  // The common way to start the tool: it writes a scenario, runs in the test's folder and checks
  // that the process ended by itself. extra goes into the scenario, interrupts are signals to send
  // on the way, and wrap is a program with its arguments that starts the tool.
  ToolRun run(const std::vector<std::string> &args, const std::string &extra = "",
              std::vector<runner::Interrupt> interrupts = {}, const std::string &wrap = "") {
    runner::ProcessRequest request;
    request.program = MORVAX_CAPTURE_PATH;
    request.args = args;
    if (!wrap.empty()) {
      // Another program that runs the tool (prlimit).
      request.program = on_path(wrap.substr(0, wrap.find(' ')));
      // Splits the rest of wrap at blanks and puts it before the tool's own arguments. "prlimit
      // --fsize=100000 --" becomes the program prlimit with "--fsize=100000", "--", the tool's
      // path and then args.
      std::vector<std::string> front;
      std::istringstream words(wrap.substr(wrap.find(' ') + 1));
      for (std::string w; words >> w;) front.push_back(w);
      front.push_back(MORVAX_CAPTURE_PATH);
      request.args.insert(request.args.begin(), front.begin(), front.end());
    }
    // The scenario file is written again for each run, so a test may delete it in between. The
    // variable is set in the request and not in the test's own environment.
    request.set_env["MORVAX_SIM_SCENARIO"] = scenario(extra).string();
    // The tool runs inside the test's folder, so the relative names in args, and in the messages
    // compared with them, refer to files there.
    request.working_directory = dir_;
    request.timeout = 60s;
    request.interrupts = std::move(interrupts);
    auto result = runner::run_process(request);
    EXPECT_FALSE(result.timed_out) << "the tool did not end";
    // Holds for interrupted runs as well: the tool is expected to catch the signal, shut the
    // camera down and exit with 128 plus its number, not to die of it.
    EXPECT_EQ(result.term_signal, 0) << "the tool was killed by a signal";
    return {result.exit_code, result.out, result.err};
  }

  // The fixture owns the mount from here on, so it outlasts the loop that made it. The reference
  // returned points into a vector and is good until the next call, which may move the elements.
  std::optional<Mount> &mount(std::optional<Mount> m) {
    mounts_.push_back(std::move(m));
    return mounts_.back();
  }

  // Every "sequence_NNNN.fits" written reads back whole, with FRAMENUM its
  // delivery number; returns the camera's frame numbers, in file order.
  std::vector<std::uint32_t> stamps_of_series(const std::string &stem) {
    std::vector<std::uint32_t> numbers;
    // Text order is delivery order as long as the numbers have the same width, which holds for the
    // four digits used up to 9999 frames. The "_" keeps out files that merely begin with the stem.
    for (const auto &name : files_starting(dir_, stem + "_")) {
      if (name.size() < 5 || name.substr(name.size() - 5) != ".fits") continue;
      SCOPED_TRACE(name);
      auto image = fits_reader::read((dir_ / name).string());
      EXPECT_EQ(image.error, "");
      auto stamp = stamp_in(image);
      EXPECT_TRUE(stamp) << "no intact stamp: the file is not the camera's whole frame";
      // A file without a stamp adds no number, so besides the failure above, the caller also sees
      // a list shorter than it expects.
      if (!stamp) continue;
      // For "live_0003.fits" the text after the stem and "_" is "0003.fits"; stoul() reads 3 and
      // stops at the dot. The number in the name and the one in the header must agree.
      EXPECT_EQ(image.number("FRAMENUM"), double(std::stoul(name.substr(stem.size() + 1))));
      numbers.push_back(stamp->frame_number);
    }
    return numbers;
  }

  fs::path dir_;
  std::vector<std::optional<Mount>> mounts_;
};

// The camera numbers of a series that lost nothing: one_to(3) is 1, 2, 3. Compared with
// stamps_of_series() it shows a lost, doubled or swapped frame.
std::vector<std::uint32_t> one_to(std::uint32_t n) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// --- Single frames: shape, samples, keywords ------------------------------

// The same frame through the wrapper in this process: same scenario, same
// settings, the camera's first frame.
std::vector<std::uint8_t> reference_frame(const fs::path &scenario, std::uint32_t bits,
                                          std::uint32_t bin, std::uint32_t x, std::uint32_t y,
                                          std::uint32_t w, std::uint32_t h, double exposure_us,
                                          double gain, double offset, bool debayer) {
  setenv("MORVAX_SIM_SCENARIO", scenario.c_str(), 1);
  // These are EXPECTs because an ASSERT cannot be used in a function that returns a value. After a
  // failed call the function therefore goes on, and the first message printed is the one to look
  // at.
  EXPECT_EQ(C_InitMORVAXResource(), 0u);
  EXPECT_GE(C_ScanMORVAX(), 1u);
  // One byte more than the SDK's text size and filled with zeros, so the identifier is terminated
  // even if the call uses the whole of its buffer.
  char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
  EXPECT_EQ(C_GetMORVAXId(0, id), 0u);
  MORVAX_HANDLE cam = C_OpenMORVAX(id);
  EXPECT_NE(cam, nullptr);
  EXPECT_EQ(C_SetMORVAXReadMode(cam, 0), 0u);
  EXPECT_EQ(C_SetMORVAXStreamMode(cam, 0), 0u);
  EXPECT_EQ(C_InitMORVAX(cam), 0u);
  EXPECT_EQ(C_SetMORVAXDebayerOnOff(cam, debayer ? 1 : 0), 0u);
  EXPECT_EQ(C_SetMORVAXParam_Bits(cam, bits), 0u);
  EXPECT_EQ(C_SetMORVAXBinMode(cam, bin, bin), 0u);
  EXPECT_EQ(C_SetMORVAXResolution(cam, x, y, w, h), 0u);
  EXPECT_EQ(C_SetMORVAXParam_Exposure(cam, exposure_us), 0u);
  EXPECT_EQ(C_SetMORVAXParam_Gain(cam, gain), 0u);
  EXPECT_EQ(C_SetMORVAXParam_Offset(cam, offset), 0u);
  // The camera states the size, which may be more than the frame needs; the caller compares just
  // as many bytes as the FITS file holds.
  std::vector<std::uint8_t> bytes(C_GetMORVAXMemLength(cam), 0);
  std::uint32_t gw = 0, gh = 0, gb = 0, gc = 0;
  EXPECT_EQ(C_ExpMORVAXSingleFrame(cam), 0u);
  EXPECT_EQ(C_GetMORVAXSingleFrame(cam, &gw, &gh, &gb, &gc, bytes.data()), 0u);
  // Closing and releasing let the next case initialise the SDK again in this same process, which
  // lives on through all the cases of the loop.
  EXPECT_EQ(C_CloseMORVAX(cam), 0u);
  EXPECT_EQ(C_ReleaseMORVAXResource(), 0u);
  return bytes;
}

// One kind of file. args and scenario_extra produce it, and the other fields say what must be
// found in it; the same values also set up reference_frame(), so a row must describe its args
// exactly or the two frames will differ.
struct FrameCase {
  const char *name;
  std::vector<std::string> args;
  // Empty for the monochrome sensor. The test also reads it as a flag: a first character other
  // than the terminator means the colour sensor and its smaller pixels.
  const char *scenario_extra;
  // The size and origin count binned pixels: with --bin 2 and no region, the 320x240 chip gives
  // 160x120. bin applies to both axes.
  std::uint32_t bits, bin, x, y, w, h, channels;
  double exposure_ms, gain, offset;
  int equivalent_type;
  const char *bayer;  // BAYERPAT expected, nullptr: none
};

// The camera's starting gain and offset (the contract's), the tool's defaults.
const double gain0 = morvax::client::control_facts(morvax::client::Control::gain).initial;
// These starting values must stand above frame_kinds, which copies them. Objects at this level are
// initialised in the order they appear in the file, so a table placed earlier would copy zeros.
const double offset0 = morvax::client::control_facts(morvax::client::Control::offset).initial;
// Its starting exposure, in milliseconds.
const double exposure0_ms =
    morvax::client::control_facts(morvax::client::Control::exposure).initial / 1000;

// Every kind of file the tool writes.
const std::vector<FrameCase> frame_kinds = {
    {"mono 16 bits",
     {},
     "",
     16,
     1,
     0,
     0,
     320,
     240,
     1,
     exposure0_ms,
     gain0,
     offset0,
     USHORT_IMG,
     nullptr},
    {"mono 8 bits",
     {"--bits", "8"},
     "",
     8,
     1,
     0,
     0,
     320,
     240,
     1,
     exposure0_ms,
     gain0,
     offset0,
     BYTE_IMG,
     nullptr},
    {"settings, binning and region",
     {"--exposure", "2", "--gain", "33", "--offset", "12", "--bin", "2", "--region", "4,6,100,80"},
     "",
     16,
     2,
     4,
     6,
     100,
     80,
     1,
     2,
     33,
     12,
     USHORT_IMG,
     nullptr},
    {"raw colour",
     {"--bayer", "RGGB"},
     "\"sensor\": \"color\"",
     16,
     1,
     0,
     0,
     320,
     240,
     1,
     exposure0_ms,
     gain0,
     offset0,
     USHORT_IMG,
     "RGGB"},
    {"raw colour 8 bits, odd region",
     {"--bayer", "RGGB", "--bits", "8", "--region", "5,3,64,48"},
     "\"sensor\": \"color\"",
     8,
     1,
     5,
     3,
     64,
     48,
     1,
     exposure0_ms,
     gain0,
     offset0,
     BYTE_IMG,
     "BGGR"},
    {"raw colour, region odd in x",
     {"--bayer", "RGGB", "--region", "1,0,64,48"},
     "\"sensor\": \"color\"",
     16,
     1,
     1,
     0,
     64,
     48,
     1,
     exposure0_ms,
     gain0,
     offset0,
     USHORT_IMG,
     "GRBG"},
    {"raw colour binned",
     {"--bayer", "RGGB", "--bin", "2"},
     "\"sensor\": \"color\"",
     16,
     2,
     0,
     0,
     160,
     120,
     1,
     exposure0_ms,
     gain0,
     offset0,
     USHORT_IMG,
     "RGGB"},
    {"colour, debayered",
     {"--debayer", "--bayer", "RGGB", "--region", "0,0,64,32"},
     "\"sensor\": \"color\"",
     16,
     1,
     0,
     0,
     64,
     32,
     3,
     exposure0_ms,
     gain0,
     offset0,
     USHORT_IMG,
     nullptr},
};

// Each file is checked from several sides: the line the tool prints, the file's shape, the stamp
// in its pixels, the same frame taken in this process, the keywords and, where installed,
// fitsverify.
TEST_F(CaptureTool, EveryKindOfFrameReadsBackWithItsSamplesAndKeywordsAndPassesFitsverify) {
  for (const auto &c : frame_kinds) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(c.name) + ".fits";
    auto args = c.args;
    args.push_back(file);
    // This time and the one after the run bracket the moment that DATE-OBS must fall in.
    const auto before = std::chrono::system_clock::now();
    ToolRun r = run(args, c.scenario_extra);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard error is a pipe here and not a terminal, so not even a progress line may appear on
    // it.
    EXPECT_EQ(r.err, "");
    std::string shape =
        std::to_string(c.w) + "x" + std::to_string(c.h) + (c.channels == 3 ? "x3" : "");
    EXPECT_EQ(r.out, "wrote " + file + " (" + shape + ", " + std::to_string(c.bits) + " bits)\n");

    auto image = fits_reader::read((dir_ / file).string());
    ASSERT_EQ(image.error, "");
    EXPECT_EQ(image.equivalent_type, c.equivalent_type);
    // An ASSERT, since camera_bytes() below works out its indexes from these axes.
    ASSERT_EQ(image.axes, fits_reader::frame_axes(c.w, c.h, c.channels));

    // The samples are the camera's frame: its stamp, and every byte of
    // the same frame taken here.
    auto bytes = camera_bytes(image, c.bits == 8 ? 1 : 2);
    auto stamp = morvax_sim::read_stamp(bytes.data(), bytes.size());
    ASSERT_TRUE(stamp) << "no stamp in the FITS data";
    // The stamp counts in microseconds and the table in milliseconds: 2 ms must be found as 2000.
    EXPECT_EQ(stamp->exposure_us, std::uint32_t(c.exposure_ms * 1000));
    EXPECT_EQ(stamp->gain, c.gain);
    EXPECT_EQ(stamp->bin_x, c.bin);
    EXPECT_EQ(stamp->bits, c.bits);
    EXPECT_EQ(stamp->channels, c.channels);
    EXPECT_EQ(stamp->width, c.w);
    // Read before reference_frame() runs, because that scenario names the same journal. Taken
    // later, the temperature looked up below could be the reference's and not the tool's.
    auto calls = journal_calls(journal());
    auto reference =
        reference_frame(scenario(c.scenario_extra, "reference.json"), c.bits, c.bin, c.x, c.y, c.w,
                        c.h, c.exposure_ms * 1000, c.gain, c.offset, c.channels == 3);
    // Must hold before the comparison, which walks the reference for as many bytes as the file has
    // and would otherwise read past its end.
    ASSERT_GE(reference.size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reference.begin()))
        << "the FITS samples differ from the camera's frame";

    // The pixel size grows with the bin: the monochrome sensor's 4.5 becomes 9.0 at bin 2, and the
    // colour sensor's 2.9 becomes 5.8. Three keywords carry it and have to agree.
    const std::pair<const char *, double> numbers[] = {
        {"EXPTIME", c.exposure_ms / 1000},
        {"GAIN", c.gain},
        {"OFFSET", c.offset},
        {"XBINNING", c.bin},
        {"YBINNING", c.bin},
        {"XORGSUBF", c.x},
        {"YORGSUBF", c.y},
        {"XPIXSZ", c.bin * (c.scenario_extra[0] ? 2.9 : 4.5)},
        {"PIXSIZE1", c.bin * (c.scenario_extra[0] ? 2.9 : 4.5)},
        {"PIXSIZE2", c.bin * (c.scenario_extra[0] ? 2.9 : 4.5)},
    };
    for (const auto &[key, value] : numbers) {
      // An ASSERT because the next line dereferences the value; a keyword that is not there would
      // be an empty optional.
      ASSERT_TRUE(image.number(key)) << key;
      EXPECT_NEAR(*image.number(key), value, 1e-9) << key;
    }
    EXPECT_EQ(image.text("INSTRUME"), "MVX-TEST-42");
    EXPECT_EQ(image.text("IMAGETYP"), "Light Frame");
    // A delivery number belongs to a series and a set temperature to a run with --cooler. For a
    // plain single frame both cards must be absent and not hold a placeholder.
    EXPECT_FALSE(image.cards.count("FRAMENUM"));
    EXPECT_FALSE(image.cards.count("SET-TEMP"));
    if (c.bayer) {
      // The pattern describes the stored image's own first pixels, so it shifts with the region:
      // RGGB from origin 5,3, odd both ways, starts on the blue site and reads BGGR. Because the
      // shift is already in the pattern, the two offsets are 0.
      EXPECT_EQ(image.text("BAYERPAT"), c.bayer);
      EXPECT_EQ(image.number("XBAYROFF"), 0.0);
      EXPECT_EQ(image.number("YBAYROFF"), 0.0);
    } else {
      EXPECT_FALSE(image.cards.count("BAYERPAT"));
      EXPECT_FALSE(image.cards.count("XBAYROFF"));
    }
    // CCD-TEMP is what the camera reported during this run.
    std::optional<double> reported;
    // Later readings overwrite earlier ones, so the last temperature the tool read is the one
    // compared with the header.
    for (const auto &call : calls)
      if (call.op == "GetMORVAXParam" && call.args.at("control") == 14)
        reported = call.result.get<double>();
    ASSERT_TRUE(reported) << "the tool read no temperature";
    ASSERT_TRUE(image.number("CCD-TEMP"));
    EXPECT_NEAR(*image.number("CCD-TEMP"), *reported, 0.005);
    // DATE-OBS: the run's start, to the millisecond, in UTC.
    auto date = image.text("DATE-OBS");
    ASSERT_TRUE(date);
    auto ms = [](auto t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    // Compared as text. That orders times correctly because both sides have the same ISO 8601
    // layout, with the largest unit first and fixed widths.
    EXPECT_GE(*date, morvax::imaging::iso8601_utc(ms(before)));
    EXPECT_LE(*date, morvax::imaging::iso8601_utc(ms(after)));
    EXPECT_EQ(last_ops(journal(), 2), shutdown);

    auto verified = fitsverify(dir_ / file);
    if (verified.ran) EXPECT_TRUE(verified.clean()) << verified.report;
  }
  // Comes after the loop, so all the other checks have been made; the skip only records that this
  // one was not.
  if (on_path("fitsverify").empty()) GTEST_SKIP() << "fitsverify is not installed";
}

// Checks what the typed options become as header cards. A case lists the keywords it is about, as
// texts or as numbers, and leaves the others alone.
TEST_F(CaptureTool, WhatTheUserTellsGoesIntoTheHeader) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<const char *, const char *>> texts;
    std::vector<std::pair<const char *, double>> numbers;
  };
  const Case cases[] = {
      {{"--frame-type", "dark"}, {{"IMAGETYP", "Dark Frame"}}, {}},
      {{"--frame-type", "BIAS"}, {{"IMAGETYP", "Bias Frame"}}, {}},
      {{"--frame-type", "flat", "--filter", "Ha 7nm"},
       {{"IMAGETYP", "Flat Field"}, {"FILTER", "Ha 7nm"}},
       {}},
      {{"--object", "M 31", "--telescope", "Newton 200/1000", "--observer", "O'Brien",
        "--focal-length", "1000", "--aperture", "203.2"},
       {{"OBJECT", "M 31"}, {"TELESCOP", "Newton 200/1000"}, {"OBSERVER", "O''Brien"}},
       {{"FOCALLEN", 1000}, {"APTDIA", 203.2}}},
      {{"--cooler", "-10"}, {}, {{"SET-TEMP", -10}}},
  };
  for (const auto &c : cases) {
    // The first two arguments name the case in a failure, so each row must have at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto args = c.args;
    // The cases write to the same name in turn, and without this the second would be refused
    // because the file exists.
    args.push_back("--overwrite");
    args.push_back("h.fits");
    ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto image = fits_reader::read((dir_ / "h.fits").string());
    ASSERT_EQ(image.error, "");
    // FITS writes a quote inside a text as two, and the reader hands the card's text back in that
    // form. That is why the table expects O''Brien for the O'Brien that was typed.
    for (const auto &[key, value] : c.texts) EXPECT_EQ(image.text(key), value) << key;
    for (const auto &[key, value] : c.numbers) EXPECT_EQ(image.number(key), value) << key;
    auto verified = fitsverify(dir_ / "h.fits");
    if (verified.ran) EXPECT_TRUE(verified.clean()) << verified.report;
  }
}

// --- Live series: no frame lost without a word ----------------------------

TEST_F(CaptureTool, EveryLiveFrameIsWrittenInOrderWithItsPreviewAtFullSizeInRealTime) {
  // Full-size frames with previews at the camera's own pace: every frame
  // the camera delivers is written, whatever the machine's speed.
  const std::uint32_t frames = 8;
  // The empty chip member selects the simulator's full-size frame and the scale of 1 its real
  // pace, so the writer has to keep up with 100 ms exposures while it also makes previews.
  ToolRun r =
      run({"--count", std::to_string(frames), "-e", "100", "--preview", "live.png", "live.fits"},
          "\"time_scale\": 1, \"chip\": {}");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stamps_of_series("live"), one_to(frames));
  // One FITS file and one preview for each frame: 16 names for 8 frames.
  EXPECT_EQ(files_starting(dir_, "live_").size(), 2 * frames);
  for (std::uint32_t i = 1; i <= frames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "live_%04u.png", i);
    EXPECT_EQ(read_png(dir_ / name).width, 3072u) << name;
    EXPECT_NE(r.out.find(std::string("wrote ") + name + "\n"), std::string::npos) << name;
  }
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  EXPECT_EQ(last_ops(journal(), 3), live_shutdown);
}

// When each file's light fell, against the camera's journal at time_scale
// 1: DATE-OBS and DATE-END within TIMSYER of the exposure (give or take
// the journal's 50 microseconds), in UTC, with the clock named. The
// uncertainty is measured, so a loaded machine widens it: the bound on its
// size (5 ms for single frames, an interval of 20 ms for live ones) is
// held by the median frame.
TEST_F(CaptureTool, EveryFileSaysWhenItsLightFellWithinItsUncertainty) {
  // runs says how often the tool is started. A single frame gives one measurement for each run, so
  // it is run three times, while the series gives eight in one run.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int runs;
    double median_bound_s;
  };
  const Case cases[] = {
      {"single frames", {"-e", "20", "t.fits"}, 3, 0.005},
      {"a live series", {"--count", "8", "-e", "20", "t.fits"}, 1, 0.020},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> widths;
    for (int n = 0; n < c.runs; ++n) {
      ToolRun r = run(c.args, "\"time_scale\": 1");
      ASSERT_EQ(r.status, 0) << r.err;
      // The journal's exposure by frame number.
      std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> light;
      // Builds a table from the camera's frame number to the start and end of its light, in
      // microseconds. Entries of the journal without these times are passed over. The number in a
      // file's stamp then finds the exposure that made it.
      std::ifstream in(journal());
      for (std::string line; std::getline(in, line);)
        if (auto entry = nlohmann::json::parse(line); entry.contains("exposure_start_utc"))
          light[entry.at("frame")] = {*test_support::utc_us(entry.at("exposure_start_utc")),
                                      *test_support::utc_us(entry.at("exposure_end_utc"))};
      std::vector<std::string> files;
      for (const auto &name : files_starting(dir_, "t"))
        if (name.ends_with(".fits")) files.push_back(name);
      // Tied to the two rows above: a case with one run is the series of 8, a case with more
      // writes one file each time.
      ASSERT_EQ(files.size(), c.runs == 1 ? 8u : 1u);
      for (const std::string &name : files) {
        SCOPED_TRACE(name);
        auto image = fits_reader::read((dir_ / name).string());
        ASSERT_EQ(image.error, "");
        const auto stamp = stamp_in(image);
        ASSERT_TRUE(stamp);
        ASSERT_TRUE(light.count(stamp->frame_number));
        const auto [start, end] = light.at(stamp->frame_number);
        EXPECT_EQ(image.text("TIMESYS"), "UTC");
        EXPECT_EQ(image.text("TIMESRC"), "host clock bracketing the SDK calls");
        const auto obs = test_support::utc_us(image.text("DATE-OBS").value_or(""));
        const auto date_end = test_support::utc_us(image.text("DATE-END").value_or(""));
        ASSERT_TRUE(obs && date_end && image.number("TIMSYER"));
        // TIMSYER is in seconds and the times compared are in microseconds. An uncertainty of
        // 0.002 becomes 2000, and the start may then be off by up to 2050.
        const double unc_us = *image.number("TIMSYER") * 1e6;
        EXPECT_GE(unc_us, 0);
        EXPECT_LE(std::llabs(*obs - start), unc_us + 50) << *obs << " for " << start;
        EXPECT_LE(std::llabs(*date_end - end), unc_us + 50) << *date_end << " for " << end;
        widths.push_back(unc_us / 1e6);
        // Removed once checked: the next run writes the same name without --overwrite and would be
        // refused, and the count of files above expects just its own.
        fs::remove(dir_ / name);
      }
    }
    std::sort(widths.begin(), widths.end());
    // The sorted list's middle element: index 1 of 3, and index 4 of 8, the upper of the two
    // middle ones. The median lets one slow frame pass where a maximum would fail on a busy
    // machine.
    EXPECT_LT(widths[widths.size() / 2], c.median_bound_s);
  }
}

TEST_F(CaptureTool, FramesThePoolCannotHoldAreCountedAndReported) {
  // The camera delivers at once (time scale 0); a pool of 6 small frames
  // fills while the writer writes files with previews.
  const std::uint32_t frames = 2000;
  // A frame takes 320 x 240 x 2 = 153600 bytes, so 1M (1048576 bytes) has room for 6. --quiet
  // leaves the message about lost frames in place, as the checks below need it.
  ToolRun r =
      run({"--count", std::to_string(frames), "--pool-size", "1M", "-p", "d.png", "-q", "d.fits"});
  // Losing frames makes the run a failure even though the kept files are good, so a script does
  // not take an incomplete series for a whole one.
  EXPECT_EQ(r.status, 1) << r.err;
  const auto at = r.err.find(" frames could not be kept");
  ASSERT_NE(at, std::string::npos) << r.err;
  // Goes back from the phrase to the start of its own message, since other lines may come before
  // it. The 16 skipped next is the length of "morvax_capture: ", after which the text reads as
  // number, "of", number.
  const auto start = r.err.rfind("morvax_capture: ", at);
  std::istringstream counts(r.err.substr(start + 16));
  std::uint32_t not_kept = 0, total = 0;
  std::string of;
  counts >> not_kept >> of >> total;
  EXPECT_EQ(total, frames);
  EXPECT_GT(not_kept, 0u);
  // What was kept is whole, in order, numbered by delivery: the frame
  // stamps rise with the file numbers, and files + not kept = delivered.
  auto numbers = stamps_of_series("d");
  // Each of the 2000 frames has to turn up once, either as a file or in the number reported as not
  // kept.
  EXPECT_EQ(numbers.size() + not_kept, frames);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  for (const auto &name : files_starting(dir_, "d_")) {
    if (name.find(".fits") == std::string::npos) continue;
    auto image = fits_reader::read((dir_ / name).string());
    // For "d_0012.fits" the text from the third character gives 12. The file number must equal the
    // camera's own, so frames that were dropped leave gaps in the numbering and are not closed up.
    EXPECT_EQ(stamp_in(image)->frame_number, std::stoul(name.substr(2))) << name;
  }
  EXPECT_EQ(last_ops(journal(), 3), live_shutdown);
}

// --- Signals --------------------------------------------------------------

TEST_F(CaptureTool, SignalsStopTheCameraAndLeaveOnlyWholeFiles) {
  // interrupts pairs a signal with a text in the tool's output or with a delay. status is 128 plus
  // the signal's number: 130 for SIGINT (2) and 143 for SIGTERM (15).
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<runner::Interrupt> interrupts;
    int status;
    std::vector<std::string> journal_tail;
  };
  // The cases stop a run while it writes, while it is already shutting down, while it exposes and
  // while it waits for the cooler. Repeated signals must not cut the shutdown short, so the third
  // case expects the same journal end as the first.
  const Case cases[] = {
      {"SIGINT in a live series",
       {"--count", "50", "-e", "100", "-p", "s.png", "s.fits"},
       {{SIGINT, "wrote s_0002.png"}},
       130,
       live_shutdown},
      {"SIGTERM in a live series",
       {"--count", "50", "-e", "100", "-p", "s.png", "s.fits"},
       {{SIGTERM, "wrote s_0002.fits"}},
       143,
       live_shutdown},
      {"a second SIGINT while shutting down",
       {"--count", "50", "-e", "100", "-p", "s.png", "s.fits"},
       {{SIGINT, "wrote s_0003.fits"}, {SIGINT, "", 1ms}, {SIGINT, "", 5ms}},
       130,
       live_shutdown},
      {"SIGINT during a long exposure",
       {"-e", "20000", "s.fits"},
       {{SIGINT, "", 500ms}},
       130,
       shutdown},
      {"SIGTERM while waiting for the cooler",
       {"--cooler", "-30", "--wait-temp", "0.5", "s.fits"},
       {{SIGTERM, "", 500ms}},
       143,
       shutdown},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's files. This removes scenario.json as well, which run() writes
    // again.
    for (const auto &name : files_starting(dir_, "s")) fs::remove(dir_ / name);
    // Real time and the full-size chip, so that there is work under way when the signal arrives.
    ToolRun r = run(c.args, "\"time_scale\": 1, \"chip\": {}", c.interrupts);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("interrupted by SIG"), std::string::npos) << r.err;
    EXPECT_EQ(last_ops(journal(), c.journal_tail.size()), c.journal_tail);
    // Every file left is whole, and has its "wrote" line.
    for (const auto &name : files_starting(dir_, "s")) {
      // The scenario begins with the same letter as the output files, and it is not something the
      // tool wrote.
      if (name == "scenario.json") continue;
      SCOPED_TRACE(name);
      const bool png = name.find(".png") != std::string::npos;
      // A preview's line ends after its name, while a FITS file's goes on with the shape in
      // brackets. Looking for the character that follows also keeps a name from matching as the
      // beginning of a longer one.
      EXPECT_NE(r.out.find("wrote " + name + (png ? "\n" : " (")), std::string::npos) << r.out;
      if (png)
        EXPECT_EQ(read_png(dir_ / name).width, 3072u);
      else
        EXPECT_TRUE(stamp_in(fits_reader::read((dir_ / name).string())));
    }
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  }
}

// --- Files: whole or not at all, and only regular files replaced ---------

TEST_F(CaptureTool, WhatIsNotARegularFileIsNeverReplaced) {
  // Creating a device node needs a privilege that an ordinary user lacks; the ASSERT then ends the
  // test at once with the system's reason.
  ASSERT_EQ(::mknod((dir_ / "device.fits").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0)
      << std::strerror(errno);
  ASSERT_EQ(::mkfifo((dir_ / "fifo.fits").c_str(), 0666), 0);
  fs::create_directory(dir_ / "folder.fits");
  // Both links lead here. If the tool followed one of them, this content would be lost, which is
  // what the check at the end looks for.
  std::ofstream(dir_ / "target.fits") << "precious";
  fs::create_symlink("target.fits", dir_ / "link.fits");
  fs::create_symlink("target.fits", dir_ / "link.png");
  std::ofstream(dir_ / "same.fits") << "precious";
  // Two names for one file, both of them regular, so looking at the kind of file is not enough.
  // The tool has to notice that the preview would overwrite the FITS file it belongs to.
  fs::create_hard_link(dir_ / "same.fits", dir_ / "same.png");

  struct Case {
    std::vector<std::string> args;
    // Empty for the series, whose message names a numbered file instead of the one typed; the loop
    // puts that text in.
    std::string message;
  };
  const Case cases[] = {
      {{"device.fits"}, "device.fits is a character device, not a regular file"},
      {{"fifo.fits"}, "fifo.fits is a FIFO, not a regular file"},
      {{"folder.fits"}, "folder.fits is a directory, not a regular file"},
      {{"link.fits"}, "link.fits is a symbolic link, not a regular file"},
      {{"-p", "link.png", "new.fits"}, "link.png is a symbolic link, not a regular file"},
      {{"-p", "same.png", "same.fits"},
       "the preview same.png and the FITS file same.fits are the same file"},
      {{"--count", "2", "-p", "folder.png", "s.fits"}, ""},
  };
  // Blocks the second preview of the series and not the first. The run must still be refused
  // before the camera is used, so the check has to cover all the numbered names in advance.
  fs::create_directory(dir_ / "folder_0002.png");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    // Removed so that a journal found after the run can only come from this run, which would mean
    // the SDK had been called.
    fs::remove(journal());
    auto args = c.args;
    // With --overwrite given, a refusal cannot be due to the file merely existing; it must come
    // from what kind of file it is.
    args.insert(args.begin(), "--overwrite");
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string message =
        c.message.empty() ? "folder_0002.png is a directory, not a regular file" : c.message;
    EXPECT_NE(r.err.find("morvax_capture: " + message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(journal())) << "the camera was touched";
  }
  EXPECT_TRUE(fs::is_character_file(dir_ / "device.fits"));
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.fits"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.fits"));
  // Also shows that nothing was written into the folder in place of being written over it.
  EXPECT_TRUE(fs::is_empty(dir_ / "folder.fits"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.fits"));
  EXPECT_EQ(slurp(dir_ / "target.fits"), "precious");
  EXPECT_EQ(slurp(dir_ / "same.fits"), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "new.fits"));
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

TEST_F(CaptureTool, ExistingFilesAreKeptUnlessOverwriteIsAsked) {
  std::ofstream(dir_ / "keep.fits") << "precious";
  ToolRun r = run({"keep.fits"});
  EXPECT_EQ(r.status, 1);
  // The whole of standard error is compared, so this case also fails if the tool adds a second
  // line.
  EXPECT_EQ(r.err, "morvax_capture: keep.fits exists (use --overwrite to replace it)\n");
  EXPECT_EQ(slurp(dir_ / "keep.fits"), "precious");
  EXPECT_FALSE(fs::exists(journal())) << "the camera was touched";

  // One existing file of a live sequence, or an existing preview, is enough.
  std::ofstream(dir_ / "seq_0002.fits") << "precious";
  // The file in the way is the second of three. seq_0001.fits must not appear, which shows that
  // the names are checked together before the first is written.
  r = run({"--count", "3", "seq.fits"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("seq_0002.fits exists"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "seq_0001.fits"));
  std::ofstream(dir_ / "view.png") << "precious";
  // An existing preview stops the FITS file too, so a run does not leave one half of the pair.
  r = run({"--preview", "view.png", "new.fits"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("view.png exists"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "new.fits"));

  r = run({"--overwrite", "keep.fits"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto image = fits_reader::read((dir_ / "keep.fits").string());
  ASSERT_EQ(image.error, "");
  // Shows that a real frame took the place of the text, at the size of the scenario's chip.
  EXPECT_EQ(image.axes, (std::vector<long>{320, 240}));
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

TEST_F(CaptureTool, AWriteErrorIsAFailureThatLeavesNothingUnderTheFinalName) {
  // A 320x240 16-bit FITS file is 156 KB (54 blocks of 2880 bytes).
  struct Case {
    const char *name;
    const char *folder;       // where the files go, inside the test's folder
    // Chosen against the file size above. 3 x 160 KB is 491520 bytes, where three files fit but
    // four need more than 622080; 170 KB holds one FITS file but not its preview as well; 64 KB
    // does not hold even one.
    std::size_t tmpfs_bytes;  // 0: read-only bind mount
    const char *wrap;         // program running the tool, or ""
    std::vector<std::string> args;
    std::string message;
    // How many FITS files must be there afterwards, each of them whole. Files finished before the
    // error stay; the one that failed leaves no trace.
    std::uint32_t files_kept;
    std::vector<std::string> journal_tail;
  };
  // The read-only folder expects no journal operations, because the tool finds it out before it
  // touches the camera. The other cases fail while writing, so the camera must be closed and
  // released. The file size limit of 100000 bytes is below the size of one frame.
  const Case cases[] = {
      {"a full disk in a live series",
       "small",
       3 * 160 * 1024,
       "",
       {"--count", "10", "small/f.fits"},
       "cannot write small/f_0004.fits: No space left on device (written: 3 of 10 frame(s); "
       "not written: 7 frame(s))",
       3,
       live_shutdown},
      {"a full disk for one frame",
       "tiny",
       64 * 1024,
       "",
       {"tiny/f.fits"},
       "cannot write tiny/f.fits: No space left on device",
       0,
       shutdown},
      {"a full disk for the preview",
       "preview",
       170 * 1024,
       "",
       {"-p", "preview/f.png", "--bin", "1", "preview/f.fits"},
       "cannot write preview/f.png: No space left on device (written: 1 of 1 frame(s) and 0 "
       "preview(s); not written: 0 frame(s) and 1 preview(s))",
       1,
       shutdown},
      {"a read-only folder",
       "readonly",
       0,
       "",
       {"--count", "2", "readonly/f.fits"},
       "cannot write readonly/f_0001.fits: its folder readonly: Read-only file system",
       0,
       {}},
      {"a file size limit",
       "limited",
       1024 * 1024,
       "prlimit --fsize=100000 --",
       {"limited/f.fits"},
       "cannot write limited/f.fits: File too large",
       0,
       shutdown},
  };
  bool skipped = false;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.folder;
    auto &m = mount(c.tmpfs_bytes ? Mount::tmpfs(folder, c.tmpfs_bytes) : Mount::read_only(folder));
    // The part of wrap before the first blank, or an empty text when there is no wrapper, in which
    // case nothing is looked up on PATH.
    const std::string wrapper = std::string(c.wrap).substr(0, std::string(c.wrap).find(' '));
    // A mount needs privileges and prlimit may not be installed. Such a case is named on the
    // output and passed over, and the others still run.
    if (!m || (!wrapper.empty() && on_path(wrapper).empty())) {
      std::cout << "[  SKIPPED ] " << c.name << ": cannot mount here or no prlimit\n";
      skipped = true;
      continue;
    }
    ToolRun r = run(c.args, "", {}, c.wrap);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("morvax_capture: " + c.message), std::string::npos) << r.err;
    // What is there is whole; nothing else, no temporary file.
    std::vector<std::string> names;
    // Lists the folder without a filter, so a temporary file with a leading dot makes the
    // comparison below fail as well.
    for (const auto &e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (std::uint32_t i = 1; i <= c.files_kept; ++i) {
      char name[32];
      // A series is recognised by its first argument, so a new row for a series has to begin with
      // --count. For a single file the format has no place for the number, which is then ignored.
      std::snprintf(name, sizeof name, c.args[0] == "--count" ? "f_%04u.fits" : "f.fits", i);
      expected.push_back(name);
      EXPECT_EQ(fits_reader::read((folder / name).string()).error, "") << name;
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(last_ops(journal(), c.journal_tail.size()), c.journal_tail);
  }
  if (skipped) GTEST_SKIP() << "some cases need mounts or prlimit";
}

// --- Names and options ----------------------------------------------------

TEST_F(CaptureTool, BadCommandLinesAreRefusedBeforeTheCameraIsTouched) {
  // A line that cannot be understood ends with status 2, while a run that fails on the way ends
  // with 1. The message must open standard error and be followed by the hint at --help.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"x.png"}, "the output 'x.png' must end in .fits, .fit or .fts"},
      {{"x.fits.txt"}, "the output 'x.fits.txt' must end in .fits, .fit or .fts"},
      {{"-p", "x.fits", "y.fits"}, "the preview 'x.fits' must end in .png"},
      {{"-p", "p.jpg", "y.fits"}, "the preview 'p.jpg' must end in .png"},
      {{"--exposure", "0", "x.fits"}, "--exposure: 0 is out of range"},
      {{"--bits", "10", "x.fits"}, "--bits: 10 is out of range (8 or 16)"},
      {{"--bayer", "RGBG", "x.fits"}, "--bayer: 'RGBG' is not one of RGGB, BGGR, GRBG, GBRG"},
      {{"--frame-type", "science", "x.fits"}, "--frame-type: 'science' is not one of"},
      {{"--wait-temp", "1", "x.fits"}, "--wait-temp needs --cooler TARGET"},
      {{"--pool-size", "10", "x.fits"}, "--pool-size: 10 is out of range"},
      {{"--colour", "x.fits"}, "unknown option '--colour'"},
      {{}, "no output file"},
  };
  for (const auto &[args, message] : cases) {
    SCOPED_TRACE(message);
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("morvax_capture: " + message, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Try 'morvax_capture --help'."), std::string::npos);
    EXPECT_EQ(r.out, "");
    // The journal is not removed between cases because it must not come into being at all; one
    // case that reached the SDK would make this fail from then on.
    EXPECT_FALSE(fs::exists(journal())) << "the camera was touched";
  }
  ToolRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("morvax_capture ", 0), 0u) << version.out;
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(CaptureTool, SettingsTheCameraCannotTakeEndTheRunCleanly) {
  // Holds the arguments, the scenario members that make the camera misbehave, and the start of the
  // message. The lines themselves are well formed, so the tool learns of the problem from the
  // camera: a region of 300 from 100 on needs 400 columns and the chip has 320.
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
      {{"--region", "100,0,300,10", "x.fits"},
       "",
       "--region 100,0,300,10 does not fit the 320x240 binned chip"},
      {{"--read-mode", "7", "x.fits"}, "", "--read-mode 7: the camera has 2 read mode(s)"},
      {{"--camera", "1", "x.fits"}, "", "--camera 1: only 1 camera(s) found"},
      {{"x.fits"}, "\"camera_count\": 0", "no camera found"},
      {{"x.fits"}, "\"open_returns_null\": true", "cannot open camera 'MVX-TEST-42'"},
      // Calls of SetMORVAXParam: 1 bits, 2 gain, 3 offset, 4 exposure. A refused
      // gain or offset only labels the frames otherwise (test_capture_held.py).
      {{"--exposure", "20", "x.fits"},
       "\"status\": {\"SetMORVAXParam\": [{\"call\": 4, \"status\": 2147483648}]}",
       "the camera refused exposure 20 ms: C_SetMORVAXParam_Exposure failed: status 2147483648"},
      {{"--debayer", "x.fits"}, "", "the camera cannot debayer"},
      {{"x.fits"},
       "\"status\": {\"GetMORVAXSingleFrame\": 9}",
       "cannot read the frame: C_GetMORVAXSingleFrame failed: status 9"},
      {{"x.fits"},
       "\"frame_geometry\": {\"width\": 4000}",
       "C_GetMORVAXSingleFrame gave a frame of 4000 x 240, 16 bits, 1 channel for 320 x 240, 16 "
       "bits, 1 channel: it is not written"},
      {{"x.fits"},
       "\"unwritten\": [\"GetMORVAXSingleFrame\"]",
       "C_GetMORVAXSingleFrame gave a frame of 0 x 0, 0 bits, 0 channels"},
      {{"--count", "5", "x.fits"},
       "\"frame_geometry\": {\"width\": 4000}",
       "C_GetMORVAXLiveFrame gave a frame of 4000 x 240"},
      {{"--count", "3", "--pool-size", "1M", "x.fits"},
       "\"chip\": {}",
       "--pool-size 1048576 holds fewer than 2 frames of 12582912 bytes"},
      {{"--cooler", "-30", "--wait-temp", "0.1", "--wait-timeout", "0.3", "x.fits"},
       "\"time_scale\": 1",
       "the sensor did not reach -30 C within 0.1 C in 0.3 s"},
  };
  for (const auto &[args, extra, message] : cases) {
    SCOPED_TRACE(message);
    fs::remove(journal());
    ToolRun r = run(args, extra);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("morvax_capture: " + message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "x.fits"));
    EXPECT_TRUE(files_starting(dir_, "x").empty());
    auto ops = ops_of(journal_calls(journal()));
    ASSERT_FALSE(ops.empty());
    // Whatever went wrong, even finding no camera, the SDK is released last.
    EXPECT_EQ(ops.back(), "ReleaseMORVAXResource");
    // Live capture, once started, is stopped before the camera closes.
    const bool live = std::find(ops.begin(), ops.end(), "BeginMORVAXLive") != ops.end();
    if (live) EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()), live_shutdown);
  }
}

// A failed step of the camera's end (live stop, close, release) is a failed
// run: said with the call and its status, exit 1 (or the signal's status
// when a signal ended the run), and the steps after it still taken. The
// files written before it are whole.
TEST_F(CaptureTool, AFailedStopCloseOrReleaseIsAFailureAndTheShutdownGoesOn) {
  // The scenario makes one closing step return an error. files lists what must be on disk by then,
  // because the frames were written before the step that failed.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    // Pasted into the scenario after the member's name, so a row can go on with further members,
    // as the last one does to set its time scale.
    std::string status;  // the scenario's "status" member
    std::vector<runner::Interrupt> interrupts;
    int exit_status;
    std::string message;
    std::vector<std::string> files;  // written whole
  };
  const std::string fails = " failed: status 8";
  // The live stop fails on its first call only, which is what the scenario's list with "call": 1
  // says. In the last row the signal decides the exit status, 128 + 2 = 130, and the failed close
  // is still reported.
  const Case cases[] = {
      {"single frame, close",
       {"-p", "x.png", "x.fits"},
       "{\"CloseMORVAX\": 8}",
       {},
       1,
       "cannot close the camera: C_CloseMORVAX" + fails,
       {"x.fits", "x.png"}},
      {"single frame, release",
       {"x.fits"},
       "{\"ReleaseMORVAXResource\": 8}",
       {},
       1,
       "cannot release the camera SDK: C_ReleaseMORVAXResource" + fails,
       {"x.fits"}},
      {"series, live stop",
       {"-n", "3", "-e", "1", "x.fits"},
       "{\"StopMORVAXLive\": [{\"call\": 1, \"status\": 8}]}",
       {},
       1,
       "cannot stop live capture: C_StopMORVAXLive" + fails,
       {"x_0001.fits", "x_0002.fits", "x_0003.fits"}},
      {"series, close",
       {"-n", "2", "-e", "1", "x.fits"},
       "{\"CloseMORVAX\": 8}",
       {},
       1,
       "cannot close the camera: C_CloseMORVAX" + fails,
       {"x_0001.fits", "x_0002.fits"}},
      {"list, close",
       {"--list"},
       "{\"CloseMORVAX\": 8}",
       {},
       1,
       "cannot close the camera: C_CloseMORVAX" + fails,
       {}},
      {"interrupted exposure, close",
       {"-e", "3000", "x.fits"},
       "{\"CloseMORVAX\": 8}, \"time_scale\": 1",
       {{SIGINT, "", 400ms}},
       128 + SIGINT,
       "cannot close the camera: C_CloseMORVAX" + fails,
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &f : files_starting(dir_, "x")) fs::remove(dir_ / f);
    fs::remove(journal());
    ToolRun r = run(c.args, "\"status\": " + c.status, c.interrupts);
    EXPECT_EQ(r.status, c.exit_status) << r.err;
    EXPECT_NE(r.err.find("morvax_capture: " + c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stopped, closed and released"), std::string::npos)
        << "a shutdown that failed is not said to be clean: " << r.err;
    const auto ops = ops_of(journal_calls(journal()));
    ASSERT_GE(ops.size(), 2u);
    // The journal also records calls that failed. Both steps must be there, so a failed close does
    // not keep the release from being tried.
    EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()), shutdown);
    if (std::find(ops.begin(), ops.end(), "BeginMORVAXLive") != ops.end())
      EXPECT_EQ(last_ops(journal(), 3), live_shutdown);
    // An exact comparison: a file too many fails just as one too few does.
    EXPECT_EQ(files_starting(dir_, "x"), c.files);
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
    for (const auto &name : c.files) {
      SCOPED_TRACE(name);
      if (name.find(".png") != std::string::npos)
        EXPECT_EQ(read_png(dir_ / name).width, 320u);
      else
        EXPECT_TRUE(stamp_in(fits_reader::read((dir_ / name).string())));
    }
  }
}

TEST_F(CaptureTool, TheCoolerIsWaitedForInScaledTime) {
  // 25 C to 20 C at 0.5 C a second: 10 s of the camera's time.
  ToolRun r = run({"--cooler", "20", "--wait-temp", "0.5", "c.fits"}, "\"time_scale\": 0.02");
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = journal_calls(journal());
  // The size of the list stands for "not found", which no real index can be.
  std::size_t target = calls.size(), exposure = calls.size();
  // Starts far from the target, so if the tool exposed without reading the temperature the check
  // below fails.
  double last_temperature = 99;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == "SetMORVAXParam" && calls[i].args.at("control") == 18 &&
        target == calls.size())
      target = i;
    if (calls[i].op == "ExpMORVAXSingleFrame") exposure = i;
    // Readings are counted up to the exposure and not after it, so what is kept is the last
    // temperature the tool saw before it decided to expose.
    if (calls[i].op == "GetMORVAXParam" && calls[i].args.at("control") == 14 && i < exposure)
      last_temperature = calls[i].result.get<double>();
  }
  // Also guards the index on the next line: a target that was not found equals the size of the
  // list and cannot be less than exposure.
  ASSERT_LT(target, exposure);
  EXPECT_EQ(calls[target].args.at("value"), 20.0);
  EXPECT_LE(std::fabs(last_temperature - 20), 0.5) << "exposed before the sensor was there";
  auto image = fits_reader::read((dir_ / "c.fits").string());
  EXPECT_EQ(image.number("SET-TEMP"), 20.0);
  EXPECT_NEAR(*image.number("CCD-TEMP"), 20, 0.5);
}

TEST_F(CaptureTool, FramesThatStopEndTheRunAfterTheTimeout) {
  // The simulator delivers one frame and then fails, so the run has to end by its own --timeout.
  // The first file is kept, there is no second, and the message says how far the series got and
  // what the SDK last returned.
  ToolRun r = run({"--count", "3", "--timeout", "0.2", "stop.fits"},
                  "\"live_failures\": {\"from_frame\": 1}");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvax_capture: no live frame for 0.2 s after 1 frame(s) "
                       "(C_GetMORVAXLiveFrame failed: status 6"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "stop_0001.fits"));
  EXPECT_FALSE(fs::exists(dir_ / "stop_0002.fits"));
  EXPECT_EQ(last_ops(journal(), 3), live_shutdown);
}

// --- Previews -------------------------------------------------------------

TEST_F(CaptureTool, EveryKindOfPreviewShowsASpreadOfGreyLevels) {
  // Every kind of frame carries read noise at every setting, the default
  // ones included; the background must come out grey, not black.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *scenario_extra;
    std::uint32_t width, height;
    int colour_type;
    // The fewest different pixel values the preview may show; a flat or clipped picture has far
    // fewer.
    std::size_t min_levels;
  };
  const char *colour = "\"sensor\": \"color\"";
  // A mosaic named with --bayer is previewed in colour at half the width and height, 160x120 from
  // 320x240. A debayered frame keeps its full size in colour, and a colour sensor's frame without
  // --bayer is shown at full size in grey.
  const Case cases[] = {
      {"mono 16 bits", {}, "", 320, 240, PNG_COLOR_TYPE_GRAY, 10},
      {"mono 8 bits", {"--bits", "8", "-e", "1000"}, "", 320, 240, PNG_COLOR_TYPE_GRAY, 10},
      {"mono 8 bits, default gain", {"--bits", "8"}, "", 320, 240, PNG_COLOR_TYPE_GRAY, 10},
      {"mono binned", {"--bin", "2"}, "", 160, 120, PNG_COLOR_TYPE_GRAY, 10},
      {"mono region", {"-r", "7,9,100,50", "-e", "1000"}, "", 100, 50, PNG_COLOR_TYPE_GRAY, 10},
      {"raw colour", {"--bayer", "RGGB", "-e", "1000"}, colour, 160, 120, PNG_COLOR_TYPE_RGB, 10},
      {"raw colour 8 bits",
       {"--bayer", "RGGB", "--bits", "8", "-e", "1000"},
       colour,
       160,
       120,
       PNG_COLOR_TYPE_RGB,
       10},
      {"raw colour, default gain", {"--bayer", "RGGB"}, colour, 160, 120, PNG_COLOR_TYPE_RGB, 10},
      {"colour debayered", {"--debayer", "-e", "1000"}, colour, 320, 240, PNG_COLOR_TYPE_RGB, 10},
      {"raw colour as grey", {"-e", "1000"}, colour, 320, 240, PNG_COLOR_TYPE_GRAY, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    for (const char *a : {"--overwrite", "-p", "v.png", "v.fits"}) args.push_back(a);
    ToolRun r = run(args, c.scenario_extra);
    ASSERT_EQ(r.status, 0) << r.err;
    auto png = read_png(dir_ / "v.png");
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
    EXPECT_EQ(png.colour_type, c.colour_type);
    // Counts how often each pixel byte occurs, with the channels of a colour preview taken
    // together. The map keeps the values in rising order, which the median below needs.
    std::map<int, std::size_t> levels;
    for (auto v : png.pixels) ++levels[v];
    // Must come before the shares are worked out, as they divide by the number of pixels.
    ASSERT_FALSE(png.pixels.empty());
    const double black = double(levels[0]) / double(png.pixels.size());
    EXPECT_GE(levels.size(), c.min_levels) << "grey levels";
    // Where the data has noise, no one level holds most of the image.
    std::size_t most = 0;
    // The largest count of a single value. A share of 0.6 or more would mean the stretch squeezed
    // the noise of the sky into one level.
    for (const auto &[v, n] : levels) most = std::max(most, n);
    if (c.min_levels > 2) EXPECT_LT(double(most) / double(png.pixels.size()), 0.6);
    EXPECT_LT(black, 0.05) << "share of black pixels";
    // The background sits near a quarter of full scale.
    std::size_t seen = 0;
    int median = 0;
    for (const auto &[v, n] : levels)
      if ((seen += n) * 2 >= png.pixels.size()) {
        // The first value at which half of the pixels have been counted. With 100 pixels, 40 at
        // level 60 and 30 at 64, the sum passes 50 at 64, so that is the median. A quarter of 255
        // is about 64, well inside the limits of 30 and 100.
        median = v;
        break;
      }
    EXPECT_GT(median, 30);
    EXPECT_LT(median, 100);
  }
}

TEST_F(CaptureTool, ASingleFramesPreviewIsDeflatedAndASeriesKeepsStoredBlocks) {
  // A series' previews are stored, whose one pass keeps up with the camera
  // on two CPUs; a single frame's is deflated. Both read back whole.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> previews;
    // Follows the kind of run and not the number of frames: "-n 1" writes one file under its plain
    // name, yet it is a live series and keeps stored blocks.
    bool deflated;
  };
  const Case cases[] = {
      {"a single frame", {"-p", "one.png", "one.fits"}, {"one.png"}, true},
      {"a live series", {"-n", "2", "-p", "s.png", "s.fits"}, {"s_0001.png", "s_0002.png"}, false},
      {"a live series of one", {"-n", "1", "-p", "l.png", "l.fits"}, {"l.png"}, false},
  };
  // The size of the image before compression: 320 x 240 one-byte pixels plus one filter byte for
  // each of the 240 rows, 77040 bytes in all.
  const std::size_t stored_rows = std::size_t{320} * 240 + 240;  // behind filter bytes
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun r = run(c.args, "\"seed\": 7");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &name : c.previews) {
      SCOPED_TRACE(name);
      const std::string bytes = slurp(dir_ / name);
      const auto chunks =
          png_reader::read_chunks(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      ASSERT_TRUE(chunks.whole);
      // Deflate marks each block with a type, and type 0 is a block stored without compression.
      // The sizes below confirm it: deflated data must be under nine tenths of 77040, while stored
      // data is larger than 77040 because the block headers are added to it.
      EXPECT_EQ(png_reader::first_block_type(chunks.image_data) != 0, c.deflated);
      if (c.deflated)
        EXPECT_LT(chunks.image_data.size(), stored_rows * 9 / 10);
      else
        EXPECT_GT(chunks.image_data.size(), stored_rows);
      EXPECT_EQ(read_png(dir_ / name).width, 320u);
    }
  }
}

TEST_F(CaptureTool, AnOutputPipeClosedEarlyDoesNotLeaveTheCameraRunning) {
  // As with `morvax_capture ... | head -1`: nobody reads the "wrote" lines.
  // The frames are still taken and written; the failed lines are a failure.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Written before the fork, so the child has no more to do than set itself up and start the tool.
  const fs::path sc = scenario();
  const pid_t child = fork();
  if (child == 0) {
    // The child then closes both original descriptors. If it kept the reading end, the tool would
    // itself count as a reader and its writes would not fail.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    setenv("MORVAX_SIM_SCENARIO", sc.c_str(), 1);
    execl(MORVAX_CAPTURE_PATH, MORVAX_CAPTURE_PATH, "--count", "3", "-q", "pipe.fits",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent must give up its reading end too, and before it waits, since the pipe counts as
  // closed only when no process can read from it.
  close(out[0]);
  close(out[1]);
  int status = 0;
  waitpid(child, &status, 0);
  // A write to a pipe without readers raises SIGPIPE, which ends a process by default. A normal
  // exit shows that the tool outlived it and could shut the camera down.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The lost lines concern the output alone; the three frames must still be on disk.
  EXPECT_EQ(stamps_of_series("pipe"), one_to(3));
  EXPECT_EQ(last_ops(journal(), 3), live_shutdown);
}

// --- The terminal ---------------------------------------------------------

TEST_F(CaptureTool, TheProgressLineIsClearedBeforeEveryOtherLine) {
  ToolRun terminal = run_on_terminal({"--count", "3", "-p", "t.png", "t.fits"}, dir_, scenario());
  ASSERT_EQ(terminal.status, 0) << terminal.out;
  // The bar has 30 places, so one frame of three fills 10 of them and leaves 20 dots.
  EXPECT_NE(terminal.out.find("[##########....................] 1/3 frames"), std::string::npos)
      << terminal.out;
  EXPECT_NE(terminal.out.find("] 3/3 frames"), std::string::npos) << terminal.out;
  // Each line, as the terminal shows it (what follows its last carriage
  // return), is a "wrote" line or the progress line alone.
  std::istringstream lines(terminal.out);
  std::size_t wrote = 0;
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Without a carriage return the search gives npos, and adding 1 wraps it to 0, so the whole
    // line is taken. The returns at the end were removed first because a terminal sends a line end
    // as "\r\n".
    const std::string shown = line.substr(line.find_last_of('\r') + 1);
    if (shown.rfind("wrote ", 0) == 0) {
      ++wrote;
      EXPECT_EQ(shown.find("frames"), std::string::npos) << shown;
      // Whatever was on the line before was blanked out.
      const std::string before = line.substr(0, line.size() - shown.size());
      // What came before the "wrote" text on the same line ends in the carriage return that led to
      // it. With that removed, the last thing drawn must be blanks alone; anything else would
      // leave parts of the progress line showing behind a shorter line.
      if (!before.empty()) {
        const std::string last = before.substr(0, before.size() - 1);
        EXPECT_EQ(last.substr(last.find_last_of('\r') + 1).find_first_not_of(' '),
                  std::string::npos)
            << line;
      }
    } else {
      // Text that is not a "wrote" line must be the progress line, which begins with its bar.
      EXPECT_EQ(shown.rfind("[", 0), 0u) << shown;
    }
  }
  // Three frames with a preview each make three FITS lines and three PNG lines.
  EXPECT_EQ(wrote, 6u);

  ToolRun quiet =
      run_on_terminal({"--count", "2", "--overwrite", "--quiet", "t.fits"}, dir_, scenario());
  ASSERT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("frames"), std::string::npos) << quiet.out;

  // With standard error on a pipe no progress is drawn, although --quiet was not given; the
  // terminal decides, and not the option alone.
  ToolRun piped = run({"--count", "2", "--overwrite", "t.fits"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

// --- Faults of hostile use, each mended ------------------------------------

bool has_op(const std::vector<std::string> &ops, const std::string &op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// The SDK's lies every client's tests share (tests/data/sdk_lies.json), in a
// single frame and in a series, on a chip wider and taller than the lied
// geometry so that a sheared frame would fit the buffer.
TEST_F(CaptureTool, TheSdksLiesEndAsTheSharedTableSays) {
  std::ifstream in(fs::path(MORVAX_CLIENT_CASES_DIR) / "sdk_lies.json");
  ASSERT_TRUE(in);
  const auto lies = nlohmann::json::parse(in).at("lies");
  // An empty table would make the loop pass without having tested anything.
  ASSERT_FALSE(lies.empty());
  const std::string chip = "\"chip\": {\"image_width\": 1040, \"image_height\": 1030}";
  for (const auto &lie : lies) {
    // A single frame and a series fetch their frames with different SDK calls, so each lie is told
    // to both.
    for (const bool series : {false, true}) {
      const std::string name = lie.at("name").get<std::string>();
      SCOPED_TRACE(name + (series ? ", series" : ", single frame"));
      for (const auto &f : files_starting(dir_, "l")) fs::remove(dir_ / f);
      std::string extra = chip;
      // Copies the table's scenario members as they are, so a new lie needs an entry in the JSON
      // file and no change here.
      for (const auto &[key, value] : lie.at("scenario").items())
        extra += ", \"" + key + "\": " + value.dump();
      std::vector<std::string> args = {"-q", "l.fits"};
      if (series) args.insert(args.begin(), {"--count", "3"});
      ToolRun r = run(args, extra);
      const auto ops = ops_of(journal_calls(journal()));
      ASSERT_GE(ops.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()), shutdown);
      if (has_op(ops, "BeginMORVAXLive")) EXPECT_EQ(last_ops(journal(), 3), live_shutdown);
      EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
      // Some lies must not matter: the frames are then written, at the chip's true size. The rest
      // must end the run with a message that names the SDK call, and no output file may be left.
      if (lie.at("outcome") == "frame") {
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> files =
            series ? std::vector<std::string>{"l_0001.fits", "l_0002.fits", "l_0003.fits"}
                   : std::vector<std::string>{"l.fits"};
        for (const auto &file : files) {
          auto image = fits_reader::read((dir_ / file).string());
          ASSERT_EQ(image.error, "") << file;
          EXPECT_EQ(image.axes, (std::vector<long>{1040, 1030})) << file;
          auto stamp = stamp_in(image);
          ASSERT_TRUE(stamp) << file;
          EXPECT_EQ(stamp->width, 1040u);
          EXPECT_EQ(stamp->height, 1030u);
          EXPECT_EQ(stamp->bits, 16u);
          EXPECT_EQ(stamp->channels, 1u);
        }
      } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("morvax_capture: C_GetMORVAX"), std::string::npos)
            << "the message names the call: " << r.err;
        EXPECT_EQ(files_starting(dir_, "l"), std::vector<std::string>{});
      }
    }
  }
}

// Every signal that ends a process, in every phase of a run: the camera
// ends stopped (live), cancelled (an exposure not read), closed and
// released; no temporary or partial file; the exit status says the signal.
// SIGPIPE is ignored (a closed output is a failed write): the run goes on
// to its own end.
TEST_F(CaptureTool, EverySignalInEveryPhaseEndsTheCameraInOrderAndLeavesNoPartialFile) {
  // A phase is a run that is sure to be in a certain state when its signal comes. own_end matters
  // for SIGPIPE, which the tool ignores, so that the run goes on to its normal result.
  struct Phase {
    const char *name;
    std::vector<std::string> args;
    std::string extra;
    runner::Interrupt when;  // its signal is replaced by each of the table's
    int own_end;             // the status when the run ends by itself
  };
  const std::string real_time = "\"time_scale\": 1, \"chip\": {}";
  // Waiting for the cooler ends with 1 when left alone, because -30 C is not reached within 1.5 s.
  // In the reading phase the 4000 rows take 40 ms, or 0.8 s at a scale of 20, after an exposure of
  // just 20 ms, so a signal at 400 ms falls within the readout.
  const Phase phases[] = {
      {"idle: waiting for the cooler",
       {"--cooler", "-30", "--wait-temp", "0.5", "--wait-timeout", "1.5", "p.fits"},
       real_time,
       {0, "", 400ms},
       1},
      {"exposing", {"-e", "2000", "p.fits"}, real_time, {0, "", 400ms}, 0},
      // 4000 rows of 10 us and 2.6 MB over the link, 20 times slower.
      {"reading",
       {"-e", "1", "p.fits"},
       "\"time_scale\": 20, \"chip\": {\"image_width\": 320, \"image_height\": 4000}",
       {0, "", 400ms},
       0},
      {"live",
       {"--count", "20", "-e", "100", "-p", "p.png", "p.fits"},
       real_time,
       {0, "wrote p_0002.fits"},
       0},
  };
  const std::pair<int, const char *> signals[] = {
      {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
      {SIGUSR1, "SIGUSR1"}, {SIGALRM, "SIGALRM"}, {SIGPIPE, "SIGPIPE"},
  };
  for (const auto &phase : phases)
    for (const auto &[signal, signal_name] : signals) {
      SCOPED_TRACE(std::string(signal_name) + " " + phase.name);
      for (const auto &f : files_starting(dir_, "p")) fs::remove(dir_ / f);
      // A copy, so that the phase's own entry keeps its placeholder signal for the next round.
      runner::Interrupt interrupt = phase.when;
      interrupt.signal = signal;
      ToolRun r = run(phase.args, phase.extra, {interrupt});
      const bool ignored = signal == SIGPIPE;
      EXPECT_EQ(r.status, ignored ? phase.own_end : 128 + signal) << r.err;
      if (!ignored)
        EXPECT_NE(r.err.find(std::string("interrupted by ") + signal_name), std::string::npos)
            << r.err;
      const auto ops = ops_of(journal_calls(journal()));
      ASSERT_GE(ops.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()), shutdown);
      if (has_op(ops, "BeginMORVAXLive")) EXPECT_EQ(last_ops(journal(), 3), live_shutdown);
      // An exposure whose frame was not read is cancelled before the close.
      const auto exposure = std::find(ops.rbegin(), ops.rend(), "ExpMORVAXSingleFrame");
      // The search ran from the back, so this is the last exposure. Phases that did not get as far
      // as exposing, and live series, have none and skip the check.
      if (exposure != ops.rend()) {
        const auto calls = journal_calls(journal());
        bool read = false, cancelled = false;
        // Counting back from the end by the exposure's distance lands on the call after it. If it
        // is the third from the end, the distance is 2 and the loop starts at the second from the
        // end.
        for (auto c = calls.end() - (exposure - ops.rbegin()); c != calls.end(); ++c) {
          // Only a read that returned 0 fetched the frame. One that was cut short does not count,
          // and then the exposure has to be cancelled.
          if (c->op == "GetMORVAXSingleFrame" && c->result == 0) read = true;
          if (c->op == "CancelMORVAXExposingAndReadout") cancelled = true;
        }
        EXPECT_TRUE(read || cancelled) << "an exposure left running";
      }
      EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
      for (const auto &name : files_starting(dir_, "p")) {
        SCOPED_TRACE(name);
        if (name.find(".png") != std::string::npos)
          EXPECT_EQ(read_png(dir_ / name).width, 3072u);
        else
          EXPECT_TRUE(stamp_in(fits_reader::read((dir_ / name).string())));
      }
    }
}

TEST_F(CaptureTool, ASignalDuringALongFrameReadCancelsTheReadAtOnce) {
  // 200 ms of exposure 100 times slower: 20 s of the camera's time.
  const auto start = std::chrono::steady_clock::now();
  // The signal comes after 1 s of a read that would take 20 s, and the run must be over within 10
  // s. The wide gap keeps a slow machine from deciding the result.
  ToolRun r = run({"-e", "200", "c.fits"}, "\"time_scale\": 100", {{SIGINT, "", 1000ms}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_LT(took, 10s) << "the read ran to its end";
  // Empty until a read is found, so a run that was interrupted before it began to read fails the
  // check instead of passing by chance.
  std::optional<std::uint32_t> read_status;
  for (const auto &c : journal_calls(journal()))
    if (c.op == "GetMORVAXSingleFrame") read_status = c.result.get<std::uint32_t>();
  EXPECT_EQ(read_status, 9u) << "the read was not cancelled (9: cancelled)";
  EXPECT_EQ(last_ops(journal(), 2), shutdown);
  EXPECT_FALSE(fs::exists(dir_ / "c.fits"));
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

TEST_F(CaptureTool, LongHeaderTextsAreKeptWholeOnContinuedCards) {
  // 64 characters, quotes among them: written twice, more than one card holds.
  const std::string object = "O'Brien's ''comet'' seen through the 'scope, 64 characters long!";
  // 64 is the most that the parser accepts for these texts; one more is refused in the options
  // test. The check keeps an edit of the sentence from moving the test off the limit.
  ASSERT_EQ(object.size(), 64u);
  // The worst case for space: each quote is written as two, so 64 characters take 128 on the
  // cards, while one card has room for less than 80.
  const std::string telescope(64, '\'');
  ToolRun r = run({"--object", object, "--telescope", telescope, "--observer", "Ann", "t.fits"});
  ASSERT_EQ(r.status, 0) << r.err;
  int status = 0;
  fitsfile *file = nullptr;
  // CFITSIO is used directly here, and this call takes the file name literally instead of reading
  // brackets in it as a filter.
  ASSERT_EQ(fits_open_diskfile(&file, (dir_ / "t.fits").c_str(), READONLY, &status), 0);
  for (const auto &[key, expected] : {std::pair<const char *, std::string>{"OBJECT", object},
                                      {"TELESCOP", telescope},
                                      {"OBSERVER", "Ann"}}) {
    char *value = nullptr;
    // Joins the continued cards and turns doubled quotes back into single ones, so the result can
    // be compared with the text as it was typed.
    fits_read_key_longstr(file, key, &value, nullptr, &status);
    ASSERT_EQ(status, 0) << key;
    EXPECT_EQ(std::string(value), expected) << key;
    // CFITSIO allocated the text, so it has to be given back through the library's own function.
    fits_free_memory(value, &status);
  }
  fits_close_file(file, &status);
  auto verified = fitsverify(dir_ / "t.fits");
  if (verified.ran) EXPECT_TRUE(verified.clean()) << verified.report;
}

TEST_F(CaptureTool, FoldersAndNamesAreCheckedBeforeTheCameraIsTouched) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string message;  // "" for a run that writes its files
  };
  // File systems commonly limit a name to 255 bytes. 250 characters and ".fits" are exactly that
  // many, and 245 with "_0001.fits" as well, so the numbering has to be counted in for a series.
  // The refused rows are one byte over.
  const std::string longest(250, 'n');   // with .fits: 255 bytes, the limit
  const std::string numbered(245, 'n');  // with _0001.fits: 255
  const Case cases[] = {
      {"a missing folder",
       {"missing/f.fits"},
       "cannot write missing/f.fits: its folder missing: No such file or directory"},
      {"a file for a folder", {"plain/f.fits"}, "cannot write plain/f.fits: Not a directory"},
      {"a name one byte too long", {longest + "n.fits"}, "n.fits: File name too long"},
      {"a series whose numbered names are too long",
       {"--count", "2", numbered + "n.fits"},
       "n_0001.fits: File name too long"},
      {"the longest name", {longest.substr(0, 250) + ".fits"}, ""},
      {"the longest numbered names", {"--count", "2", numbered + ".fits"}, ""},
  };
  // An ordinary file where the path needs a folder; the system then answers "Not a directory" and
  // not "No such file".
  std::ofstream(dir_ / "plain") << "not a folder";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(journal());
    ToolRun r = run(c.args);
    if (!c.message.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(journal())) << "the camera was touched";
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
    // One "wrote" line for each file, so two for the series of two. The check looks at the first
    // argument, as the single-frame row begins with its file name.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.args[0] == "--count" ? 2 : 1);
  }
}

TEST_F(CaptureTool, FramesLessThanAMillisecondApartAreAllReadOrTheSkippedOnesAreSaid) {
  // 16 rows of 10 us: a frame every 0.16 ms in real time.
  ToolRun r = run({"--count", "300", "-e", "0.032", "-q", "fast.fits"},
                  "\"time_scale\": 1, \"chip\": {\"image_width\": 16, \"image_height\": 16}");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto numbers = stamps_of_series("fast");
  ASSERT_EQ(numbers.size(), 300u);
  // The 300 stamps are without a gap when the first is 1 and the last is 299 higher. Otherwise the
  // camera made frames that were not read, and standard error must say so.
  const bool consecutive = numbers.back() - numbers.front() == 299 && numbers.front() == 1;
  if (!consecutive)
    EXPECT_NE(r.err.find("frame(s) that were never read"), std::string::npos)
        << "frames " << numbers.front() << " to " << numbers.back() << " read as 300, unsaid";
}

TEST_F(CaptureTool, TheHeaderHoldsTheValuesTheCameraApplied) {
  // 2.0004 ms is 2000.4 microseconds, which the camera takes as 2000, so the header must say 0.002
  // s and not the value typed. The test follows the rounded values through the header, the stamp
  // in the pixels and the calls in the journal.
  ToolRun r = run({"--gain", "50.4", "--offset", "10.6", "-e", "2.0004", "a.fits"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto image = fits_reader::read((dir_ / "a.fits").string());
  EXPECT_EQ(image.number("GAIN"), 50.0);
  EXPECT_EQ(image.number("OFFSET"), 11.0);
  EXPECT_EQ(image.number("EXPTIME"), 0.002);
  auto stamp = stamp_in(image);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->gain, 50u);
  EXPECT_EQ(stamp->offset, 11u);
  EXPECT_EQ(stamp->exposure_us, 2000u);
  // Keyed by the SDK's control number, keeping the last value sent. The values already arrive
  // rounded, so the tool does the rounding itself and can write into the header what it sent.
  std::map<int, double> sent;
  for (const auto &c : journal_calls(journal()))
    if (c.op == "SetMORVAXParam") sent[c.args.at("control")] = c.args.at("value");
  EXPECT_EQ(sent[6], 50.0);
  EXPECT_EQ(sent[7], 11.0);
  EXPECT_EQ(sent[8], 2000.0);
}

// Runs the tool with its standard output as `prepare` leaves descriptor 1
// (closed, or a device of the test's folder); standard error collected.
ToolRun run_with_stdout(const fs::path &dir, const fs::path &scenario,
                        const std::vector<std::string> &args,
                        const std::function<void()> &prepare) {
  int err[2];
  if (pipe(err) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("MORVAX_SIM_SCENARIO", scenario.c_str(), 1);
    // Runs in the child after standard error has been redirected and just before the tool starts,
    // so whatever it does to descriptor 1 leaves the test's own output alone.
    prepare();
    std::vector<std::string> copy = args;
    std::vector<char *> argv{const_cast<char *>(MORVAX_CAPTURE_PATH)};
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held the writing end open, the loop below would not see the end of the
  // output.
  close(err[1]);
  ToolRun r;
  char chunk[4096];
  for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;)
    r.err.append(chunk, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(CaptureTool, AStandardOutputThatCannotBeWrittenIsSaidAndNeverReused) {
  // A device that is always full, made in the test's folder.
  const fs::path full = dir_ / "full";
  // On Linux this device number belongs to the device that answers writes with "No space left on
  // device". A node of its own in the test's folder avoids relying on the one in /dev.
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << std::strerror(errno);
  struct Case {
    const char *name;
    std::function<void()> prepare;
    std::string reason;
  };
  // In the closed case descriptor 1 is free, and the system gives the lowest free number to the
  // next file opened. That could be the journal or a FITS file, and the "wrote" lines would then
  // end up inside it.
  const Case cases[] = {
      {"full", [&] { dup2(open(full.c_str(), O_WRONLY), 1); }, "No space left on device"},
      {"closed", [] { close(1); }, "Bad file descriptor"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &f : files_starting(dir_, "o")) fs::remove(dir_ / f);
    ToolRun r = run_with_stdout(dir_, scenario(), {"--count", "2", "o.fits"}, c.prepare);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("morvax_capture: cannot write to standard output: " + c.reason),
              std::string::npos)
        << r.err;
    // The frames are written all the same, and the journal is the SDK's alone.
    EXPECT_EQ(stamps_of_series("o"), one_to(2));
    std::vector<Call> calls;
    // A stray "wrote" line in the journal is not JSON, so parsing throws; the journal's text is
    // then shown to make the cause visible.
    EXPECT_NO_THROW(calls = journal_calls(journal())) << slurp(journal());
    EXPECT_EQ(last_ops(journal(), 3), live_shutdown);
  }
}

// --- What users expect ------------------------------------------------------

TEST_F(CaptureTool, ListShowsEveryCameraWithItsSensorSizeAndReadModes) {
  ToolRun r = run({"--list"}, "\"camera_count\": 2, \"sensor\": \"color\"");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // A heading and one row for each of the two cameras.
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(rows[0].rfind("index", 0), 0u);
  // The first camera has the scenario's own identifier; the second has one that the simulator
  // makes up.
  const char *ids[] = {"MVX-TEST-42", "MVX-SIM-0002"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(rows[i + 1]);
    std::istringstream row(rows[i + 1]);
    std::string index, id, sensor, depth, size;
    // Takes the five columns that hold no blanks. The names of the read modes do contain them, so
    // these are looked for in the whole row.
    row >> index >> id >> sensor >> depth >> size;
    EXPECT_EQ(index, std::to_string(i));
    EXPECT_EQ(id, ids[i]);
    EXPECT_EQ(sensor, "colour");
    EXPECT_EQ(depth, "12-bit");
    EXPECT_EQ(size, "320x240");
    EXPECT_NE(rows[i + 1].find("0 Standard, 1 Fast readout"), std::string::npos);
  }
  const auto ops = ops_of(journal_calls(journal()));
  // Learning the sensor and its modes means opening the camera, and each one opened is closed
  // again. No exposure is made.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "OpenMORVAX"), 2);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "CloseMORVAX"), 2);
  EXPECT_EQ(ops.back(), "ReleaseMORVAXResource");
  EXPECT_FALSE(has_op(ops, "ExpMORVAXSingleFrame"));

  ToolRun mono = run({"--list"});
  ASSERT_EQ(mono.status, 0) << mono.err;
  EXPECT_NE(mono.out.find("monochrome 16-bit"), std::string::npos) << mono.out;
}

// An identifier names the same camera whatever the scan order; an index
// follows the order.
TEST_F(CaptureTool, TheCameraIsChosenByIdentifierOrByIndexInEitherScanOrder) {
  // With the order reversed, index 1 becomes the other camera, while an identifier, with or
  // without "id:", still opens the same one.
  struct Case {
    std::string order, camera, opened;
  };
  const std::vector<Case> cases = {
      {"forward", "1", "MVX-SIM-0002"},
      {"reversed", "1", "MVX-TEST-42"},
      {"forward", "MVX-SIM-0002", "MVX-SIM-0002"},
      {"reversed", "MVX-SIM-0002", "MVX-SIM-0002"},
      {"reversed", "id:MVX-TEST-42", "MVX-TEST-42"},
      {"reversed", "0", "MVX-SIM-0002"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.order + " --camera " + c.camera);
    fs::remove(dir_ / "x.fits");
    ToolRun r = run({"--camera", c.camera, "x.fits"},
                    "\"camera_count\": 2, \"scan_order\": \"" + c.order + "\"");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> opened;
    // Gathers all the opens, so the comparison also fails if the tool opened a second camera on
    // its way to the right one.
    for (const Call &call : journal_calls(journal()))
      if (call.op == "OpenMORVAX") opened.push_back(call.args.at("id"));
    EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    EXPECT_EQ(fits_reader::read((dir_ / "x.fits").string()).text("INSTRUME"), c.opened);
  }
}

TEST_F(CaptureTool, AnIdentifierNoCameraHasIsRefusedWithTheIdentifiersFound) {
  // "mvx-sim-0002" shows that case matters, and "id:1" that the prefix forces an identifier even
  // where a camera with index 1 exists.
  for (const std::string camera : {"MVX-SIM-0003", "id:1", "mvx-sim-0002"}) {
    SCOPED_TRACE(camera);
    fs::remove(journal());
    ToolRun r =
        run({"--camera", camera, "x.fits"}, "\"camera_count\": 2, \"scan_order\": \"reversed\"");
    EXPECT_EQ(r.status, 1);
    // The message shows the identifier without the prefix, as it was compared.
    const std::string shown = camera.starts_with("id:") ? camera.substr(3) : camera;
    EXPECT_NE(r.err.find("morvax_capture: --camera " + shown +
                         ": no camera has this identifier; the cameras found:\n"
                         "  0  MVX-SIM-0002\n  1  MVX-TEST-42\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "x.fits"));
    const auto ops = ops_of(journal_calls(journal()));
    // The scan alone gives the identifiers, so the refusal comes before any camera is opened, but
    // the SDK must still be released.
    EXPECT_FALSE(has_op(ops, "OpenMORVAX"));
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(), "ReleaseMORVAXResource");
  }
}

TEST_F(CaptureTool, ListShowsTheScanOrdersIndexAndIdentifier) {
  ToolRun r = run({"--list"}, "\"camera_count\": 3, \"scan_order\": \"reversed\"");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream row(line);
    std::string index, id;
    // Two words from each line, the heading among them, are enough to compare; the remaining
    // columns are the matter of the test above.
    row >> index >> id;
    rows.push_back(index + " " + id);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"index identifier", "0 MVX-SIM-0003", "1 MVX-SIM-0002",
                                            "2 MVX-TEST-42"}));
}

TEST_F(CaptureTool, TrafficIsSetBeforeTheCaptureStarts) {
  ToolRun r = run({"--count", "2", "--traffic", "0", "t.fits"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto calls = journal_calls(journal());
  std::optional<double> traffic;
  for (const auto &c : calls) {
    // What is set after live capture has begun must not count, so the search ends there.
    if (c.op == "BeginMORVAXLive") break;
    if (c.op == "SetMORVAXParam" && c.args.at("control") == 12) traffic = c.args.at("value");
  }
  EXPECT_EQ(traffic, 0.0) << "traffic 0 not set before live start";
  // Without the option there must be no call at all, so the camera keeps its own setting.
  ToolRun none = run({"--overwrite", "--count", "2", "t.fits"});
  ASSERT_EQ(none.status, 0) << none.err;
  for (const auto &c : journal_calls(journal()))
    EXPECT_FALSE(c.op == "SetMORVAXParam" && c.args.at("control") == 12)
        << "traffic set though not asked";
}

TEST_F(CaptureTool, AMosaicOnAMonochromeSensorIsRefusedBeforeExposing) {
  // The parser accepts the line, since it cannot know the sensor. The refusal comes once the
  // camera has been opened, and so the run closes and releases it but does not expose.
  ToolRun r = run({"--bayer", "RGGB", "m.fits"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvax_capture: --bayer RGGB: the camera's sensor is monochrome"),
            std::string::npos)
      << r.err;
  const auto ops = ops_of(journal_calls(journal()));
  EXPECT_FALSE(has_op(ops, "ExpMORVAXSingleFrame"));
  EXPECT_EQ(last_ops(journal(), 2), shutdown);
  EXPECT_FALSE(fs::exists(dir_ / "m.fits"));
}

// The pattern a raw colour frame ([y][x], width w) starts with, found in
// its own pixels: the simulated sky is least red and most green, so of a
// 2x2 cell's four sites the faintest is red, the brightest two green; ""
// when the sites do not show three colours apart (cells that mix them).
std::string pattern_of_pixels(const std::vector<long> &values, std::size_t w, std::size_t h) {
  double median[4];
  // The sites of a 2x2 cell are numbered by row and then column: k / 2 is the row and k % 2 the
  // column, so k = 2 is the left site of the second row.
  for (int k = 0; k < 4; ++k) {
    std::vector<long> site;
    for (std::size_t y = k / 2; y < h; y += 2)
      for (std::size_t x = k % 2; x < w; x += 2) site.push_back(values[y * w + x]);
    // Puts the middle value in its place without sorting the rest. A median is used because stars
    // and noise would pull a mean.
    std::nth_element(site.begin(), site.begin() + site.size() / 2, site.end());
    median[k] = double(site[site.size() / 2]);
  }
  int order[4] = {0, 1, 2, 3};
  std::sort(order, order + 4, [&](int a, int b) { return median[a] < median[b]; });
  // The limits below are shares of this, so they do not depend on gain or exposure. Medians of 60,
  // 100, 100 and 78 give a spread of 40; the steps are 18, 22 and 0, where at least 8, at least 8
  // and at most 10 are asked for, and the result is RGGB.
  const double spread = median[order[3]] - median[order[0]];
  // Red, blue and green apart (the sky's are 0.6 : 0.78 : 1 above black),
  // the two greens together.
  if (spread <= 0 || median[order[1]] - median[order[0]] < 0.2 * spread ||
      median[order[2]] - median[order[1]] < 0.2 * spread ||
      median[order[3]] - median[order[2]] > 0.25 * spread)
    return "";
  // Starts with green everywhere, then the faintest site becomes red and the next one blue, which
  // leaves green on the two brightest.
  std::string pattern = "GGGG";
  pattern[order[0]] = 'R';
  pattern[order[1]] = 'B';
  return pattern;
}

// BAYERPAT is the mosaic the frame's own pixels hold, binned or not, at
// every parity of the region's origin (the cases every program's test
// reads), with the chip's RGGB given; the preview is then in colour.
TEST_F(CaptureTool, BayerpatIsTheMosaicThePixelsHold) {
  const auto table =
      nlohmann::json::parse(std::ifstream(MORVAX_CLIENT_CASES_DIR "/mosaic_cases.json"));
  const int w = table["size"][0], h = table["size"][1];
  for (const auto &c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const int bx = c["bin"][0], by = c["bin"][1], x = c["origin"][0], y = c["origin"][1];
    const std::string bin = std::to_string(bx) + "x" + std::to_string(by);
    const std::string region = std::to_string(x) + "," + std::to_string(y) + "," +
                               std::to_string(w) + "," + std::to_string(h);
    // The stamp is switched off because it is written into the pixels, and here the pixels
    // themselves are the evidence. The long exposure and the gain lift the sky far enough above
    // the noise to tell the colours apart.
    ToolRun r = run({"--overwrite", "--bayer", "RGGB", "-e", "4000", "-g", "100", "--bin", bin,
                     "--region", region, "-p", "m.png", "m.fits"},
                    "\"sensor\": \"color\", \"chip\": {}, \"stamp\": false");
    ASSERT_EQ(r.status, 0) << r.err;
    auto image = fits_reader::read((dir_ / "m.fits").string());
    ASSERT_EQ(image.error, "");
    ASSERT_EQ(image.axes, (std::vector<long>{w, h}));
    const std::string held = pattern_of_pixels(image.values, w, h);
    // Must hold first: if no colours can be told apart there is nothing to compare the keyword
    // with.
    ASSERT_NE(held, "") << "the frame's sites show no mosaic";
    EXPECT_EQ(image.text("BAYERPAT"), held);
    EXPECT_EQ(read_png(dir_ / "m.png").colour_type, PNG_COLOR_TYPE_RGB);
  }
}

// The preview of a raw colour frame is the stored frame debayered with the
// header's BAYERPAT, whatever the region's origin and binning.
TEST_F(CaptureTool, ThePreviewFollowsTheHeadersMosaic) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *bayerpat;
  };
  // An origin that is odd in x swaps the columns of the cell, turning RGGB into GRBG; odd in both
  // axes gives BGGR. Binning alone leaves the pattern as it was.
  const Case cases[] = {
      {"whole chip", {}, "RGGB"},
      {"origin odd in x and y", {"--region", "1,1,64,48"}, "BGGR"},
      {"origin odd in x", {"--region", "3,2,64,48"}, "GRBG"},
      {"binned", {"--bin", "2"}, "RGGB"},
      {"binned, origin odd in x and y", {"--bin", "2", "--region", "3,1,64,48"}, "BGGR"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    for (const char *a :
         {"--overwrite", "--bayer", "RGGB", "-e", "1000", "-g", "600", "-p", "b.png", "b.fits"})
      args.push_back(a);
    ToolRun r = run(args, "\"sensor\": \"color\"");
    ASSERT_EQ(r.status, 0) << r.err;
    auto image = fits_reader::read((dir_ / "b.fits").string());
    ASSERT_EQ(image.error, "");
    EXPECT_EQ(image.text("BAYERPAT"), c.bayerpat);
    // The same preview made here from the file and its BAYERPAT (deflated,
    // as a single frame's is).
    const auto bytes = camera_bytes(image, 2);
    // The view holds a pointer into bytes and does not copy it, so bytes has to outlive the
    // encoding below.
    const morvax::imaging::FrameView view{bytes.data(), std::uint32_t(image.axes[0]),
                                          std::uint32_t(image.axes[1]), 16, 1};
    std::vector<std::uint8_t> expected;
    ASSERT_EQ(morvax::imaging::encode_png(view, morvax::imaging::Stretch::automatic, c.bayerpat,
                                          expected, morvax::imaging::PngData::deflated),
              "");
    const std::string written = slurp(dir_ / "b.png");
    // Compares the files byte for byte, so the stretch and the compression must match as well as
    // the mosaic. EXPECT_TRUE on the result keeps a failure from printing two binary files.
    EXPECT_TRUE(written == std::string(expected.begin(), expected.end()))
        << "the preview was not debayered as " << c.bayerpat;
  }
}

// A grey sky comes out grey: the raw colour preview's channels have the same
// mean and median, within a few of 255 levels, on the faint sky of the
// defaults and on a bright one, where each channel's shadows clip is far
// from black (raw medians R/G/B 19984/32872/25824 of 65520 at gain 400 and
// 1 s; the preview's were 64/82/71 while the balance missed the clip).
TEST_F(CaptureTool, TheRawColourPreviewOfAGreySkyIsGrey) {
  // The defaults' sky; a faint one a few 12-bit steps above black (gain 0:
  // each channel's whole-step median was up to half a step off, red 3.7
  // levels below green); a 1 s one, and a bright one still below full scale
  // (at gain 600 the sky saturates: there is no colour left to balance).
  const std::pair<const char *, std::vector<std::string>> skies[] = {
      {"defaults", {}},
      {"gain 0, offset 10, 50 ms", {"-g", "0", "--offset", "10", "-e", "50"}},
      {"1 s", {"-e", "1000"}},
      {"gain 400, 1 s", {"-e", "1000", "-g", "400"}}};
  for (const auto &[name, settings] : skies) {
    SCOPED_TRACE(name);
    auto args = settings;
    for (const char *a : {"--overwrite", "--bayer", "RGGB", "-p", "g.png", "g.fits"})
      args.push_back(a);
    ToolRun r = run(args, "\"sensor\": \"color\", \"chip\": {}");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto png = read_png(dir_ / "g.png");
    ASSERT_EQ(png.colour_type, PNG_COLOR_TYPE_RGB);
    // The pixels are interleaved, so the index modulo 3 picks the channel: 0 for red, 1 for green,
    // 2 for blue.
    std::vector<std::vector<int>> channels(3);
    for (std::size_t i = 0; i < png.pixels.size(); ++i) channels[i % 3].push_back(png.pixels[i]);
    double mean[3], median[3];
    for (int c = 0; c < 3; ++c) {
      auto &v = channels[c];
      mean[c] = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
      // Reorders the channel in place, which does no harm because the mean has been taken and the
      // positions of the pixels are not used again.
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      median[c] = v[v.size() / 2];
    }
    std::cout << "preview sky mean RGB " << mean[0] << "/" << mean[1] << "/" << mean[2]
              << ", median " << median[0] << "/" << median[1] << "/" << median[2] << "\n";
    for (int c = 0; c < 3; ++c) {
      // Green is the measure for the other two. Comparing it with itself passes trivially and
      // keeps the loop simple.
      EXPECT_NEAR(mean[c], mean[1], 3.0) << "channel " << c;
      EXPECT_NEAR(median[c], median[1], 3.0) << "channel " << c;
      // A quarter of 255 is 63.75. This fixes the level of the sky as well as its colour, since
      // three channels that were equally too dark would pass the two checks above.
      EXPECT_NEAR(median[c], 64, 4.0) << "the sky sits at a quarter of full scale";
    }
  }
}

}  // namespace

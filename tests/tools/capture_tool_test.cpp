// morvax_capture run as a program on the simulated camera: the FITS files it
// writes read back through CFITSIO with the shape, the samples (compared
// with the same frame taken here through the wrapper) and the keywords;
// bad options, existing files and camera faults end it with a message,
// a non-zero status and no file; the progress bar shows on a terminal only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/test_directory.h"
#include "fits.h"
#include "../../sim/frame.h"
#include "fits_reader.h"
#include "morvax_wrapper.h"
#include "process_runner.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs the tool in `dir` with `args`, or with stderr on a terminal when
// `stderr_on_terminal`.
ToolRun run_tool(const std::vector<std::string> &args, const fs::path &dir,
                 const fs::path &scenario, bool stderr_on_terminal = false) {
  morvax_test::ProcessRequest request;
  request.program = MORVAX_CAPTURE_PATH;
  request.args = args;
  request.working_directory = dir;
  request.set_env["MORVAX_SIM_SCENARIO"] = scenario.string();
  request.err_on_terminal = stderr_on_terminal;
  const morvax_test::ProcessResult result = morvax_test::run_process(request);
  return {result.exit_code, result.out, result.err};
}

struct Geometry {
  std::uint32_t width = 0, height = 0, bits = 0, channels = 0;
};

// The same frame through the wrapper in this process: same scenario, same
// settings, the camera's first frame.
struct Reference {
  std::vector<std::uint8_t> bytes;
  Geometry geometry;
};

Reference reference_frame(const fs::path &scenario, std::uint32_t bits, std::uint32_t bin,
                          std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                          double exposure_us, double gain, double offset, bool debayer) {
  setenv("MORVAX_SIM_SCENARIO", scenario.c_str(), 1);
  Reference r;
  EXPECT_EQ(C_InitMORVAXResource(), 0u);
  EXPECT_GE(C_ScanMORVAX(), 1u);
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
  r.bytes.assign(C_GetMORVAXMemLength(cam), 0);
  EXPECT_EQ(C_ExpMORVAXSingleFrame(cam), 0u);
  EXPECT_EQ(C_GetMORVAXSingleFrame(cam, &r.geometry.width, &r.geometry.height, &r.geometry.bits,
                                   &r.geometry.channels, r.bytes.data()),
            0u);
  EXPECT_EQ(C_CloseMORVAX(cam), 0u);
  EXPECT_EQ(C_ReleaseMORVAXResource(), 0u);
  return r;
}

// FITS values back into the camera's interleaved little-endian bytes.
std::vector<std::uint8_t> camera_bytes(const fits_reader::Image &image, int sample_bytes) {
  const std::size_t plane = std::size_t(image.axes[0]) * std::size_t(image.axes[1]);
  const std::size_t channels = image.axes.size() == 3 ? std::size_t(image.axes[2]) : 1;
  std::vector<std::uint8_t> bytes;
  for (std::size_t p = 0; p < plane; ++p)
    for (std::size_t c = 0; c < channels; ++c) {
      long v = image.values[c * plane + p];
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      if (sample_bytes == 2) bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  return bytes;
}

std::optional<morvax_sim::Stamp> stamp_of(const std::vector<std::uint8_t> &b) {
  return morvax_sim::read_stamp(b.data(), b.size());
}

// The journal's entries (one JSON object a line).
std::vector<nlohmann::json> journal_ops(const fs::path &journal) {
  std::vector<nlohmann::json> entries;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

class CaptureTool : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::fresh_test_directory(::testing::TempDir()); }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // A scenario with no waiting, a small chip, a journal, plus `extra`
  // (JSON members, without braces).
  fs::path scenario(const std::string &extra = "", const std::string &name = "scenario.json") {
    fs::path path = dir_ / name;
    std::ofstream(path) << "{\"time_scale\": 0, \"camera_id\": \"MVX-TEST-42\", "
                           "\"chip\": {\"image_width\": 320, \"image_height\": 240}, "
                           "\"journal\": \""
                        << (dir_ / "journal.jsonl").string() << "\"" << (extra.empty() ? "" : ", ")
                        << extra << "}\n";
    return path;
  }
  fs::path journal() const { return dir_ / "journal.jsonl"; }

  fs::path dir_;
};

struct FrameCase {
  const char *name;
  std::vector<std::string> args;
  const char *scenario_extra;
  std::uint32_t bits, bin, x, y, w, h, channels;
  double exposure_ms, gain, offset;
  int equivalent_type;
};

TEST_F(CaptureTool, SingleFramesReadBackWithShapeSamplesAndKeywords) {
  const FrameCase cases[] = {
      {"defaults", {}, "", 16, 1, 0, 0, 320, 240, 1, 50, 50, 50, USHORT_IMG},
      {"settings, binning and region",
       {"--exposure", "2", "--gain", "33", "--offset", "12", "--bin", "2", "--region",
        "4,6,100,80"},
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
       USHORT_IMG},
      {"8 bits", {"--bits", "8", "-e", "0.5"}, "", 8, 1, 0, 0, 320, 240, 1, 0.5, 50, 50, BYTE_IMG},
      {"colour, debayered",
       {"--debayer", "--region", "0,0,64,32"},
       "\"sensor\": \"color\"",
       16,
       1,
       0,
       0,
       64,
       32,
       3,
       50,
       50,
       50,
       USHORT_IMG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / (std::string(c.name) + ".fits");
    auto args = c.args;
    args.push_back(file.string());
    const auto sc = scenario(c.scenario_extra);
    const auto before = std::chrono::system_clock::now();
    ToolRun run = run_tool(args, dir_, sc);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::string shape =
        std::to_string(c.w) + "x" + std::to_string(c.h) + (c.channels == 3 ? "x3" : "");
    EXPECT_EQ(run.out,
              "wrote " + file.string() + " (" + shape + ", " + std::to_string(c.bits) + " bits)\n");

    auto image = fits_reader::read(file.string());
    ASSERT_EQ(image.error, "");
    EXPECT_EQ(image.equivalent_type, c.equivalent_type);
    ASSERT_EQ(image.axes, fits_reader::frame_axes(c.w, c.h, c.channels));

    // The samples are the camera's frame: its stamp, and every byte of
    // the same frame taken here.
    auto bytes = camera_bytes(image, c.bits == 8 ? 1 : 2);
    auto stamp = stamp_of(bytes);
    ASSERT_TRUE(stamp) << "no stamp in the FITS data";
    EXPECT_EQ(stamp->exposure_us, std::uint32_t(c.exposure_ms * 1000));
    EXPECT_EQ(stamp->gain, std::uint32_t(c.gain));
    EXPECT_EQ(stamp->offset, std::uint32_t(c.offset));
    EXPECT_EQ(stamp->bin_x, c.bin);
    EXPECT_EQ(stamp->bin_y, c.bin);
    EXPECT_EQ(stamp->bits, c.bits);
    EXPECT_EQ(stamp->channels, c.channels);
    EXPECT_EQ(stamp->width, c.w);
    EXPECT_EQ(stamp->height, c.h);

    auto tool_journal = journal_ops(journal());
    auto reference =
        reference_frame(scenario(c.scenario_extra, "reference.json"), c.bits, c.bin, c.x, c.y, c.w,
                        c.h, c.exposure_ms * 1000, c.gain, c.offset, c.channels == 3);
    ASSERT_GE(reference.bytes.size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reference.bytes.begin()))
        << "the FITS samples differ from the camera's frame";

    const std::pair<const char *, double> numbers[] = {
        {"EXPTIME", c.exposure_ms / 1000},
        {"GAIN", c.gain},
        {"OFFSET", c.offset},
        {"XBINNING", c.bin},
        {"YBINNING", c.bin},
        {"XORGSUBF", c.x},
        {"YORGSUBF", c.y},
    };
    for (const auto &[key, value] : numbers) {
      ASSERT_TRUE(image.number(key)) << key;
      EXPECT_NEAR(*image.number(key), value, 1e-9) << key;
    }
    EXPECT_EQ(image.text("INSTRUME"), "MVX-TEST-42");
    EXPECT_FALSE(image.cards.count("FRAMENUM"));
    // CCD-TEMP is what the camera reported during this run.
    std::optional<double> reported;
    for (const auto &e : tool_journal)
      if (e.at("op") == "GetMORVAXParam" && e.at("args").value("control", -1) == 14)
        reported = e.at("result").get<double>();
    ASSERT_TRUE(reported) << "the tool read no temperature";
    ASSERT_TRUE(image.number("CCD-TEMP"));
    EXPECT_NEAR(*image.number("CCD-TEMP"), *reported, 0.005);
    // DATE-OBS: the run's start, to the millisecond, in UTC.
    auto date = image.text("DATE-OBS");
    ASSERT_TRUE(date);
    auto ms = [](auto t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(*date, morvax_capture::iso8601_utc(ms(before)));
    EXPECT_LE(*date, morvax_capture::iso8601_utc(ms(after)));
    // The camera was closed and the SDK released.
    ASSERT_GE(tool_journal.size(), 2u);
    EXPECT_EQ(tool_journal[tool_journal.size() - 2].at("op"), "CloseMORVAX");
    EXPECT_EQ(tool_journal.back().at("op"), "ReleaseMORVAXResource");
  }
}

TEST_F(CaptureTool, LiveFramesAreNumberedFilesInOrder) {
  ToolRun run = run_tool({"--count", "3", "--exposure", "1", "--preview", "live.png", "live.fits"},
                         dir_, scenario());
  ASSERT_EQ(run.status, 0) << run.err;
  std::uint32_t previous = 0;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    char name[32];
    std::snprintf(name, sizeof name, "live_%04d.fits", i);
    auto image = fits_reader::read((dir_ / name).string());
    ASSERT_EQ(image.error, "");
    EXPECT_EQ(image.axes, (std::vector<long>{320, 240}));
    EXPECT_EQ(image.number("FRAMENUM"), double(i));
    auto stamp = stamp_of(camera_bytes(image, 2));
    ASSERT_TRUE(stamp);
    EXPECT_GT(stamp->frame_number, previous);
    previous = stamp->frame_number;
    std::snprintf(name, sizeof name, "live_%04d.png", i);
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "live.fits"));
  auto ops = journal_ops(journal());
  std::vector<std::string> tail;
  for (std::size_t i = ops.size() - 3; i < ops.size(); ++i) tail.push_back(ops[i].at("op"));
  EXPECT_EQ(tail,
            (std::vector<std::string>{"StopMORVAXLive", "CloseMORVAX", "ReleaseMORVAXResource"}));
}

TEST_F(CaptureTool, BadOptionsAreRefusedBeforeTheCameraIsTouched) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--exposure", "0", "x.fits"}, "--exposure: 0 is out of range"},
      {{"--gain", "-3", "x.fits"}, "--gain: -3 is out of range"},
      {{"--offset", "70000", "x.fits"}, "--offset: 70000 is out of range"},
      {{"--bin", "0", "x.fits"}, "--bin: 0 is out of range"},
      {{"--bits", "10", "x.fits"}, "--bits: 10 is out of range (8 or 16)"},
      {{"--count", "0", "x.fits"}, "--count: 0 is out of range"},
      {{"--region", "1,2,3", "x.fits"}, "--region: '1,2,3' is not X,Y,WIDTH,HEIGHT"},
      {{"--colour", "x.fits"}, "unknown option '--colour'"},
      {{}, "no output file"},
  };
  for (const auto &[args, message] : cases) {
    SCOPED_TRACE(message);
    ToolRun run = run_tool(args, dir_, scenario());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("morvax_capture: " + message, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Try 'morvax_capture --help'."), std::string::npos);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "x.fits"));
    EXPECT_FALSE(fs::exists(journal())) << "the camera was touched";
  }
}

TEST_F(CaptureTool, SettingsTheCameraCannotTakeEndTheRunCleanly) {
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
      {{"--region", "100,0,300,10", "x.fits"},
       "",
       "--region 100,0,300,10 does not fit the 320x240 binned chip"},
      {{"--bin", "4", "--region", "0,0,81,60", "x.fits"},
       "",
       "--region 0,0,81,60 does not fit the 80x60 binned chip"},
      {{"--read-mode", "7", "x.fits"}, "", "--read-mode 7: the camera has 2 read mode(s)"},
      {{"--camera", "1", "x.fits"}, "", "--camera 1: only 1 camera(s) found"},
      {{"x.fits"}, "\"camera_count\": 0", "no camera found"},
      {{"x.fits"}, "\"open_returns_null\": true", "cannot open camera 'MVX-TEST-42'"},
      {{"x.fits"},
       "\"status\": {\"SetMORVAXParam\": 5}",
       "the camera refused 16 bits: C_SetMORVAXParam_Bits returned status 5"},
      {{"--gain", "77", "x.fits"},
       "\"status\": {\"SetMORVAXParam\": [{\"call\": 3, \"status\": 2147483648}]}",
       "the camera refused gain 77: C_SetMORVAXParam_Gain returned status 2147483648"},
      {{"--debayer", "x.fits"}, "", "the camera cannot debayer"},
      {{"x.fits"},
       "\"status\": {\"GetMORVAXSingleFrame\": 9}",
       "cannot read the frame: C_GetMORVAXSingleFrame returned status 9"},
      {{"x.fits"},
       "\"frame_geometry\": {\"width\": 4000}",
       "the camera reported a 1920000-byte frame, larger than its frame size of 153600 bytes"},
      {{"x.fits"}, "\"unwritten\": [\"GetMORVAXSingleFrame\"]", "the camera delivered no image"},
  };
  for (const auto &[args, extra, message] : cases) {
    SCOPED_TRACE(message);
    fs::remove(journal());
    ToolRun run = run_tool(args, dir_, scenario(extra));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("morvax_capture: " + message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "x.fits"));
    auto ops = journal_ops(journal());
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().at("op"), "ReleaseMORVAXResource");
  }
}

TEST_F(CaptureTool, ExistingFilesAreKeptUnlessOverwriteIsAsked) {
  std::ofstream(dir_ / "keep.fits") << "precious";
  ToolRun run = run_tool({"keep.fits"}, dir_, scenario());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "morvax_capture: keep.fits exists (use --overwrite to replace it)\n");
  EXPECT_EQ(slurp(dir_ / "keep.fits"), "precious");
  EXPECT_FALSE(fs::exists(journal())) << "the camera was touched";

  // One existing file of a live sequence, or an existing preview, is enough.
  std::ofstream(dir_ / "seq_0002.fits") << "precious";
  run = run_tool({"--count", "3", "seq.fits"}, dir_, scenario());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("seq_0002.fits exists"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "seq_0001.fits"));
  std::ofstream(dir_ / "view.png") << "precious";
  run = run_tool({"--preview", "view.png", "new.fits"}, dir_, scenario());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("view.png exists"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "new.fits"));

  run = run_tool({"--overwrite", "keep.fits"}, dir_, scenario());
  ASSERT_EQ(run.status, 0) << run.err;
  auto image = fits_reader::read((dir_ / "keep.fits").string());
  ASSERT_EQ(image.error, "");
  EXPECT_EQ(image.axes, (std::vector<long>{320, 240}));
}

TEST_F(CaptureTool, FramesThatStopEndTheRunAfterTheTimeout) {
  ToolRun run = run_tool({"--count", "3", "--timeout", "0.2", "stop.fits"}, dir_,
                         scenario("\"live_failures\": {\"from_frame\": 1}"));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("morvax_capture: no live frame for 0.2 s after 1 frame(s) "
                         "(C_GetMORVAXLiveFrame returned status 6)"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "stop_0001.fits"));
  EXPECT_FALSE(fs::exists(dir_ / "stop_0002.fits"));
  auto ops = journal_ops(journal());
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[ops.size() - 3].at("op"), "StopMORVAXLive");
  EXPECT_EQ(ops.back().at("op"), "ReleaseMORVAXResource");
}

TEST_F(CaptureTool, TheProgressBarShowsOnATerminalOnly) {
  ToolRun piped = run_tool({"--count", "2", "p.fits"}, dir_, scenario());
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");

  ToolRun terminal = run_tool({"--count", "2", "--overwrite", "p.fits"}, dir_, scenario(), true);
  ASSERT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_NE(terminal.err.find("\r[###############...............] 1/2 frames"), std::string::npos)
      << terminal.err;
  EXPECT_NE(terminal.err.find("] 2/2 frames"), std::string::npos) << terminal.err;

  ToolRun quiet =
      run_tool({"--count", "2", "--overwrite", "--quiet", "p.fits"}, dir_, scenario(), true);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

}  // namespace

// Runs a built demo program on the simulated camera with one scenario, and
// checks what it wrote and what reached the camera.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_runner.h"

namespace demo_tests {

using Lines = std::vector<std::string>;

// ---- what a run should show ------------------------------------------------

// The base scenario every case starts from: one camera with a known
// identifier, handle, read modes and a 64 x 48 chip, no waiting.
nlohmann::json base_scenario();
inline constexpr const char *base_id = "MVX-TEST-0042";
inline constexpr std::uint32_t base_width = 64;
inline constexpr std::uint32_t base_height = 48;

// The chip information line, each field as the programs print it; by
// default the base scenario's chip.
struct ChipLine {
  std::string ret = "0";
  std::string chip_width = "0.240000", chip_height = "0.180000";
  std::string image_width = "64", image_height = "48";
  std::string pixel_width = "3.750000", pixel_height = "3.750000";
  std::string bits_per_pixel = "16";
};
std::string chip_line(const ChipLine &chip = {});
// The fields when the SDK wrote none of them.
ChipLine unwritten_chip(std::string ret = "0");

// The lines a run on the base scenario writes.
Lines single_frame_lines();  // 22 lines
Lines live_lines();          // 122 lines
// A live frame line.
std::string live_frame_line(std::uint32_t count,
                            const char *geometry = "w = 64 h = 48 bpp = 16 channels = 1");

// `lines` with each edit applied: the one line starting with `first` (a
// unique prefix) replaced by `second`, or removed when `second` is empty.
// Lines that match no prefix or several make the edit fail the test.
Lines edited(Lines lines, const std::vector<std::pair<std::string, std::string>> &edits);
// `lines` cut after the line starting with `prefix`, then `tail` appended.
Lines cut_after(Lines lines, const std::string &prefix, const Lines &tail = {});
std::string joined(const Lines &lines);

// The SDK calls a run should make, in order, and the values they carry.
struct ExpectedCalls {
  std::vector<std::string> ops;
  std::uint32_t stream_mode = 0;
  std::string opened_id = base_id;
  std::uint32_t region_width = base_width;
  std::uint32_t region_height = base_height;
  std::size_t failed_live_reads = 0;  // live reads whose result is not 0
};

// Runs that end right after the scan or the open.
ExpectedCalls calls_ending_after_scan();
ExpectedCalls calls_ending_after_open();
// A whole single-frame run; without the frame read when there is no buffer.
ExpectedCalls single_frame_calls(bool frame_read = true);
// A whole live run with `live_reads` frame reads, all but 100 of them
// failed (none failed when there are fewer).
ExpectedCalls live_calls(std::size_t live_reads);

// ---- running ---------------------------------------------------------------

struct JournalCall {
  std::int64_t seq;
  std::string op;
  nlohmann::json args;
  nlohmann::json result;
};

struct DemoRun {
  morvax_test::ProcessResult program;
  std::vector<JournalCall> journal;  // empty when none was kept
};

struct RunSettings {
  bool keep_journal = true;
  std::uint64_t address_space_limit = 0;
  std::vector<std::pair<std::string, std::string>> environment;  // beside the scenario's
  std::vector<std::string> args;
};

// A fresh directory for the running test under the build tree.
std::filesystem::path test_directory();

// Writes `scenario` (plus the journal's path when kept) into the test's
// directory and runs `program` on it.
DemoRun run_demo(const std::string &program, nlohmann::json scenario, const RunSettings &settings);

// Checks the journal against `expected`: the operations in order, the
// camera handle, the fixed arguments of every call, one frame buffer for
// every read. Fails the running test on any difference.
void expect_calls(const std::vector<JournalCall> &journal, const ExpectedCalls &expected);

// Number of calls of `op` whose result is not 0.
std::size_t failed_calls(const std::vector<JournalCall> &journal, const std::string &op);
std::size_t calls_of(const std::vector<JournalCall> &journal, const std::string &op);

}  // namespace demo_tests

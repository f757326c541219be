#include "demo_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../support/test_directory.h"

namespace demo_tests {

namespace fs = std::filesystem;
using nlohmann::json;

// Parsed afresh on each call, so a caller may change its copy. The values must agree with each
// other and with the header's base constants, the ChipLine defaults and bring_up_lines: 64 pixels
// x 3.75 um = 0.24 mm wide, 48 x 3.75 um = 0.18 mm high.
json base_scenario() {
  return json::parse(R"({
    "time_scale": 0,
    "camera_count": 1,
    "sensor": "mono",
    "camera_id": "MVX-TEST-0042",
    "handle": "0x5a5a0001",
    "read_modes": ["Standard", "Fast readout"],
    "chip": {"image_width": 64, "image_height": 48,
             "chip_width_mm": 0.24, "chip_height_mm": 0.18,
             "pixel_width_um": 3.75, "pixel_height_um": 3.75,
             "bits_per_pixel": 16}
  })");
}

// Pastes the fields verbatim, so they must already carry the printed form, such as six decimals in
// "0.240000". Nothing is parsed or rounded here.
std::string chip_line(const ChipLine &chip) {
  return "C_GetMORVAXChipInfo() ret = " + chip.ret + " chipw = " + chip.chip_width +
         "mm chiph = " + chip.chip_height + "mm imagew = " + chip.image_width +
         " imageh = " + chip.image_height + " pixelw = " + chip.pixel_width +
         "um pixelh = " + chip.pixel_height + "um bpp = " + chip.bits_per_pixel + "\n";
}

// The fields are given by position in ChipLine's declaration order. All of them are strings, so
// reordering the struct would still compile and put values under the wrong labels.
ChipLine unwritten_chip(std::string ret) {
  return {std::move(ret), "0.000000", "0.000000", "0", "0", "0.000000", "0.000000", "0"};
}

namespace {

// Only the stream mode line depends on the argument; any value but 0 selects mode 1. The 17 lines
// follow the order of bring_up_ops, and code that indexes into the full run relies on that count.
Lines bring_up_lines(int stream_mode) {
  return {
      "C_InitMORVAXResource() ret = 0\n",
      "C_ScanMORVAX() num = 1\n",
      "C_GetMORVAXId() ret = 0 id = MVX-TEST-0042\n",
      "C_OpenMORVAX() handle = 0x5a5a0001\n",
      "C_GetMORVAXReadModeNumber() ret = 0 modeNum = 2\n",
      "C_GetMORVAXReadModeName() ret = 0 modeName = Standard\n",
      "C_SetMORVAXReadMode() read mode 0 ret = 0\n",
      stream_mode == 0 ? "C_SetMORVAXStreamMode() stream mode 0 ret = 0\n"
                       : "C_SetMORVAXStreamMode() stream mode 1 ret = 0\n",
      "C_InitMORVAX() ret = 0\n",
      "C_SetMORVAXDebayerOnOff() debayer false ret = 0\n",
      "C_SetMORVAXParam_Bits() 16 bits ret = 0\n",
      chip_line(),
      "C_SetMORVAXBinMode() bin 1x1 ret = 0\n",
      "C_SetMORVAXResolution() resolution 64 x 48 ret = 0\n",
      "C_SetMORVAXParam_Exposure() exposure 50ms ret = 0\n",
      "C_SetMORVAXParam_Gain() gain 50 ret = 0\n",
      "C_SetMORVAXParam_Offset() offset 50 ret = 0\n",
  };
}

const Lines shutdown_lines = {
    "C_CloseMORVAX() ret = 0\n",
    "C_ReleaseMORVAXResource() ret = 0\n",
};

// One entry for each of the 17 lines of bring_up_lines, in the same order, though the names can
// differ: the line C_GetMORVAXReadModeNumber() belongs to GetMORVAXNumberOfReadModes. The runs
// that end early take the first two or four entries, so inserting an operation near the top
// changes those expectations as well.
const std::vector<std::string> bring_up_ops = {
    "InitMORVAXResource",
    "ScanMORVAX",
    "GetMORVAXId",
    "OpenMORVAX",
    "GetMORVAXNumberOfReadModes",
    "GetMORVAXReadModeName",
    "SetMORVAXReadMode",
    "SetMORVAXStreamMode",
    "InitMORVAX",
    "SetMORVAXDebayerOnOff",
    "SetMORVAXParam",
    "GetMORVAXChipInfo",
    "SetMORVAXBinMode",
    "SetMORVAXResolution",
    "SetMORVAXParam",
    "SetMORVAXParam",
    "SetMORVAXParam",
};
const std::vector<std::string> shutdown_ops = {"CloseMORVAX", "ReleaseMORVAXResource"};

// The n-th parameter write of a run: bits, exposure, gain, offset, traffic.
const std::pair<std::uint32_t, double> parameter_writes[] = {
    {10, 16.0}, {8, 50000.0}, {6, 50.0}, {7, 50.0}, {12, 0.0},
};

void append(Lines &to, const Lines &from) {
  to.insert(to.end(), from.begin(), from.end());
}
// Chosen for braced string literals, since they match an initializer_list directly while the other
// overload would first have to build a vector.
void append(std::vector<std::string> &to, std::initializer_list<const char *> from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

Lines single_frame_lines() {
  Lines lines = bring_up_lines(0);
  append(lines, {
                    "C_ExpMORVAXSingleFrame() ret = 0\n",
                    "C_GetMORVAXSingleFrame() ret = 0 w = 64 h = 48 bpp = 16 channels = 1\n",
                    "C_CancelMORVAXExposingAndReadout() ret = 0\n",
                });
  append(lines, shutdown_lines);
  return lines;
}

// The text ends with a newline right after the count, so the line for 10 is no prefix of the line
// for 100 and can serve as a search prefix.
std::string live_frame_line(std::uint32_t count, const char *geometry) {
  return "C_GetMORVAXLiveFrame() ret = 0 " + std::string(geometry) +
         " count = " + std::to_string(count) + "\n";
}

// 17 bring-up lines and 2 start lines put frame 1 at index 19 and frame 100 at index 118; the live
// tests replace frame lines by these positions. With the stop and the two shutdown lines the total
// is 122.
Lines live_lines() {
  Lines lines = bring_up_lines(1);
  append(lines, {
                    "C_SetMORVAXParam_Traffic() traffic 0 ret = 0\n",
                    "C_BeginMORVAXLive() ret = 0\n",
                });
  for (std::uint32_t count = 1; count <= 100; ++count) lines.push_back(live_frame_line(count));
  lines.push_back("C_StopMORVAXLive() ret = 0\n");
  append(lines, shutdown_lines);
  return lines;
}

Lines edited(Lines lines, const std::vector<std::pair<std::string, std::string>> &edits) {
  // Edits apply in turn, so a later prefix is matched against lines already replaced or removed by
  // earlier ones.
  for (const auto &[prefix, replacement] : edits) {
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with(prefix)) matches.push_back(i);
    // Demanding exactly one match catches a mistyped prefix and an ambiguous one:
    // "C_SetMORVAXParam_" alone would hit four bring-up lines. The bad edit is skipped and the
    // remaining ones still apply.
    if (matches.size() != 1) {
      ADD_FAILURE() << "edit prefix \"" << prefix << "\" matches " << matches.size() << " lines";
      continue;
    }
    if (replacement.empty())
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(matches[0]));
    else
      lines[matches[0]] = replacement;
  }
  return lines;
}

Lines cut_after(Lines lines, const std::string &prefix, const Lines &tail) {
  // The first match wins and repeats are allowed, unlike in edited(). Cutting live_lines() after
  // "C_GetMORVAXId()" stops at index 2 and keeps three lines before the tail.
  std::size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with(prefix)) ++i;
  if (i == lines.size()) {
    ADD_FAILURE() << "no line starts with \"" << prefix << "\"";
    return lines;
  }
  lines.resize(i + 1);
  append(lines, tail);
  return lines;
}

std::string joined(const Lines &lines) {
  std::string text;
  for (const std::string &line : lines) text += line;
  return text;
}

ExpectedCalls calls_ending_after_scan() {
  return {{bring_up_ops.begin(), bring_up_ops.begin() + 2}};
}

ExpectedCalls calls_ending_after_open() {
  return {{bring_up_ops.begin(), bring_up_ops.begin() + 4}};
}

ExpectedCalls single_frame_calls(bool frame_read) {
  ExpectedCalls calls{bring_up_ops, 0};
  calls.ops.push_back("ExpMORVAXSingleFrame");
  if (frame_read) calls.ops.push_back("GetMORVAXSingleFrame");
  calls.ops.push_back("CancelMORVAXExposingAndReadout");
  calls.ops.insert(calls.ops.end(), shutdown_ops.begin(), shutdown_ops.end());
  return calls;
}

ExpectedCalls live_calls(std::size_t live_reads) {
  ExpectedCalls calls{bring_up_ops, 1};
  append(calls.ops, {"SetMORVAXParam", "BeginMORVAXLive"});
  calls.ops.insert(calls.ops.end(), live_reads, "GetMORVAXLiveFrame");
  calls.ops.push_back("StopMORVAXLive");
  calls.failed_live_reads = live_reads > 100 ? live_reads - 100 : 0;
  calls.ops.insert(calls.ops.end(), shutdown_ops.begin(), shutdown_ops.end());
  return calls;
}

fs::path test_directory() {
  return test_support::fresh_test_directory(DEMO_TEST_WORK_ROOT);
}

namespace {

std::vector<JournalCall> read_journal(const fs::path &path) {
  std::vector<JournalCall> calls;
  std::ifstream in(path);
  // A missing journal fails the test here, and the empty result then lets the caller go on.
  if (!in) {
    ADD_FAILURE() << "no journal at " << path;
    return calls;
  }
  std::string line;
  while (std::getline(in, line)) {
    try {
      // at() throws for an absent key, and that exception is caught below like a syntax error, so
      // an incomplete entry fails the test and is left out while reading continues.
      const json entry = json::parse(line);
      calls.push_back({entry.at("seq").get<std::int64_t>(), entry.at("op").get<std::string>(),
                       entry.at("args"), entry.at("result")});
    } catch (const json::exception &e) {
      ADD_FAILURE() << "journal line " << calls.size() + 1 << " unreadable (" << e.what()
                    << "): " << line;
    }
  }
  return calls;
}

// An output or buffer address as the journal shows it.
std::string pointer_token(const JournalCall &call, const char *name) {
  // An absent argument becomes JSON null, which fails the check below and is shown as null in the
  // message. The reference keeps the temporary alive.
  const json &value = call.args.contains(name) ? call.args.at(name) : json();
  if (!value.is_string() || !value.get<std::string>().starts_with("ptr#")) {
    ADD_FAILURE() << call.op << " (seq " << call.seq << ") argument " << name
                  << " is not a non-null address: " << value.dump();
    return {};
  }
  return value.get<std::string>();
}

void expect_number(const JournalCall &call, const char *name, double expected) {
  const json &value = call.args.contains(name) ? call.args.at(name) : json();
  // The type test comes first because get<double>() throws on a string. A double holds every
  // 32-bit value exactly, so even a width of 4294967295 compares without rounding.
  EXPECT_TRUE(value.is_number() && value.get<double>() == expected)
      << call.op << " (seq " << call.seq << ") argument " << name << " is " << value.dump()
      << ", expected " << expected;
}

}  // namespace

DemoRun run_demo(const std::string &program, json scenario, const RunSettings &settings) {
  const fs::path dir = test_directory();
  const fs::path journal = dir / "run.journal";
  if (settings.keep_journal) scenario["journal"] = journal.string();
  const fs::path scenario_file = dir / "scenario.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child process starts.
  std::ofstream(scenario_file) << scenario.dump(2) << "\n";

  morvax_test::ProcessRequest request;
  request.program = program;
  request.args = settings.args;
  request.set_env.insert(settings.environment.begin(), settings.environment.end());
  // Set after the caller's variables so that this run's scenario path replaces any they supply
  // under the same name.
  request.set_env["MORVAX_SIM_SCENARIO"] = scenario_file.string();
  request.address_space_limit = settings.address_space_limit;
  DemoRun run;
  run.program = morvax_test::run_process(request);
  if (settings.keep_journal) run.journal = read_journal(journal);
  return run;
}

void expect_calls(const std::vector<JournalCall> &journal, const ExpectedCalls &expected) {
  std::vector<std::string> ops;
  for (const JournalCall &call : journal) ops.push_back(call.op);
  EXPECT_EQ(ops, expected.ops);
  EXPECT_EQ(failed_calls(journal, "GetMORVAXLiveFrame"), expected.failed_live_reads);

  json handle;
  std::string frame_buffer;
  std::size_t parameter_write = 0;
  for (std::size_t i = 0; i < journal.size(); ++i) {
    const JournalCall &call = journal[i];
    // Numbers must rise by one from whatever the first entry carries, so a gap or a swap shows up.
    EXPECT_EQ(call.seq, journal[0].seq + static_cast<std::int64_t>(i)) << "journal out of order";
    const json &args = call.args;
    // The handle is learned from the open's result, and later calls must pass that same value.
    // Until then it is null, so an earlier call with a handle fails.
    if (args.contains("handle")) {
      EXPECT_FALSE(handle.is_null()) << call.op << " before any open";
      EXPECT_EQ(args.at("handle"), handle) << call.op << " (seq " << call.seq << ")";
    }
    const std::string &op = call.op;
    if (op == "GetMORVAXId") {
      expect_number(call, "index", 0);
      pointer_token(call, "id");
    } else if (op == "OpenMORVAX") {
      EXPECT_EQ(args.value("id", json()), json(expected.opened_id));
      handle = call.result;
    } else if (op == "GetMORVAXNumberOfReadModes") {
      pointer_token(call, "count");
    } else if (op == "GetMORVAXReadModeName") {
      expect_number(call, "index", 0);
      pointer_token(call, "name");
    } else if (op == "SetMORVAXReadMode") {
      expect_number(call, "index", 0);
    } else if (op == "SetMORVAXStreamMode") {
      expect_number(call, "mode", expected.stream_mode);
    } else if (op == "SetMORVAXDebayerOnOff") {
      expect_number(call, "on", 0);
    } else if (op == "SetMORVAXParam") {
      // Parameter writes are told apart only by their position in the run. Writes past the fifth
      // have no expected values here, but the comparison of the whole operation list reports them.
      if (parameter_write < std::size(parameter_writes)) {
        expect_number(call, "control", parameter_writes[parameter_write].first);
        expect_number(call, "value", parameter_writes[parameter_write].second);
      }
      ++parameter_write;
    } else if (op == "GetMORVAXChipInfo") {
      for (const char *output : {"chip_width_mm", "chip_height_mm", "image_width", "image_height",
                                 "pixel_width_um", "pixel_height_um", "bits_per_pixel"})
        pointer_token(call, output);
    } else if (op == "SetMORVAXBinMode") {
      expect_number(call, "bin_x", 1);
      expect_number(call, "bin_y", 1);
    } else if (op == "SetMORVAXResolution") {
      expect_number(call, "x", 0);
      expect_number(call, "y", 0);
      expect_number(call, "width", expected.region_width);
      expect_number(call, "height", expected.region_height);
    } else if (op == "GetMORVAXSingleFrame" || op == "GetMORVAXLiveFrame") {
      const std::string data = pointer_token(call, "data");
      for (const char *output : {"width", "height", "bits_per_pixel", "channels"})
        EXPECT_NE(pointer_token(call, output), data) << "geometry output is the frame buffer";
      // The first read sets the address that later reads must repeat, and failed reads are held to
      // it too.
      if (frame_buffer.empty()) frame_buffer = data;
      EXPECT_EQ(data, frame_buffer) << "read " << call.seq << " with another frame buffer";
    }
  }
}

std::size_t calls_of(const std::vector<JournalCall> &journal, const std::string &op) {
  std::size_t n = 0;
  for (const JournalCall &call : journal) n += call.op == op;
  return n;
}

std::size_t failed_calls(const std::vector<JournalCall> &journal, const std::string &op) {
  std::size_t n = 0;
  // Any result other than the number 0 counts, including a JSON null or a string.
  for (const JournalCall &call : journal) n += call.op == op && call.result != json(0);
  return n;
}

}  // namespace demo_tests

// Scenarios and expectations that both demo programs' tables use; each
// program brings the operations and lines of its own capture steps.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_case.h"

namespace demo_tests {

inline ExpectedCalls with_region(ExpectedCalls calls, std::uint32_t width, std::uint32_t height) {
  calls.region_width = width;
  calls.region_height = height;
  return calls;
}

inline ExpectedCalls with_id(ExpectedCalls calls, std::string id) {
  calls.opened_id = std::move(id);
  return calls;
}

// The status-returning operations both programs call before their capture
// steps, and after them.
inline const std::vector<std::string> bring_up_status_ops = {"InitMORVAXResource",
                                                             "GetMORVAXId",
                                                             "GetMORVAXNumberOfReadModes",
                                                             "GetMORVAXReadModeName",
                                                             "SetMORVAXReadMode",
                                                             "SetMORVAXStreamMode",
                                                             "InitMORVAX",
                                                             "SetMORVAXDebayerOnOff",
                                                             "SetMORVAXParam",
                                                             "GetMORVAXChipInfo",
                                                             "SetMORVAXBinMode",
                                                             "SetMORVAXResolution"};
inline const std::vector<std::string> shutdown_status_ops = {"CloseMORVAX",
                                                             "ReleaseMORVAXResource"};

// A scenario patch making every status-returning operation a program calls
// (those above and its `capture_ops`) return 0xFFFFFFFF and do nothing;
// with `but_the_identifier`, the identifier read is left to succeed.
inline std::string statuses_all_bits(const std::vector<std::string> &capture_ops,
                                     bool but_the_identifier = false) {
  nlohmann::json status = nlohmann::json::object();
  for (const std::vector<std::string> *ops :
       {&bring_up_status_ops, &capture_ops, &shutdown_status_ops})
    for (const std::string &op : *ops) status[op] = "0xFFFFFFFF";
  if (but_the_identifier) status.erase("GetMORVAXId");
  nlohmann::json patch;
  patch["status"] = status;
  return patch.dump();
}

// Every status all bits: nothing is written into the zero-filled
// identifier, so the open gets the empty text, and the run ends there.
// `normal_lines` are the program's lines on the base scenario.
inline DemoCase every_status_all_bits(const std::vector<std::string> &capture_ops,
                                      const Lines &normal_lines) {
  return {"every_status_all_bits", statuses_all_bits(capture_ops),
          cut_after(
              edited(normal_lines, {{"C_InitMORVAXResource()", "C_InitMORVAXResource() ret = -1\n"},
                                    {"C_GetMORVAXId()", "C_GetMORVAXId() ret = -1 id = \n"}}),
              "C_GetMORVAXId()"),
          with_id(calls_ending_after_open(), "")};
}

// Every status but the identifier's all bits, so that the open succeeds:
// the other statuses are only printed. With the chip information failing
// too there is no frame buffer and so no frame read. `capture_lines` are
// the program's lines between the bring-up and the shutdown; `calls` its
// calls without a frame read (and its stream mode).
inline DemoCase every_status_but_the_identifier_all_bits(
    const std::vector<std::string> &capture_ops, const Lines &capture_lines,
    const ExpectedCalls &calls) {
  Lines lines = {
      "C_InitMORVAXResource() ret = -1\n",
      "C_ScanMORVAX() num = 1\n",
      "C_GetMORVAXId() ret = 0 id = MVX-TEST-0042\n",
      "C_OpenMORVAX() handle = 0x5a5a0001\n",
      "C_GetMORVAXReadModeNumber() ret = -1 modeNum = 0\n",
      "C_GetMORVAXReadModeName() ret = -1 modeName = \n",
      "C_SetMORVAXReadMode() read mode 0 ret = -1\n",
      "C_SetMORVAXStreamMode() stream mode " + std::to_string(calls.stream_mode) + " ret = -1\n",
      "C_InitMORVAX() ret = -1\n",
      "C_SetMORVAXDebayerOnOff() debayer false ret = -1\n",
      "C_SetMORVAXParam_Bits() 16 bits ret = -1\n",
      chip_line(unwritten_chip("-1")),
      "C_SetMORVAXBinMode() bin 1x1 ret = -1\n",
      "C_SetMORVAXResolution() resolution 0 x 0 ret = -1\n",
      "C_SetMORVAXParam_Exposure() exposure 50ms ret = -1\n",
      "C_SetMORVAXParam_Gain() gain 50 ret = -1\n",
      "C_SetMORVAXParam_Offset() offset 50 ret = -1\n",
  };
  lines.insert(lines.end(), capture_lines.begin(), capture_lines.end());
  lines.push_back("C_CloseMORVAX() ret = -1\n");
  lines.push_back("C_ReleaseMORVAXResource() ret = -1\n");
  return {"every_status_but_the_identifier_all_bits", statuses_all_bits(capture_ops, true),
          std::move(lines), with_region(calls, 0, 0)};
}

// Chips that leave a program without a frame buffer: information missing,
// or a frame too large to allocate or even to count in 32 bits.  Each
// program runs every row, in both orientations, and skips its frame read.
struct FrameSizeRow {
  std::string name;
  std::string scenario_patch;
  ChipLine chip;                              // the chip information line's fields
  std::uint32_t region_width, region_height;  // the region the program then sets
  std::string region_status;                  // the simulator's status for it
  std::string skipped;                        // the frame read's line, after "skipped: "
  std::uint64_t address_space_limit = 0;
};

inline const std::vector<FrameSizeRow> &frame_size_rows() {
  static const std::vector<FrameSizeRow> rows = {
      {"chip_information_unwritten", R"({"unwritten": ["GetMORVAXChipInfo"]})", unwritten_chip(), 0,
       0, "5", "no frame buffer of 0 x 0 pixels"},
      {"chip_information_fails", R"({"status": {"GetMORVAXChipInfo": 4}})", unwritten_chip("4"), 0,
       0, "5", "no frame buffer of 0 x 0 pixels"},
      {"image_width_unwritten",
       R"({"unwritten": ["GetMORVAXChipInfo:image_width"]})",
       {.image_width = "0"},
       0,
       48,
       "5",
       "no frame buffer of 0 x 48 pixels"},
      {"image_height_unwritten",
       R"({"unwritten": ["GetMORVAXChipInfo:image_height"]})",
       {.image_height = "0"},
       64,
       0,
       "5",
       "no frame buffer of 64 x 0 pixels"},
      {"frame_of_2_to_the_32_bytes_wide",
       R"({"chip": {"image_width": 65536, "image_height": 32768}})",
       {.image_width = "65536", .image_height = "32768"},
       65536,
       32768,
       "0",
       "frame buffer of 65536 x 32768 pixels exceeds 4294967295 bytes"},
      {"frame_of_2_to_the_32_bytes_tall",
       R"({"chip": {"image_width": 32768, "image_height": 65536}})",
       {.image_width = "32768", .image_height = "65536"},
       32768,
       65536,
       "0",
       "frame buffer of 32768 x 65536 pixels exceeds 4294967295 bytes"},
      {"frame_size_beyond_64_bits",
       R"({"chip": {"image_width": "0xFFFFFFFF", "image_height": "0xFFFFFFFF"}})",
       {.image_width = "-1", .image_height = "-1"},
       0xFFFFFFFF,
       0xFFFFFFFF,
       "0",
       "frame buffer of -1 x -1 pixels exceeds 4294967295 bytes"},
      {"frame_size_top_bit_wide",
       R"({"chip": {"image_width": "0x80000000", "image_height": "0xFFFFFFFF"}})",
       {.image_width = "-2147483648", .image_height = "-1"},
       0x80000000,
       0xFFFFFFFF,
       "0",
       "frame buffer of -2147483648 x -1 pixels exceeds 4294967295 bytes"},
      {"frame_buffer_cannot_be_allocated_wide",
       R"({"chip": {"image_width": 65535, "image_height": 32768}})",
       {.image_width = "65535", .image_height = "32768"},
       65535,
       32768,
       "0",
       "frame buffer of 65535 x 32768 pixels cannot be allocated",
       std::uint64_t{1} << 30},
      {"frame_buffer_cannot_be_allocated_tall",
       R"({"chip": {"image_width": 32767, "image_height": 65536}})",
       {.image_width = "32767", .image_height = "65536"},
       32767,
       65536,
       "0",
       "frame buffer of 32767 x 65536 pixels cannot be allocated",
       std::uint64_t{1} << 30},
  };
  return rows;
}

// A row's lines for the chip information and the region, as edits.
inline std::vector<std::pair<std::string, std::string>> frame_size_edits(const FrameSizeRow &row) {
  const auto printed = [](std::uint32_t n) { return std::to_string(static_cast<std::int32_t>(n)); };
  return {{"C_GetMORVAXChipInfo()", chip_line(row.chip)},
          {"C_SetMORVAXResolution()",
           "C_SetMORVAXResolution() resolution " + printed(row.region_width) + " x " +
               printed(row.region_height) + " ret = " + row.region_status + "\n"}};
}

}  // namespace demo_tests

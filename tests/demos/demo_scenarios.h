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

// The chip information line when the SDK wrote none of it.
inline const char *const zero_chip_line =
    "C_GetMORVAXChipInfo() ret = 0 chipw = 0.000000mm chiph = 0.000000mm imagew = 0 imageh = 0 "
    "pixelw = 0.000000um pixelh = 0.000000um bpp = 0\n";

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
      "C_GetMORVAXChipInfo() ret = -1 chipw = 0.000000mm chiph = 0.000000mm imagew = 0 "
      "imageh = 0 pixelw = 0.000000um pixelh = 0.000000um bpp = 0\n",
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

}  // namespace demo_tests

// single_frame_demo on the simulated camera: one scenario per row.
#include <gtest/gtest.h>

#include "demo_scenarios.h"

namespace demo_tests {
namespace {

// The single-frame program's own status-returning operations.
const std::vector<std::string> single_frame_status_ops = {
    "ExpMORVAXSingleFrame", "GetMORVAXSingleFrame", "CancelMORVAXExposingAndReadout"};

// Exactly 40 bytes: 26 letters, 10 digits and "abcd". The length carries the boundary rows below:
// substr(0, 39) gives the longest identifier that still fits with a terminator, the whole string
// fills 40 bytes with no room for one, and the rows that append "EFGHIJ" or "XYZ" (46 and 43
// bytes) expect the report to stop after these 40. It is also pasted unescaped into JSON scenario
// text, so it must hold no quote, backslash or control byte.
const std::string id_40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";

// Each row pairs a JSON patch to the scenario with the complete report and call sequence expected
// from it. Both expectations start from the normal run's, and edited() swaps the lines named by
// their leading text, so a row states just its difference and still pins everything else. A row
// that keeps single_frame_calls() while its lines show errors therefore asserts that the failure
// alters no call. A change to the program's normal report belongs in single_frame_lines(), and
// then in those rows that spell out the affected line.
std::vector<DemoCase> single_frame_cases() {
  std::vector<DemoCase> cases = {
      {"normal_run", "{}", single_frame_lines(), single_frame_calls()},

      // The two tested results: no camera, no handle. Nothing follows.
      {"no_camera",
       R"({"camera_count": 0})",
       {"C_InitMORVAXResource() ret = 0\n", "C_ScanMORVAX() num = 0\n"},
       calls_ending_after_scan()},
      {"null_handle", R"({"open_returns_null": true})",
       cut_after(single_frame_lines(), "C_GetMORVAXId()"), calls_ending_after_open()},

      // The count is tested on all 32 bits and printed signed.
      {"camera_count_top_bit_only", R"({"camera_count": "0x80000000"})",
       edited(single_frame_lines(), {{"C_ScanMORVAX()", "C_ScanMORVAX() num = -2147483648\n"}}),
       single_frame_calls()},
      {"camera_count_all_bits", R"({"camera_count": "0xFFFFFFFF"})",
       edited(single_frame_lines(), {{"C_ScanMORVAX()", "C_ScanMORVAX() num = -1\n"}}),
       single_frame_calls()},
      {"three_cameras_only_index_0_used", R"({"camera_count": 3})",
       edited(single_frame_lines(), {{"C_ScanMORVAX()", "C_ScanMORVAX() num = 3\n"}}),
       single_frame_calls()},

      // The handle is tested on the full pointer; the line shows its low 32
      // bits without leading zeros.
      {"handle_with_zero_low_bits_is_not_null", R"({"handle": "0x500000000"})",
       edited(single_frame_lines(), {{"C_OpenMORVAX()", "C_OpenMORVAX() handle = 0x0\n"}}),
       single_frame_calls()},
      {"handle_above_32_bits", R"({"handle": "0x123456789abcdef0"})",
       edited(single_frame_lines(), {{"C_OpenMORVAX()", "C_OpenMORVAX() handle = 0x9abcdef0\n"}}),
       single_frame_calls()},
      {"handle_low_bits_with_leading_zeros", R"({"handle": "0xfedcba9800000abc"})",
       edited(single_frame_lines(), {{"C_OpenMORVAX()", "C_OpenMORVAX() handle = 0xabc\n"}}),
       single_frame_calls()},

      every_status_all_bits(single_frame_status_ops, single_frame_lines()),
      every_status_but_the_identifier_all_bits(
          single_frame_status_ops,
          {"C_ExpMORVAXSingleFrame() ret = -1\n",
           "C_GetMORVAXSingleFrame() skipped: no frame buffer of 0 x 0 pixels\n",
           "C_CancelMORVAXExposingAndReadout() ret = -1\n"},
          single_frame_calls(false)),

      // Identifiers: empty, the longest terminated one, and 40 bytes or more
      // written without a terminator (the line shows exactly 40 bytes and
      // the open receives them terminated).
      {"identifier_empty", R"({"camera_id": ""})",
       edited(single_frame_lines(), {{"C_GetMORVAXId()", "C_GetMORVAXId() ret = 0 id = \n"}}),
       with_id(single_frame_calls(), "")},
      {"identifier_39_bytes", R"({"camera_id": "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abc"})",
       edited(single_frame_lines(),
              {{"C_GetMORVAXId()",
                "C_GetMORVAXId() ret = 0 id = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abc\n"}}),
       with_id(single_frame_calls(), id_40.substr(0, 39))},
      {"identifier_40_bytes_unterminated", R"({"camera_id": ")" + id_40 + R"("})",
       edited(single_frame_lines(),
              {{"C_GetMORVAXId()", "C_GetMORVAXId() ret = 0 id = " + id_40 + "\n"}}),
       with_id(single_frame_calls(), id_40)},
      {"identifier_longer_than_40_bytes", R"({"camera_id": ")" + id_40 + R"(EFGHIJ"})",
       edited(single_frame_lines(),
              {{"C_GetMORVAXId()", "C_GetMORVAXId() ret = 0 id = " + id_40 + "\n"}}),
       with_id(single_frame_calls(), id_40)},
      // Control bytes in the SDK's texts are shown as \xHH: an identifier
      // cannot forge a report line nor reach the terminal as an escape
      // sequence; the open still receives the SDK's bytes.
      {"identifier_with_newline_forges_no_line", R"({"camera_id": "MVX\nC_CloseMORVAX() ret = 0"})",
       edited(
           single_frame_lines(),
           {{"C_GetMORVAXId()", "C_GetMORVAXId() ret = 0 id = MVX\\x0AC_CloseMORVAX() ret = 0\n"}}),
       with_id(single_frame_calls(), "MVX\nC_CloseMORVAX() ret = 0")},
      {"identifier_control_bytes_escaped", R"({"camera_id": "\u001b[2J\r\t\u007f~\u0001 ok"})",
       edited(single_frame_lines(),
              {{"C_GetMORVAXId()",
                "C_GetMORVAXId() ret = 0 id = \\x1B[2J\\x0D\\x09\\x7F~\\x01 ok\n"}}),
       with_id(single_frame_calls(), "\x1b[2J\r\t\x7f~\x01 ok")},
      {"read_mode_name_control_bytes_escaped",
       R"({"read_modes": ["Std\nC_SetMORVAXReadMode()\u001b[0m", "Fast"]})",
       edited(single_frame_lines(), {{"C_GetMORVAXReadModeName()",
                                      "C_GetMORVAXReadModeName() ret = 0 modeName = "
                                      "Std\\x0AC_SetMORVAXReadMode()\\x1B[0m\n"}}),
       single_frame_calls()},
      {"identifier_unwritten", R"({"unwritten": ["GetMORVAXId"]})",
       cut_after(
           edited(single_frame_lines(), {{"C_GetMORVAXId()", "C_GetMORVAXId() ret = 0 id = \n"}}),
           "C_GetMORVAXId()"),
       with_id(calls_ending_after_open(), "")},

      // Read modes: none at all, or a count left unwritten; mode 0 is named
      // and selected all the same.
      {"no_read_modes", R"({"read_modes": []})",
       edited(single_frame_lines(),
              {{"C_GetMORVAXReadModeNumber()", "C_GetMORVAXReadModeNumber() ret = 0 modeNum = 0\n"},
               {"C_GetMORVAXReadModeName()", "C_GetMORVAXReadModeName() ret = 5 modeName = \n"},
               {"C_SetMORVAXReadMode()", "C_SetMORVAXReadMode() read mode 0 ret = 5\n"}}),
       single_frame_calls()},
      {"read_mode_count_unwritten", R"({"unwritten": ["GetMORVAXNumberOfReadModes"]})",
       edited(single_frame_lines(), {{"C_GetMORVAXReadModeNumber()",
                                      "C_GetMORVAXReadModeNumber() ret = 0 modeNum = 0\n"}}),
       single_frame_calls()},
      {"read_mode_name_40_bytes", R"({"read_modes": [")" + id_40 + R"(XYZ", "Fast"]})",
       edited(single_frame_lines(),
              {{"C_GetMORVAXReadModeName()",
                "C_GetMORVAXReadModeName() ret = 0 modeName = " + id_40 + "\n"}}),
       single_frame_calls()},

      // The buffer is sized from the chip alone; the frame's own geometry is
      // only printed.
      {"frame_geometry_differs",
       R"({"frame_geometry": {"width": 32, "height": 16, "bits_per_pixel": 8, "channels": 3}})",
       edited(single_frame_lines(),
              {{"C_GetMORVAXSingleFrame()",
                "C_GetMORVAXSingleFrame() ret = 0 w = 32 h = 16 bpp = 8 channels = 3\n"}}),
       single_frame_calls()},
      {"small_chip_reporting_8_bits",
       R"({"chip": {"image_width": 8, "image_height": 4, "bits_per_pixel": 8},
           "frame_geometry": {"channels": 3}})",
       edited(single_frame_lines(),
              {{"C_GetMORVAXChipInfo()",
                chip_line({.image_width = "8", .image_height = "4", .bits_per_pixel = "8"})},
               {"C_SetMORVAXResolution()", "C_SetMORVAXResolution() resolution 8 x 4 ret = 0\n"},
               {"C_GetMORVAXSingleFrame()",
                "C_GetMORVAXSingleFrame() ret = 0 w = 8 h = 4 bpp = 16 channels = 3\n"}}),
       with_region(single_frame_calls(), 8, 4)},

      // Capture failures change nothing in the steps that follow.
      {"exposure_fails", R"({"status": {"ExpMORVAXSingleFrame": "0xFFFFFFFF"}})",
       edited(single_frame_lines(),
              {{"C_ExpMORVAXSingleFrame()", "C_ExpMORVAXSingleFrame() ret = -1\n"},
               {"C_GetMORVAXSingleFrame()",
                "C_GetMORVAXSingleFrame() ret = 4 w = 0 h = 0 bpp = 0 channels = 0\n"}}),
       single_frame_calls()},
      {"read_fails", R"({"status": {"GetMORVAXSingleFrame": 9}})",
       edited(single_frame_lines(),
              {{"C_GetMORVAXSingleFrame()",
                "C_GetMORVAXSingleFrame() ret = 9 w = 0 h = 0 bpp = 0 channels = 0\n"}}),
       single_frame_calls()},
      {"read_leaves_outputs_unwritten",
       R"({"unwritten": ["GetMORVAXSingleFrame:bits_per_pixel", "GetMORVAXSingleFrame:channels"]})",
       edited(single_frame_lines(),
              {{"C_GetMORVAXSingleFrame()",
                "C_GetMORVAXSingleFrame() ret = 0 w = 64 h = 48 bpp = 0 channels = 0\n"}}),
       single_frame_calls()},
      {"cancel_close_release_fail",
       R"({"status": {"CancelMORVAXExposingAndReadout": "0x80000000", "CloseMORVAX": 2,
                      "ReleaseMORVAXResource": "0xFFFFFFFF"}})",
       edited(single_frame_lines(),
              {{"C_CancelMORVAXExposingAndReadout()",
                "C_CancelMORVAXExposingAndReadout() ret = -2147483648\n"},
               {"C_CloseMORVAX()", "C_CloseMORVAX() ret = 2\n"},
               {"C_ReleaseMORVAXResource()", "C_ReleaseMORVAXResource() ret = -1\n"}}),
       single_frame_calls()},
      {"configuration_fails",
       R"({"status": {"SetMORVAXStreamMode": 5, "InitMORVAX": "0x7FFFFFFF",
                      "SetMORVAXDebayerOnOff": 8, "SetMORVAXBinMode": 5,
                      "SetMORVAXParam": [{"call": 2, "status": 5}, {"call": 4, "status": 1}]}})",
       edited(
           single_frame_lines(),
           {{"C_SetMORVAXStreamMode()", "C_SetMORVAXStreamMode() stream mode 0 ret = 5\n"},
            {"C_InitMORVAX()", "C_InitMORVAX() ret = 2147483647\n"},
            {"C_SetMORVAXDebayerOnOff()", "C_SetMORVAXDebayerOnOff() debayer false ret = 8\n"},
            {"C_SetMORVAXBinMode()", "C_SetMORVAXBinMode() bin 1x1 ret = 5\n"},
            {"C_SetMORVAXParam_Exposure()", "C_SetMORVAXParam_Exposure() exposure 50ms ret = 5\n"},
            {"C_SetMORVAXParam_Offset()", "C_SetMORVAXParam_Offset() offset 50 ret = 1\n"}}),
       single_frame_calls()},

  };
  // Chip sizes for which the program is expected to go without a frame buffer come from a table in
  // the shared scenarios. Each entry becomes one more row here, so an entry added to that table is
  // tested without a change in this function.
  for (const FrameSizeRow &row : frame_size_rows()) {
    // A local copy, since the next statement appends to it: the edits come from the row, and the
    // line about the frame read is added here because its operation belongs to the single-frame
    // program.
    auto edits = frame_size_edits(row);
    // The report keeps a line for the step even though no frame is read: the reason takes the
    // place of the status and geometry. With a reason of "no frame buffer of 0 x 0 pixels" the
    // line becomes the one already expected in the row above where every status but the
    // identifier's fails.
    edits.emplace_back("C_GetMORVAXSingleFrame()",
                       "C_GetMORVAXSingleFrame() skipped: " + row.skipped + "\n");
    // Passing false to single_frame_calls() selects the sequence that goes with a skipped read, as
    // in the 0 x 0 row above. with_region() then sets the size expected in the resolution call,
    // the way the small chip's row uses 8, 4 to match "resolution 8 x 4". The fields are
    // positional: the zero duration has to be written out so that the address-space limit lands in
    // the field after it, whereas the rows above stop at the calls and leave both at their
    // defaults.
    cases.push_back({row.name, row.scenario_patch, edited(single_frame_lines(), edits),
                     with_region(single_frame_calls(false), row.region_width, row.region_height),
                     std::chrono::seconds(0), row.address_space_limit});
  }
  return cases;
}

// Holds no state of its own: all that distinguishes one test from another is in its DemoCase, so
// rows can be run singly or in any order.
class SingleFrameDemo : public ::testing::TestWithParam<DemoCase> {};

// One body serves all the rows. It has no expectations of its own; run_case() gets the program's
// path and the row, and a new kind of check has to be added there or to DemoCase.
TEST_P(SingleFrameDemo, WritesItsReportAndMakesItsCalls) {
  run_case(SINGLE_FRAME_DEMO_PATH, GetParam());
}

// ValuesIn() copies the rows, so the vector may be a temporary. The name that case_name gives a
// row ends the test's full name, and GoogleTest requires such names to be unique, non-empty and
// made of ASCII letters, digits and underscores. This holds across the listed rows and the
// frame-size rows together.
INSTANTIATE_TEST_SUITE_P(Scenarios, SingleFrameDemo, ::testing::ValuesIn(single_frame_cases()),
                         case_name);

}  // namespace
}  // namespace demo_tests

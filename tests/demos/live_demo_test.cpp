// live_demo on the simulated camera: one scenario per row.
#include <gtest/gtest.h>

#include "demo_scenarios.h"

namespace demo_tests {
namespace {

using std::chrono::seconds;

// The rows that wait for the bound on frames that stop arriving run
// live_demo's body with a bound of 1 s; one of them also runs the program
// itself, through its 10 s.
constexpr seconds short_bound(1);

// The live program's own status-returning operations.
const std::vector<std::string> live_status_ops = {"BeginMORVAXLive", "GetMORVAXLiveFrame",
                                                  "StopMORVAXLive"};

// The normal run's lines with the frame lines after `frames` replaced by the
// line of the bound.
Lines stopping_after(std::uint32_t frames, seconds bound = short_bound) {
  Lines lines = live_lines();
  const std::string last = frames == 0 ? "C_BeginMORVAXLive()" : live_frame_line(frames);
  return cut_after(lines, last,
                   {"C_GetMORVAXLiveFrame() no new frame for " + std::to_string(bound.count()) +
                        " s, stopping after " + std::to_string(frames) + " frames\n",
                    "C_StopMORVAXLive() ret = 0\n", "C_CloseMORVAX() ret = 0\n",
                    "C_ReleaseMORVAXResource() ret = 0\n"});
}

// The normal run's lines with the frame loop replaced by `replacement`.
Lines without_frames(const std::string &replacement) {
  Lines lines = live_lines();
  lines.erase(lines.begin() + 19, lines.begin() + 119);
  lines.insert(lines.begin() + 19, replacement);
  return lines;
}

std::vector<DemoCase> live_cases() {
  std::vector<DemoCase> cases = {
      {"normal_run", "{}", live_lines(), live_calls(100)},

      {"no_camera",
       R"({"camera_count": 0})",
       {"C_InitMORVAXResource() ret = 0\n", "C_ScanMORVAX() num = 0\n"},
       calls_ending_after_scan()},
      {"null_handle", R"({"open_returns_null": true})", cut_after(live_lines(), "C_GetMORVAXId()"),
       calls_ending_after_open()},
      {"handle_above_32_bits", R"({"handle": "0xabcdef0012345678"})",
       edited(live_lines(), {{"C_OpenMORVAX()", "C_OpenMORVAX() handle = 0x12345678\n"}}),
       live_calls(100)},

      // Failed reads write nothing and are not counted: the frame lines still
      // run 1 to 100, and the reads number 100 plus the failures.
      {"every_second_read_fails", R"({"live_failures": {"every": 2}})", live_lines(),
       live_calls(199)},
      {"every_third_read_fails_with_all_bits",
       R"({"live_failures": {"every": 3}, "live_failure_status": "0xFFFFFFFF"})", live_lines(),
       live_calls(149)},
      {"first_reads_fail", R"({"live_failures": {"first": 250}})", live_lines(), live_calls(350)},
      {"first_read_fails", R"({"live_failures": {"first": 1}, "live_failure_status": 4})",
       live_lines(), live_calls(101)},
      {"reads_fail_around_frames",
       // Reads 1, 2, 50 and 103 fail: before the first frame, between frames
       // and right before the hundredth.
       R"({"status": {"GetMORVAXLiveFrame": [
            {"call": 1, "status": 6}, {"call": 2, "status": "0xFFFFFFFF"},
            {"call": 50, "status": "0x80000000"}, {"call": 103, "status": 1}]}})",
       live_lines(), live_calls(104)},
      {"frames_stop_after_the_hundredth", R"({"live_failures": {"from_frame": 100}})", live_lines(),
       live_calls(100)},

      // Frames that stop arriving end the loop after the bound without one.
      {"frames_stop_after_40", R"({"live_failures": {"from_frame": 40}})", stopping_after(40),
       std::nullopt, short_bound, 0, short_bound},
      {"frames_stop_after_40_in_the_program", R"({"live_failures": {"from_frame": 40}})",
       stopping_after(40, seconds(10)), std::nullopt, seconds(10)},
      // The bound is on the wait for one frame, not on the whole loop: 100
      // frames 15 ms apart, 1.5 s in all, still all arrive.
      {"slow_frames_over_the_bound_in_all", R"({"time_scale": 0.3})", live_lines(), std::nullopt,
       short_bound, 0, short_bound},
      {"live_start_fails",
       R"({"status": {"BeginMORVAXLive": "0xFFFFFFFF", "StopMORVAXLive": "0x80000000"}})",
       edited(stopping_after(0),
              {{"C_BeginMORVAXLive()", "C_BeginMORVAXLive() ret = -1\n"},
               {"C_StopMORVAXLive()", "C_StopMORVAXLive() ret = -2147483648\n"}}),
       std::nullopt, short_bound, 0, short_bound},

      every_status_all_bits(live_status_ops, live_lines()),
      every_status_but_the_identifier_all_bits(
          live_status_ops,
          {"C_SetMORVAXParam_Traffic() traffic 0 ret = -1\n", "C_BeginMORVAXLive() ret = -1\n",
           "C_GetMORVAXLiveFrame() skipped: no frame buffer of 0 x 0 pixels\n",
           "C_StopMORVAXLive() ret = -1\n"},
          live_calls(0)),

      // Other statuses are only printed.
      {"traffic_fails", R"({"status": {"SetMORVAXParam": [{"call": 5, "status": 5}]}})",
       edited(live_lines(),
              {{"C_SetMORVAXParam_Traffic()", "C_SetMORVAXParam_Traffic() traffic 0 ret = 5\n"}}),
       live_calls(100)},
      // The frames' own geometry is printed, never compared with the chip.
      {"frame_geometry_differs",
       R"({"frame_geometry": {"width": 4000, "height": 3000, "bits_per_pixel": 12, "channels": 3}})",
       [] {
         Lines lines = live_lines();
         for (std::uint32_t count = 1; count <= 100; ++count)
           lines[18 + count] = live_frame_line(count, "w = 4000 h = 3000 bpp = 12 channels = 3");
         return lines;
       }(),
       live_calls(100)},

  };
  // No frame buffer: no read at all, the live stop and shutdown follow.
  for (const FrameSizeRow &row : frame_size_rows())
    cases.push_back({row.name, row.scenario_patch,
                     edited(without_frames("C_GetMORVAXLiveFrame() skipped: " + row.skipped + "\n"),
                            frame_size_edits(row)),
                     with_region(live_calls(0), row.region_width, row.region_height), seconds(0),
                     row.address_space_limit});
  return cases;
}

class LiveDemo : public ::testing::TestWithParam<DemoCase> {};

TEST_P(LiveDemo, WritesItsReportAndMakesItsCalls) {
  run_case(GetParam().no_frame_bound ? LIVE_DEMO_WITH_BOUND_PATH : LIVE_DEMO_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LiveDemo, ::testing::ValuesIn(live_cases()), case_name);

}  // namespace
}  // namespace demo_tests

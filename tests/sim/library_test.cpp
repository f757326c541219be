// The built morvax library as a program uses it: the scenario named by the
// environment, errors on standard error, real-time defaults.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/test_directory.h"
#include "morvax.h"
#include "morvax_sim.h"

namespace {

namespace fs = std::filesystem;

// Calls the library's exported functions directly, with real time and the process environment
// instead of a simulator object and a virtual clock. A test writes a scenario into a fresh
// directory, names it through the environment variable and only then calls InitMORVAXResource. The
// library's state is shared by the whole process, so a test that starts it also releases it; the
// last test relies on that.
fs::path test_directory() {
  return test_support::fresh_test_directory(SIM_TEST_WORK_ROOT);
}

void set_scenario(const std::string &value) {
#if defined(_WIN32)
  _putenv_s(MORVAX_SIM_SCENARIO_ENV, value.c_str());
#else
  // The final 1 asks for overwriting; without it the scenario of an earlier test would stay in
  // force.
  setenv(MORVAX_SIM_SCENARIO_ENV, value.c_str(), 1);
#endif
}

fs::path scenario_file(const std::string &text) {
  const fs::path file = test_directory() / "scenario.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // path is returned.
  std::ofstream(file) << text;
  return file;
}

TEST(Library, ReadsTheScenarioNamedByTheEnvironment) {
  set_scenario(scenario_file(R"({"camera_count": 5, "camera_id": "FROM-ENV"})").string());
  ASSERT_EQ(InitMORVAXResource(), MORVAX_SIM_OK);
  EXPECT_EQ(ScanMORVAX(), 5u);
  char id[MORVAX_TEXT_BUFFER_SIZE] = {};
  ASSERT_EQ(GetMORVAXId(0, id), MORVAX_SIM_OK);
  EXPECT_STREQ(id, "FROM-ENV");
  EXPECT_EQ(ReleaseMORVAXResource(), MORVAX_SIM_OK);
}

TEST(Library, ABadScenarioFailsInitWithOneLineOnStandardError) {
  const fs::path file = scenario_file(R"({"camera_count": 2, "colour": "red"})");
  set_scenario(file.string());
  ::testing::internal::CaptureStderr();
  const std::uint32_t status = InitMORVAXResource();
  const std::string error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, MORVAX_SIM_BAD_SCENARIO);
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  EXPECT_NE(error.find("unknown key \"colour\""), std::string::npos) << error;
  // Needed before the next check: on an empty string find() gives npos and size() - 1 wraps to the
  // same value, so the comparison would pass.
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), error.size() - 1) << "one line: " << error;
  EXPECT_EQ(ScanMORVAX(), 0u) << "nothing started";
}

TEST(Library, AnUnreadableScenarioFailsInit) {
  const fs::path file = test_directory() / "missing.json";
  set_scenario(file.string());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(InitMORVAXResource(), MORVAX_SIM_BAD_SCENARIO);
  const std::string error = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
}

// No setting at all: one healthy camera in real time, and nothing said.
TEST(Library, WithNoScenarioAFrameTakesItsRealExposure) {
  set_scenario("");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(InitMORVAXResource(), MORVAX_SIM_OK);
  ASSERT_EQ(ScanMORVAX(), 1u);
  char id[MORVAX_TEXT_BUFFER_SIZE] = {};
  ASSERT_EQ(GetMORVAXId(0, id), MORVAX_SIM_OK);
  MORVAX_HANDLE h = OpenMORVAX(id);
  ASSERT_NE(h, nullptr);
  double cw, ch, pw, ph;
  std::uint32_t w = 0, hh = 0, bpp = 0, channels = 0;
  ASSERT_EQ(GetMORVAXChipInfo(h, &cw, &ch, &w, &hh, &pw, &ph, &bpp), MORVAX_SIM_OK);
  EXPECT_EQ(GetMORVAXMemLength(h), w * hh * 2);
  ASSERT_EQ(SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 50000.0), MORVAX_SIM_OK);
  // Widened before multiplying, so the byte count is not computed in 32 bits.
  std::vector<std::uint8_t> frame(std::size_t{w} * hh * 2);
  const auto t = std::chrono::steady_clock::now();
  ASSERT_EQ(ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
  ASSERT_EQ(GetMORVAXSingleFrame(h, &w, &hh, &bpp, &channels, frame.data()), MORVAX_SIM_OK);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  // The exposure is in microseconds: 50000 is 0.05 s, and a frame may not arrive sooner.
  EXPECT_GE(seconds, 0.05);
  // Loose enough for a slow machine, yet 50000 taken as milliseconds would need 50 s and fail.
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(frame.data()), 4), MORVAX_SIM_STAMP_MAGIC);
  EXPECT_EQ(CloseMORVAX(h), MORVAX_SIM_OK);
  EXPECT_EQ(ReleaseMORVAXResource(), MORVAX_SIM_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Library, CallsBeforeInitFailCleanly) {
  char id[MORVAX_TEXT_BUFFER_SIZE] = {};
  EXPECT_EQ(ScanMORVAX(), 0u);
  EXPECT_EQ(GetMORVAXId(0, id), MORVAX_SIM_NOT_INITIALISED);
  EXPECT_EQ(OpenMORVAX(id), nullptr);
  // Before init even a null handle gives NOT_INITIALISED; the BAD_HANDLE answer belongs to a
  // started simulator.
  EXPECT_EQ(CloseMORVAX(nullptr), MORVAX_SIM_NOT_INITIALISED);
  EXPECT_EQ(ReleaseMORVAXResource(), MORVAX_SIM_NOT_INITIALISED);
}

}  // namespace

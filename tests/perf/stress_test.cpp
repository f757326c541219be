// Sixteen threads call through morvax_wrapper into the simulated camera at
// once, on one camera and on eight.  Each call carries values unique to its
// thread and iteration; afterwards the camera's journal must hold every one
// of them exactly once, with the right handle and control identifier, and
// every thread must have received the results that belong to its own calls.
// Built with ThreadSanitizer as well (scripts/run-checks.sh tsan).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "morvax.h"
#include "morvax_wrapper.h"

namespace {

constexpr int thread_count = 16;
constexpr int iterations = 1000;  // four calls each
// Results the scenario scripts, with high bits set so that a truncated or
// sign-changed status shows.
constexpr std::uint32_t param_status = 0x80000006u;
constexpr std::uint32_t patch_status = 0xFFFFFFFFu;

std::string hex_handle(MORVAX_HANDLE handle) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
  return text;
}

// The value thread `t` sends in iteration `i`: unique over the whole run.
double gain_value(int t, int i) {
  return t * 1.0e6 + i + 0.25;
}
std::uint32_t patch_value(int t, int i) {
  return static_cast<std::uint32_t>(t * 1000000 + i);
}

struct Camera {
  MORVAX_HANDLE handle;
  std::uint32_t mem_length;  // distinct per camera: each has its own region
};

struct ThreadResult {
  int wrong_param_status = 0;
  int wrong_patch_status = 0;
  int wrong_mem_length = 0;
  int wrong_count = 0;
};

class WrapperStress : public testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    const std::uint32_t cameras = GetParam();
    work_ = std::filesystem::path(MORVAX_STRESS_WORK_DIR) / ("cameras_" + std::to_string(cameras));
    std::filesystem::create_directories(work_);
    journal_ = work_ / "run.journal";
    const nlohmann::json scenario = {
        {"time_scale", 0},
        {"camera_count", cameras},
        {"chip", {{"image_width", 256}, {"image_height", 64}}},
        {"status",
         {{"SetMORVAXParam", param_status}, {"SetMORVAXBurstModePatchNumber", patch_status}}},
        {"journal", journal_.string()},
    };
    const auto scenario_path = work_ / "scenario.json";
    std::ofstream(scenario_path) << scenario.dump();
    ASSERT_EQ(setenv("MORVAX_SIM_SCENARIO", scenario_path.c_str(), 1), 0);

    ASSERT_EQ(C_InitMORVAXResource(), 0u);
    ASSERT_EQ(C_ScanMORVAX(), cameras) << "the SDK loaded is not the simulated camera";
    for (std::uint32_t c = 0; c < cameras; ++c) {
      char id[41] = {};
      ASSERT_EQ(C_GetMORVAXId(c, id), 0u);
      MORVAX_HANDLE handle = C_OpenMORVAX(id);
      ASSERT_NE(handle, nullptr) << "camera " << c;
      ASSERT_EQ(C_SetMORVAXReadMode(handle, 0), 0u);
      ASSERT_EQ(C_SetMORVAXStreamMode(handle, 0), 0u);
      ASSERT_EQ(C_InitMORVAX(handle), 0u);
      ASSERT_EQ(C_SetMORVAXResolution(handle, 0, 0, 16 * (c + 1), 8), 0u);
      const std::uint32_t length = C_GetMORVAXMemLength(handle);
      ASSERT_NE(length, 0u);
      for (const auto &other : cameras_)
        ASSERT_NE(other.mem_length, length) << "two cameras with one frame size";
      cameras_.push_back({handle, length});
    }
  }

  void TearDown() override {
    for (const auto &camera : cameras_) EXPECT_EQ(C_CloseMORVAX(camera.handle), 0u);
    EXPECT_EQ(C_ReleaseMORVAXResource(), 0u);
  }

  const Camera &camera_of(int t) const { return cameras_[t % cameras_.size()]; }

  std::filesystem::path work_;
  std::filesystem::path journal_;
  std::vector<Camera> cameras_;
};

TEST_P(WrapperStress, EveryCallReachesTheSdkWithItsOwnArgumentsAndResult) {
  ASSERT_FALSE(cameras_.empty());
  const std::uint32_t cameras = GetParam();
  std::array<ThreadResult, thread_count> results{};
  std::latch start(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      const Camera &camera = camera_of(t);
      ThreadResult &r = results[t];
      start.arrive_and_wait();  // all together, so that the calls overlap
      for (int i = 0; i < iterations; ++i) {
        if (C_SetMORVAXParam_Gain(camera.handle, gain_value(t, i)) != param_status)
          ++r.wrong_param_status;
        if (C_SetMORVAXBurstModePatchNumber(camera.handle, patch_value(t, i)) != patch_status)
          ++r.wrong_patch_status;
        if (C_GetMORVAXMemLength(camera.handle) != camera.mem_length) ++r.wrong_mem_length;
        if (C_ScanMORVAX() != cameras) ++r.wrong_count;
      }
    });
  }
  for (auto &thread : threads) thread.join();

  for (int t = 0; t < thread_count; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(results[t].wrong_param_status, 0);
    EXPECT_EQ(results[t].wrong_patch_status, 0);
    EXPECT_EQ(results[t].wrong_mem_length, 0);
    EXPECT_EQ(results[t].wrong_count, 0);
  }

  // What the camera received: every value once, on its thread's camera.
  using Gain = std::tuple<std::string, std::uint32_t, double>;  // handle, control, value
  using Patch = std::pair<std::string, std::uint32_t>;          // handle, patch number
  std::multiset<Gain> expected_gains, gains;
  std::multiset<Patch> expected_patches, patches;
  std::map<std::string, int> expected_lengths, lengths;  // per handle
  for (int t = 0; t < thread_count; ++t) {
    const std::string handle = hex_handle(camera_of(t).handle);
    for (int i = 0; i < iterations; ++i) {
      expected_gains.insert({handle, MORVAX_CONTROL_GAIN, gain_value(t, i)});
      expected_patches.insert({handle, patch_value(t, i)});
    }
    expected_lengths[handle] += iterations;
  }
  std::map<std::string, std::uint32_t> length_of;
  for (const auto &camera : cameras_) length_of[hex_handle(camera.handle)] = camera.mem_length;

  std::ifstream journal(journal_);
  ASSERT_TRUE(journal) << journal_;
  std::string line;
  int scans = 0, wrong_results = 0;
  while (std::getline(journal, line)) {
    const auto call = nlohmann::json::parse(line);
    const std::string op = call.at("op");
    const auto &args = call.at("args");
    if (op == "SetMORVAXParam") {
      gains.insert({args.at("handle").get<std::string>(), args.at("control").get<std::uint32_t>(),
                    args.at("value").get<double>()});
      wrong_results += call.at("result") != param_status;
    } else if (op == "SetMORVAXBurstModePatchNumber") {
      patches.insert(
          {args.at("handle").get<std::string>(), args.at("patch_number").get<std::uint32_t>()});
      wrong_results += call.at("result") != patch_status;
    } else if (op == "GetMORVAXMemLength") {
      const auto handle = args.at("handle").get<std::string>();
      ++lengths[handle];
      wrong_results += call.at("result") != length_of[handle];
    } else if (op == "ScanMORVAX") {
      ++scans;
    }
  }
  // The set-up made one scan and one length query per camera.
  for (const auto &camera : cameras_) --lengths[hex_handle(camera.handle)];
  EXPECT_EQ(scans - 1, thread_count * iterations);
  EXPECT_EQ(wrong_results, 0) << "the journal shows results other than the scripted ones";
  EXPECT_TRUE(gains == expected_gains)
      << gains.size() << " gain settings received, " << expected_gains.size() << " made";
  EXPECT_TRUE(patches == expected_patches)
      << patches.size() << " patch numbers received, " << expected_patches.size() << " made";
  EXPECT_EQ(lengths, expected_lengths);
}

INSTANTIATE_TEST_SUITE_P(Cameras, WrapperStress, testing::Values(1u, 8u),
                         [](const testing::TestParamInfo<std::uint32_t> &info) {
                           return info.param == 1 ? std::string("OneCamera")
                                                  : std::to_string(info.param) + "Cameras";
                         });

}  // namespace

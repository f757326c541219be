// Through morvax_wrapper with no library path set: the wrapper binds the
// simulated camera that sits beside it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvax_sim.h"
#include "morvax_wrapper.h"

namespace {

namespace fs = std::filesystem;

// The folder of the loaded library or program that contains the address, or an empty path if there
// is none. Symbolic links are resolved, so two results can be compared directly.
fs::path folder_of(const void *address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::canonical(info.dli_fname).parent_path();
}

TEST(WrapperBinding, FindsTheSimulatorBesideItself) {
  const char *path = std::getenv("LD_LIBRARY_PATH");
  EXPECT_TRUE(path == nullptr || *path == '\0') << "the test must run without a library path";
  const fs::path dir = fs::path(SIM_TEST_WORK_ROOT) / "wrapper_binding";
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // wrapper starts.
  std::ofstream(dir / "scenario.json") << R"({"camera_count": 3, "time_scale": 0})";
  setenv(MORVAX_SIM_SCENARIO_ENV, (dir / "scenario.json").c_str(), 1);

  ASSERT_EQ(C_InitMORVAXResource(), MORVAX_SIM_OK);
  // Three is the count set in the scenario, which shows that the simulator answered and read this
  // file.
  EXPECT_EQ(C_ScanMORVAX(), 3u) << "not the simulated camera";
  const void *sdk_op = dlsym(RTLD_DEFAULT, "InitMORVAXResource");
  ASSERT_NE(sdk_op, nullptr);
  EXPECT_EQ(folder_of(sdk_op), folder_of(reinterpret_cast<const void *>(&C_InitMORVAXResource)));
  EXPECT_EQ(C_ReleaseMORVAXResource(), MORVAX_SIM_OK);
}

}  // namespace

// The simulated camera for the running test: a scenario (a base with the
// test's patch) with a journal, in the test's own folder, named to the SDK
// that this process's calls reach.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/test_directory.h"
#include "morvax_sim.h"

namespace client_tests {

class ScenarioCamera {
 public:
  ScenarioCamera(const char *base, const nlohmann::json &patch) {
    dir_ = test_support::fresh_test_directory(CLIENT_TEST_WORK_ROOT);
    nlohmann::json scenario = nlohmann::json::parse(base);
    scenario.merge_patch(patch);
    scenario["journal"] = (dir_ / "run.journal").string();
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
#if defined(_WIN32)
    _putenv_s(MORVAX_SIM_SCENARIO_ENV, (dir_ / "scenario.json").string().c_str());
#else
    setenv(MORVAX_SIM_SCENARIO_ENV, (dir_ / "scenario.json").c_str(), 1);
#endif
  }

  // Every line of the camera's journal, in order.
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(dir_ / "run.journal");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

 protected:
  std::filesystem::path dir_;
};

}  // namespace client_tests

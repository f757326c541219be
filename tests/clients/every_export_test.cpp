// Every export, called once on the simulated camera with valid values, must
// succeed. The exports come from the export table: a row with no step here
// fails, and a control setter is called with its control's starting value
// from the contract's list, so a setter whose control the list or the
// camera's model lacks fails too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../support/test_directory.h"
#include "morvax/client/contract.h"
#include "morvax_sim.h"
#include "morvax_wrapper.h"

namespace {

using namespace morvax::client;

// What the steps hand on to each other: C_GetMORVAXId fills text, C_OpenMORVAX opens the camera of
// that name and keeps the handle, and the later steps use the handle. The arrays u and d only take
// output values; no step reads what another left in them.
struct Camera {
  MORVAX_HANDLE handle = nullptr;
  char text[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
  std::uint32_t u[7] = {};
  double d[4] = {};
  std::vector<std::uint8_t> frame;
};

// One export and how to call it. Each kind of result is turned into a double so that a single loop
// can judge them all; a 32-bit status fits a double exactly.
struct Step {
  std::string export_name;
  // The result: a status (0 is success), a count (success above 0), a
  // handle (non-null), a value (finite), as the contract says.
  std::function<double(Camera &)> call;
};

// The pass-through exports, in an order the camera accepts.
std::vector<Step> pass_steps() {
  // The order matters, as the steps share one camera: scan before identifier, identifier before
  // open, exposure before its read, close and release last. A new export goes where the camera's
  // state allows it. C_SetMORVAXBinMode also marks the place where the test puts the parameter
  // steps.
  return {
      {"C_InitMORVAXResource", [](Camera &) { return C_InitMORVAXResource(); }},
      {"C_ScanMORVAX", [](Camera &) { return C_ScanMORVAX(); }},
      {"C_GetMORVAXId", [](Camera &c) { return C_GetMORVAXId(0, c.text); }},
      {"C_OpenMORVAX",
       [](Camera &c) {
         // A handle has no numeric meaning, so it becomes 1 or 0, and a null one fails the "above
         // 0" check.
         c.handle = C_OpenMORVAX(c.text);
         return c.handle != nullptr ? 1.0 : 0.0;
       }},
      {"C_GetMORVAXReadModeNumber",
       [](Camera &c) { return C_GetMORVAXReadModeNumber(c.handle, &c.u[0]); }},
      {"C_GetMORVAXReadModeName",
       [](Camera &c) { return C_GetMORVAXReadModeName(c.handle, 0, c.text); }},
      {"C_SetMORVAXReadMode", [](Camera &c) { return C_SetMORVAXReadMode(c.handle, 0); }},
      {"C_SetMORVAXStreamMode",
       [](Camera &c) { return C_SetMORVAXStreamMode(c.handle, MORVAX_STREAM_SINGLE_FRAME); }},
      {"C_InitMORVAX", [](Camera &c) { return C_InitMORVAX(c.handle); }},
      {"C_SetMORVAXDebayerOnOff", [](Camera &c) { return C_SetMORVAXDebayerOnOff(c.handle, 1); }},
      {"C_SetMORVAXBinMode", [](Camera &c) { return C_SetMORVAXBinMode(c.handle, 1, 1); }},
      {"C_SetMORVAXResolution",
       [](Camera &c) { return C_SetMORVAXResolution(c.handle, 0, 0, 64, 48); }},
      {"C_GetMORVAXChipInfo",
       [](Camera &c) {
         return C_GetMORVAXChipInfo(c.handle, &c.d[0], &c.d[1], &c.u[0], &c.u[1], &c.d[2], &c.d[3],
                                    &c.u[2]);
       }},
      {"C_GetMORVAXEffectiveArea",
       [](Camera &c) {
         return C_GetMORVAXEffectiveArea(c.handle, &c.u[0], &c.u[1], &c.u[2], &c.u[3]);
       }},
      {"C_GetMORVAXOverScanArea",
       [](Camera &c) {
         return C_GetMORVAXOverScanArea(c.handle, &c.u[0], &c.u[1], &c.u[2], &c.u[3]);
       }},
      {"C_GetMORVAXMemLength", [](Camera &c) { return C_GetMORVAXMemLength(c.handle); }},
      {"C_ExpMORVAXSingleFrame", [](Camera &c) { return C_ExpMORVAXSingleFrame(c.handle); }},
      {"C_GetMORVAXSingleFrame",
       [](Camera &c) {
         // Writes into c.frame, which the test must have sized for the largest frame before this
         // step runs.
         return C_GetMORVAXSingleFrame(c.handle, &c.u[0], &c.u[1], &c.u[2], &c.u[3],
                                       c.frame.data());
       }},
      {"C_CancelMORVAXExposingAndReadout",
       [](Camera &c) { return C_CancelMORVAXExposingAndReadout(c.handle); }},
      {"C_BeginMORVAXLive",
       [](Camera &c) {
         // Live capture needs the live stream mode, set before C_InitMORVAX.
         const std::uint32_t mode = C_SetMORVAXStreamMode(c.handle, MORVAX_STREAM_LIVE);
         const std::uint32_t init = C_InitMORVAX(c.handle);
         // A failed preparation is reported from 1000 up, which tells it from a status of
         // C_BeginMORVAXLive itself: a mode status of 0 and an init status of 5 give 1005.
         if (mode != 0 || init != 0) return 1000.0 + mode + init;
         return static_cast<double>(C_BeginMORVAXLive(c.handle));
       }},
      {"C_GetMORVAXLiveFrame",
       [](Camera &c) {
         // Starting from "no new frame" makes the loop call at least once. It polls up to 1000
         // times while that status lasts; any other status ends it at once. A camera that never
         // delivers thus leaves a nonzero status for the test to report, not an endless loop.
         std::uint32_t status = MORVAX_SIM_NO_NEW_FRAME;
         for (int i = 0; i < 1000 && status == MORVAX_SIM_NO_NEW_FRAME; ++i)
           status =
               C_GetMORVAXLiveFrame(c.handle, &c.u[0], &c.u[1], &c.u[2], &c.u[3], c.frame.data());
         return status;
       }},
      {"C_StopMORVAXLive", [](Camera &c) { return C_StopMORVAXLive(c.handle); }},
      {"C_GetMORVAXTrigerInterfaceNumber",
       [](Camera &c) { return C_GetMORVAXTrigerInterfaceNumber(c.handle, &c.u[0]); }},
      {"C_GetMORVAXTrigerInterfaceName",
       [](Camera &c) { return C_GetMORVAXTrigerInterfaceName(c.handle, 0, c.text); }},
      {"C_SetMORVAXTrigerInterface",
       [](Camera &c) { return C_SetMORVAXTrigerInterface(c.handle, 0); }},
      {"C_SetMORVAXTrigerFunction",
       [](Camera &c) { return C_SetMORVAXTrigerFunction(c.handle, 0); }},
      {"C_EnableMORVAXTrigerOut", [](Camera &c) { return C_EnableMORVAXTrigerOut(c.handle); }},
      {"C_EnableMORVAXBurstMode", [](Camera &c) { return C_EnableMORVAXBurstMode(c.handle, 1); }},
      {"C_SetMORVAXBurstModeStartEnd",
       [](Camera &c) { return C_SetMORVAXBurstModeStartEnd(c.handle, 1, 10); }},
      {"C_SetMORVAXBurstModePatchNumber",
       [](Camera &c) { return C_SetMORVAXBurstModePatchNumber(c.handle, 2); }},
      {"C_SetMORVAXBurstIDLE", [](Camera &c) { return C_SetMORVAXBurstIDLE(c.handle); }},
      {"C_ReleaseMORVAXBurstIDLE", [](Camera &c) { return C_ReleaseMORVAXBurstIDLE(c.handle); }},
      {"C_CloseMORVAX", [](Camera &c) { return C_CloseMORVAX(c.handle); }},
      {"C_ReleaseMORVAXResource", [](Camera &) { return C_ReleaseMORVAXResource(); }},
  };
}

// The parameter exports, each from its control in the contract's list; a
// parameter export whose control the list lacks gets a step that fails.
std::vector<Step> parameter_steps() {
  std::vector<Step> steps;
  for (const ExportFacts &e : export_facts) {
    // The lambdas below keep this pointer, so the entries controls() gives have to outlive the
    // steps.
    const ControlFacts *control = nullptr;
    for (const ControlFacts &f : controls())
      if ((f.setter_name != nullptr && e.name == f.setter_name) ||
          (f.getter_name != nullptr && e.name == f.getter_name))
        control = &f;
    // An export that no control names gets no step here. If pass_steps() has none for it either,
    // HasAStepForEachRowOfTheTable reports it by name.
    if (control == nullptr) continue;  // a pass-through
    if (control->setter_name != nullptr && e.name == control->setter_name) {
      steps.push_back({std::string(e.name), [control](Camera &c) {
                         return control->setter(c.handle, control->initial);
                       }});
    } else {
      steps.push_back({std::string(e.name), [control](Camera &c) {
                         // The reading is reduced to 0 or NAN, so that the caller can compare it
                         // with 0 as it does a status. NAN equals nothing, so an infinite or NaN
                         // reading fails that comparison.
                         const double v = control->getter(c.handle);
                         // A reading: any finite value is success.
                         return std::isfinite(v) ? 0.0 : NAN;
                       }});
    }
  }
  return steps;
}

// Looks the kind up in the export table, so that a step need not repeat it.
ResultKind kind_of(const std::string &name) {
  for (const ExportFacts &e : export_facts)
    if (e.name == name) return e.result_kind;
  // A name outside the table is judged as a status; the test below reports the name itself.
  return ResultKind::status;
}

// Compares the steps and the table in both directions, so neither a row without a step nor a step
// without a row goes unnoticed. It calls no export; the steps are only built.
TEST(EveryExport, HasAStepForEachRowOfTheTable) {
  std::set<std::string> stepped;
  // insert() gives false for a name already present, so an export with two steps, in one list or
  // across both, fails here.
  for (const std::vector<Step> &steps : {pass_steps(), parameter_steps()})
    for (const Step &s : steps) EXPECT_TRUE(stepped.insert(s.export_name).second) << s.export_name;
  std::set<std::string> table;
  for (const ExportFacts &e : export_facts) table.insert(std::string(e.name));
  for (const std::string &name : table)
    EXPECT_EQ(stepped.count(name), 1u)
        << name << " has no step: give it one here, or its control an entry in "
        << "contract/morvax_controls.h";
  for (const std::string &name : stepped) EXPECT_EQ(table.count(name), 1u) << name;
  // The set merges equal names, so a row entered twice would leave this size short of the
  // contract's count.
  EXPECT_EQ(table.size(), std::size_t{MORVAX_CONTRACT_EXPORTS});
}

TEST(EveryExport, SucceedsOnTheSimulatedCamera) {
  // The scenario file is written and its path put in the environment before the first step calls
  // the library.
  const auto dir = test_support::fresh_test_directory(CLIENT_TEST_WORK_ROOT);
  // The colour sensor: it takes every control (white balance included).
  std::ofstream(dir / "scenario.json")
      << R"({"time_scale": 0, "sensor": "color", "chip": {"image_width": 64, "image_height": 48}})";
#if defined(_WIN32)
  _putenv_s(MORVAX_SIM_SCENARIO_ENV, (dir / "scenario.json").string().c_str());
#else
  setenv(MORVAX_SIM_SCENARIO_ENV, (dir / "scenario.json").c_str(), 1);
#endif
  Camera camera;
  // Room for the whole 64 x 48 chip with three channels of two bytes, 18432 bytes: debayering is
  // on when the frames are read.
  camera.frame.resize(64 * 48 * 3 * 2);
  std::vector<Step> steps = pass_steps();
  // The parameters once the camera is initialised, before the frames.
  const auto before_frames = std::find_if(steps.begin(), steps.end(), [](const Step &s) {
    // This step has to stay in pass_steps(). Without it find_if would give end(), and the
    // parameters would run after C_CloseMORVAX.
    return s.export_name == "C_SetMORVAXBinMode";
  });
  const std::vector<Step> parameters = parameter_steps();
  steps.insert(before_frames, parameters.begin(), parameters.end());
  // The checks do not stop the loop, so one run lists every export that fails. A failed open
  // therefore tends to bring failures of later steps with it: look at the first one.
  for (Step &step : steps) {
    const double result = step.call(camera);
    switch (kind_of(step.export_name)) {
      case ResultKind::status:
      // A value step has already turned its reading into 0 or NAN, so it shares the status check.
      case ResultKind::value:
        EXPECT_EQ(result, 0.0) << step.export_name << " returned " << result;
        break;
      case ResultKind::count:
      case ResultKind::handle:
        EXPECT_GT(result, 0.0) << step.export_name << " returned " << result;
        break;
    }
  }
}

}  // namespace

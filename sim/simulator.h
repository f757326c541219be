// The simulated camera SDK. One Simulator is the state behind the exported
// operations (Simulator::global()); tests make their own, with a clock they
// drive and a scenario file of their choosing.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <chrono>
#include <string>

#include "clock.h"
#include "frame.h"
#include "journal.h"
#include "live_timeline.h"
#include "model.h"
#include "morvax.h"
#include "morvax_export_table.h"
#include "morvax_sim.h"
#include "ops.h"
#include "scenario.h"

namespace morvax_sim {

struct SimulatorOptions {
  // The scenario file to read instead of the environment variable's.
  std::optional<std::filesystem::path> scenario_file;
  bool read_environment = true;
  // Makes the clock for a scenario's time scale; clock_for_scale by default.
  std::function<std::shared_ptr<SimClock>(double time_scale)> make_clock;
  // Receives the one line about a bad scenario; standard error by default.
  std::function<void(const std::string &)> report_error;
};

// Trigger and burst settings: kept, not acted on.
struct TriggerBurst {
  std::uint32_t trigger_interface = 0;
  bool trigger_on = false, trigger_out = false;
  bool burst_on = false, burst_idle = false;
  std::uint32_t burst_start = 0, burst_end = 0, burst_patch = 1;
  bool operator==(const TriggerBurst &) const = default;
};

// What an open camera holds, for tests.
struct CameraSnapshot {
  std::uint32_t index = 0;
  std::string id;
  SensorProfile profile;
  CameraSettings settings;
  bool initialised = false, live = false, exposing = false;
  std::uint32_t frames = 0;  // frame numbers used so far
  TriggerBurst trigger_burst;
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // The instance behind the exported operations.
  static Simulator &global();

  // The operations of sdk/morvax.h, with the same meaning: declared from
  // the export table, each its generated call frame around its body.
#define MORVAX_SIM_DECLARE_(sdk_op, result, parameters) \
  result sdk_op MORVAX_DECLARATIONS(parameters);
#define MORVAX_SIM_DECLARE_PASS_(export_name, sdk_op, result, result_kind, parameters) \
  MORVAX_SIM_DECLARE_(sdk_op, result, parameters)
#define MORVAX_SIM_IGNORE_(...)
  MORVAX_EXPORT_TABLE(MORVAX_SIM_DECLARE_PASS_, MORVAX_SIM_IGNORE_, MORVAX_SIM_IGNORE_)
  MORVAX_PARAM_OPS(MORVAX_SIM_DECLARE_)
#undef MORVAX_SIM_DECLARE_PASS_
#undef MORVAX_SIM_DECLARE_

  // For tests: an open camera's state, and the clock of the running SDK.
  std::optional<CameraSnapshot> snapshot(MORVAX_HANDLE handle);
  std::shared_ptr<SimClock> clock();

 private:
  struct Camera;
  // A call's hold on the simulator's mutex, which its body may release, and
  // the frame the call delivered, for its journal line.
  struct Lock : std::unique_lock<std::mutex> {
    using std::unique_lock<std::mutex>::unique_lock;
    std::optional<JournalFrame> delivered;
  };

  template <class R, class... Args>
  R call(Op op, R (Simulator::*body)(Lock &, Camera *, Args...), const Direction *directions,
         Args... args);
  std::uint32_t start_resources();

  // Each operation's own logic, called by its frame with the SDK started,
  // the call not scripted, `camera` the open camera its handle names (null
  // for an operation without one) and every output non-null.
#define MORVAX_SIM_BODY_PARAMETER_(direction, type, name) , type name
#define MORVAX_SIM_NOTHING_()
#define MORVAX_SIM_DECLARE_BODY_(sdk_op, result, parameters)                            \
  result sdk_op##_body(Lock &lock,                                                      \
                       Camera *camera MORVAX_EACH_PARAMETER(MORVAX_SIM_BODY_PARAMETER_, \
                                                            MORVAX_SIM_NOTHING_, parameters));
#define MORVAX_SIM_DECLARE_BODY_PASS_(export_name, sdk_op, result, result_kind, parameters) \
  MORVAX_SIM_DECLARE_BODY_(sdk_op, result, parameters)
  MORVAX_EXPORT_TABLE(MORVAX_SIM_DECLARE_BODY_PASS_, MORVAX_SIM_IGNORE_, MORVAX_SIM_IGNORE_)
  MORVAX_PARAM_OPS(MORVAX_SIM_DECLARE_BODY_)
#undef MORVAX_SIM_DECLARE_BODY_PASS_
#undef MORVAX_SIM_DECLARE_BODY_
#undef MORVAX_SIM_BODY_PARAMETER_
#undef MORVAX_SIM_NOTHING_
#undef MORVAX_SIM_IGNORE_

  std::shared_ptr<Camera> find(MORVAX_HANDLE handle) const;
  // The camera a scan lists at `position`, and its identifier.
  std::uint32_t camera_at(std::uint32_t position) const;
  std::string camera_id(std::uint32_t index) const;
  template <class T>
  void put(Op op, const char *output, T *to, T value) const;
  void put_text(Op op, const char *output, char *to, const std::string &text) const;
  std::uint32_t read_frame(Op op, Lock &lock, Camera &camera, std::uint32_t *width,
                           std::uint32_t *height, std::uint32_t *bits_per_pixel,
                           std::uint32_t *channels, std::uint8_t *data);
  void deliver(Op op, Lock &lock, Camera &camera, const FrameSettings &frame, std::uint32_t number,
               const ExposureSpan &light, std::uint32_t *width, std::uint32_t *height,
               std::uint32_t *bits_per_pixel, std::uint32_t *channels, std::uint8_t *data);
  void restart_live_timeline(Camera &camera, Micros now);
  // What the scenario's reset_on_mode_change puts back after an accepted
  // read-mode or bit-depth call.
  void reset_on_mode_change(Camera &camera);
  void close_all();
  // Vanish: whether the call just made on `camera` makes it go, and its going.
  void count_for_vanish(Camera &camera);
  void take_away(Camera &camera);
  // Forgets the cameras whose time away is over.
  void bring_back();
  // A blocked call's wait: the status it ends with, or none to go on.
  std::optional<std::uint32_t> block(Lock &lock, Camera &camera, const BlockRule &rule);

  SimulatorOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool initialised_ = false;
  bool just_started_ = false;  // this InitMORVAXResource started the resources
  bool scanned_ = false;
  Scenario scenario_;
  SensorProfile profile_{};
  std::shared_ptr<SimClock> clock_;
  std::shared_ptr<Journal> journal_;
  std::array<std::uint64_t, op_count> calls_{};
  std::map<std::uint64_t, std::shared_ptr<Camera>> cameras_;  // by handle value
  std::uint64_t next_serial_ = 1;                             // for handle values
  // Vanish: the handles of cameras that went (their calls fail), the
  // cameras away (by index) until when, and those that went once already.
  std::set<std::uint64_t> gone_handles_;
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> away_;
  std::set<std::uint32_t> vanished_once_;
};

}  // namespace morvax_sim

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
#include <string>

#include "clock.h"
#include "frame.h"
#include "journal.h"
#include "model.h"
#include "morvax.h"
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

// What an open camera holds, for tests.
struct CameraSnapshot {
  std::uint32_t index = 0;
  std::string id;
  SensorProfile profile;
  CameraSettings settings;
  bool initialised = false, live = false, exposing = false;
  std::uint32_t frames = 0;  // frame numbers used so far
  std::uint32_t trigger_interface = 0;
  bool trigger_on = false, trigger_out = false;
  bool burst_on = false, burst_idle = false;
  std::uint32_t burst_start = 0, burst_end = 0, burst_patch = 1;
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // The instance behind the exported operations.
  static Simulator &global();

  // The 36 operations of sdk/morvax.h, with the same meaning.
  std::uint32_t InitMORVAXResource();
  std::uint32_t ReleaseMORVAXResource();
  std::uint32_t ScanMORVAX();
  std::uint32_t GetMORVAXId(std::uint32_t index, char *id);
  MORVAX_HANDLE OpenMORVAX(char *id);
  std::uint32_t InitMORVAX(MORVAX_HANDLE handle);
  std::uint32_t CloseMORVAX(MORVAX_HANDLE handle);
  std::uint32_t GetMORVAXNumberOfReadModes(MORVAX_HANDLE handle, std::uint32_t *count);
  std::uint32_t GetMORVAXReadModeName(MORVAX_HANDLE handle, std::uint32_t index, char *name);
  std::uint32_t SetMORVAXReadMode(MORVAX_HANDLE handle, std::uint32_t index);
  std::uint32_t SetMORVAXStreamMode(MORVAX_HANDLE handle, std::uint32_t mode);
  std::uint32_t SetMORVAXDebayerOnOff(MORVAX_HANDLE handle, std::uint32_t on);
  std::uint32_t SetMORVAXBinMode(MORVAX_HANDLE handle, std::uint32_t bin_x, std::uint32_t bin_y);
  std::uint32_t SetMORVAXResolution(MORVAX_HANDLE handle, std::uint32_t x, std::uint32_t y,
                                    std::uint32_t width, std::uint32_t height);
  std::uint32_t SetMORVAXParam(MORVAX_HANDLE handle, std::uint32_t control, double value);
  double GetMORVAXParam(MORVAX_HANDLE handle, std::uint32_t control);
  std::uint32_t GetMORVAXChipInfo(MORVAX_HANDLE handle, double *chip_width_mm,
                                  double *chip_height_mm, std::uint32_t *image_width,
                                  std::uint32_t *image_height, double *pixel_width_um,
                                  double *pixel_height_um, std::uint32_t *bits_per_pixel);
  std::uint32_t GetMORVAXEffectiveArea(MORVAX_HANDLE handle, std::uint32_t *start_x,
                                       std::uint32_t *start_y, std::uint32_t *width,
                                       std::uint32_t *height);
  std::uint32_t GetMORVAXOverScanArea(MORVAX_HANDLE handle, std::uint32_t *start_x,
                                      std::uint32_t *start_y, std::uint32_t *width,
                                      std::uint32_t *height);
  std::uint32_t GetMORVAXMemLength(MORVAX_HANDLE handle);
  std::uint32_t ExpMORVAXSingleFrame(MORVAX_HANDLE handle);
  std::uint32_t GetMORVAXSingleFrame(MORVAX_HANDLE handle, std::uint32_t *width,
                                     std::uint32_t *height, std::uint32_t *bits_per_pixel,
                                     std::uint32_t *channels, std::uint8_t *data);
  std::uint32_t BeginMORVAXLive(MORVAX_HANDLE handle);
  std::uint32_t GetMORVAXLiveFrame(MORVAX_HANDLE handle, std::uint32_t *width,
                                   std::uint32_t *height, std::uint32_t *bits_per_pixel,
                                   std::uint32_t *channels, std::uint8_t *data);
  std::uint32_t StopMORVAXLive(MORVAX_HANDLE handle);
  std::uint32_t CancelMORVAXExposingAndReadout(MORVAX_HANDLE handle);
  std::uint32_t GetMORVAXTrigerInterfaceNumber(MORVAX_HANDLE handle, std::uint32_t *count);
  std::uint32_t GetMORVAXTrigerInterfaceName(MORVAX_HANDLE handle, std::uint32_t index, char *name);
  std::uint32_t SetMORVAXTrigerInterface(MORVAX_HANDLE handle, std::uint32_t index);
  std::uint32_t SetMORVAXTrigerFunction(MORVAX_HANDLE handle, std::uint32_t on);
  std::uint32_t EnableMORVAXTrigerOut(MORVAX_HANDLE handle);
  std::uint32_t EnableMORVAXBurstMode(MORVAX_HANDLE handle, std::uint32_t on);
  std::uint32_t SetMORVAXBurstModeStartEnd(MORVAX_HANDLE handle, std::uint32_t start_frame,
                                           std::uint32_t end_frame);
  std::uint32_t SetMORVAXBurstModePatchNumber(MORVAX_HANDLE handle, std::uint32_t patch_number);
  std::uint32_t SetMORVAXBurstIDLE(MORVAX_HANDLE handle);
  std::uint32_t ReleaseMORVAXBurstIDLE(MORVAX_HANDLE handle);

  // For tests: an open camera's state, and the clock of the running SDK.
  std::optional<CameraSnapshot> snapshot(MORVAX_HANDLE handle);
  std::shared_ptr<SimClock> clock();

 private:
  struct Camera;
  using Lock = std::unique_lock<std::mutex>;

  template <class R, class Body>
  R run(Op op, R not_initialised, Body &&body, std::initializer_list<JournalValue> args);
  std::shared_ptr<Camera> find(MORVAX_HANDLE handle) const;
  std::string camera_id(std::uint32_t index) const;
  template <class T>
  void put(Op op, const char *output, T *to, T value) const;
  void put_text(Op op, const char *output, char *to, const std::string &text) const;
  std::uint32_t read_frame(Op op, Lock &lock, Camera &camera, std::uint32_t *width,
                           std::uint32_t *height, std::uint32_t *bits_per_pixel,
                           std::uint32_t *channels, std::uint8_t *data);
  void deliver(Op op, Lock &lock, Camera &camera, const FrameSettings &frame, std::uint32_t number,
               std::uint32_t *width, std::uint32_t *height, std::uint32_t *bits_per_pixel,
               std::uint32_t *channels, std::uint8_t *data);
  void restart_live_timeline(Camera &camera, Micros now);
  std::uint64_t live_frames_produced(const Camera &camera, Micros now) const;
  void close_all();

  SimulatorOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool initialised_ = false;
  bool scanned_ = false;
  Scenario scenario_;
  SensorProfile profile_{};
  std::shared_ptr<SimClock> clock_;
  std::shared_ptr<Journal> journal_;
  std::array<std::uint64_t, op_count> calls_{};
  std::map<std::uint64_t, std::shared_ptr<Camera>> cameras_;  // by handle value
  std::uint64_t next_serial_ = 1;                             // for handle values
};

}  // namespace morvax_sim

// The camera as morvax_capture drives it, through the client layer's
// session (morvax::client::CameraSession): the bring-up with the command
// line's settings, the frame buffer's size by the one rule, the frame reads
// and their checks, and the orderly end (live stop or exposure cancel,
// close, release) on every path out. The tool makes no SDK call elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <memory>

#include "morvax/client/camera_session.h"
#include "morvax/client/reconnect.h"
#include "options.h"

namespace morvax_capture {

// A failed step, in the tool's words.
struct Failure {
  std::string message;
};

// A signal arrived: shut down and exit with its status.
struct Interrupted {};

// The camera went from the bus, or a read outlived its bound: what
// happened, in the tool's words. The run may open the camera again.
struct CameraLost {
  std::string message;
};

using FrameShape = morvax::client::FrameGeometry;
std::string describe(const FrameShape &shape);  // "3072x2048, 16 bits, 1 channel(s)"

// A control the camera refused while the run went on: its frames are
// taken, and labelled, with what the camera holds.
struct RefusedControl {
  std::string control;  // "gain"
  double asked = 0, held = 0;
  std::string call;  // "C_SetMORVAXParam_Gain failed: status 8 (...)"
};

// What the bring-up found and set, for the files' headers.
struct CameraSetup {
  std::string id, read_mode;
  double pixel_width_um = 0, pixel_height_um = 0;
  std::uint32_t region_x = 0, region_y = 0;
  FrameShape frame;                // what every read must deliver
  std::uint64_t buffer_bytes = 0;  // each frame buffer, by the rule
  // What the camera holds: the last value of each it accepted.
  double exposure_us = 0, gain = 0, offset = 0;
  std::vector<RefusedControl> refused;
};

// One frame buffer, and what the camera said of the frame read into it.
struct FrameData {
  std::uint8_t *bytes = nullptr;
  std::uint64_t size = 0;
  FrameShape shape;
  morvax::client::FrameTime time;  // when its light fell
};

class Camera {
 public:
  // Hears each step of the orderly end (live stop, exposure cancel, close,
  // release) that fails, in the tool's words with the call and its status:
  // a failure of the run, said after what ended it. The steps after it are
  // still taken.
  using ShutdownFault = std::function<void(const std::string &)>;
  // Starts the SDK's resources.
  explicit Camera(ShutdownFault fault);
  ~Camera();
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  // Opens camera `o.camera` and applies every setting of `o`; throws Failure.
  CameraSetup bring_up(const Options &o);

  // Cooler to its target, and the wait for it; false when a signal ended
  // the wait.
  bool regulate_temperature(const Options &o,
                            const std::function<void(const std::string &)> &progress);
  double temperature();

  // One exposure and its read into `frame`. A signal (see interrupt.h)
  // cancels a read that waits: the call then throws Interrupted. A read
  // not back after the exposure, its readout and `margin_s` is cancelled;
  // that, and a camera gone from the bus, throw CameraLost.
  void take_single(FrameData &frame, double margin_s);
  // Whether the camera is gone from the bus (a scan no longer lists it).
  bool gone();
  // Opens the camera that went again, by its identifier, waiting up to
  // `timeout_s`, and sets it as before; what it did, in words. Failure when
  // it does not come back, Interrupted when a signal ends the wait.
  std::string reconnect(double timeout_s);
  // Live: every read from now on is bounded by `bound_s`; read_stuck()
  // tells (once) that one was stopped there.
  void watch_reads(double bound_s);
  bool read_stuck();
  void start_live();
  // One live read into `frame`: true with a frame, false with none yet
  // (`status` is the read's); throws Failure on a frame that is not the
  // one asked for.
  bool read_live(FrameData &frame, std::uint32_t &status);
  void stop_live();

  // Live stop or cancel, close, release: once, in this order.
  void finish();

  // Lists every camera on `out`: index, identifier, sensor, size, read modes.
  void list(std::ostream &out);

 private:
  void shutdown_step(const morvax::client::CallStatus &call, const char *doing);
  double held(morvax::client::Control control);
  void find(const std::string &wanted, std::uint32_t cameras, morvax::client::SdkText &id);
  void set_label(morvax::client::Control control, double value, CameraSetup &setup);
  ShutdownFault fault_;
  morvax::client::CameraSession session_;
  bool exposing_ = false;  // an exposure whose frame was not read
  std::unique_ptr<morvax::client::ReadWatch> watch_;
};

}  // namespace morvax_capture

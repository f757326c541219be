// Every camera call the server makes, in one place: the rest of the server
// never includes the wrapper's header.  Calls that fail throw CameraError,
// whose text names the export and its status.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvax_alpaca {

// A failed camera call; the text names the export and its status.
class CameraError : public std::runtime_error {
 public:
  explicit CameraError(const std::string &message) : std::runtime_error(message) {}
};

// A control's range and starting value, from the contract's control list.
struct ControlRange {
  double min, max, start;
};
struct CameraRanges {
  ControlRange gain, offset, exposure_us, target_temperature;
};
const CameraRanges &camera_ranges();

// The mosaic of a colour sensor, at the chip's origin.
inline constexpr const char *kSensorMosaic = "RGGB";

struct ChipInfo {
  std::uint32_t width = 0, height = 0, bits_per_pixel = 0;
  double pixel_width_um = 0, pixel_height_um = 0;
};

// What an exposure is taken with; the region is in binned pixels.
struct FrameSettings {
  std::uint32_t bin_x = 1, bin_y = 1;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t bits = 16;  // 8 or 16
  std::uint32_t read_mode = 0;
  double exposure_us = 0, gain = 0, offset = 0;
};

// One frame as read: samples row by row (x fastest), 1 or 2 bytes each in
// the machine's byte order.
struct Frame {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0, bits = 0, channels = 0;
  // When its light fell (microseconds since 1970, UTC), either end within
  // `uncertainty_us` of the truth; negative when not known.
  std::int64_t start_us = 0, end_us = 0, uncertainty_us = -1;
};

// The SDK's identifiers of the cameras it finds now, sorted: a camera's
// device number is its place among them, so that it stays the same camera
// whatever order a scan finds them in (starts and releases the SDK's
// resources around the scan unless a camera holds them; a failed release
// fails the scan).
std::vector<std::string> scan_cameras();

// How a camera that drops off the bus, and a read that never returns, are
// met (the client layer's rule, morvax/client/reconnect.h).
struct PortOptions {
  double reconnect_timeout_s = 30;  // the longest wait for a camera that went; 0: none
  double read_margin_s = 10;        // what a read may take beyond exposure and readout
};

// An open camera.  Not thread-safe: the caller serialises calls, but for
// cancel(), which may run while read_frame() waits.
class CameraPort {
 public:
  // Starts the resources (first open camera), scans, opens the camera
  // named `id` and brings it up in single-frame mode, 16 bits, whole chip.
  static std::unique_ptr<CameraPort> open(const std::string &id, const PortOptions &options = {});
  ~CameraPort();  // cancels, closes, releases with the last camera
  // The same, saying what failed: both are tried, the first failure thrown.
  void close();
  CameraPort(const CameraPort &) = delete;
  CameraPort &operator=(const CameraPort &) = delete;

  const std::string &id() const { return id_; }
  const ChipInfo &chip() const { return chip_; }
  bool colour() const { return colour_; }  // a Bayer sensor, kSensorMosaic
  // The sensor's mosaic at the chip's origin: "" on a monochrome one.
  std::string mosaic() const { return colour_ ? kSensorMosaic : ""; }
  const std::vector<std::string> &read_modes() const { return read_modes_; }

  // Applies what differs from the settings in force, then starts one
  // exposure. A camera gone from the bus is waited for (bounded), opened
  // again, set as before, and the exposure started on it.
  void start_exposure(const FrameSettings &settings);
  // Sizes `frame`'s storage for the exposure by the frame-buffer rule
  // (reusing what it has).
  void prepare_frame(Frame &frame);
  // Waits for the exposure's frame and reads it into `frame`; refuses a
  // frame whose geometry is not the one requested. A read not back after
  // exposure, readout and the margin is cancelled; then, and when the
  // camera went from the bus meanwhile, the camera is opened again and set
  // as before, and the exposure is lost (CameraError says all of it).
  void read_frame(Frame &frame);
  void cancel();
  // Ends a wait for a camera that went (a disconnect), from any thread.
  void stop_waiting();

  double temperature();
  void set_target_temperature(double celsius);
  void set_cooler_power(double percent);

 private:
  struct Session;
  CameraPort();

  // The camera went (or a read stuck): opened again and set as before;
  // what happened and was done, in words. CameraError when it cannot be.
  std::string recover(const std::string &what);
  void apply_and_expose(const FrameSettings &settings);

  std::unique_ptr<Session> s_;
  PortOptions options_;
  std::atomic<bool> stop_waiting_{false};
  std::atomic<bool> cancelled_{false};  // cancel() since the read began
  std::string id_;
  ChipInfo chip_;
  std::vector<std::string> read_modes_;
  bool colour_ = false;
  FrameSettings applied_;  // what the camera has now
};

}  // namespace morvax_alpaca

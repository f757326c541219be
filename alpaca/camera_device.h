// One camera as an Alpaca camera device (ICameraV3, with V4's Connect,
// Disconnect, Connecting and DeviceState): its members, its exposure
// worker and its images.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera_port.h"

namespace morvax_alpaca {

// ASCOM's error numbers.
enum ErrorNumber : int {
  kNotImplemented = 0x400,
  kInvalidValue = 0x401,
  kValueNotSet = 0x402,
  kNotConnected = 0x407,
  kInvalidOperation = 0x40B,
  kActionNotImplemented = 0x40C,
  kDriverError = 0x500,
};

// A device-level failure: HTTP 200 with this error number.
struct AlpacaError {
  int number;
  std::string message;
};

// A failed camera call (CameraError) as a device-level failure.
inline AlpacaError driver_error(const std::exception &e) {
  return {kDriverError, e.what()};
}

// ASCII letters in lower case, as routes spell members.
std::string ascii_lower(std::string_view s);

// A malformed request: HTTP 400 with this reason.
struct BadRequest {
  std::string reason;
};

// A request's parameters.  GET query keys are matched without regard to
// case; PUT form keys exactly, as the interface spells them, and a key sent
// in another casing is a malformed request.
class Params {
 public:
  explicit Params(bool exact = false) : exact_(exact) {}
  void add(std::string key, std::string value);
  // The value of `key`, or null when it was not sent; BadRequest for a PUT
  // key in another casing.
  const std::string *find(std::string_view key) const;
  // The same, where a PUT key in another casing counts as not sent
  // (ClientID, ClientTransactionID).
  const std::string *find_exact(std::string_view key) const;
  // The parameter as a number of its kind, or BadRequest when missing or
  // unparsable.
  const std::string &text(std::string_view key) const;
  double real(std::string_view key) const;
  long long integer(std::string_view key) const;
  bool boolean(std::string_view key) const;

 private:
  bool exact_;
  std::vector<std::pair<std::string, std::string>> items_;  // keys as sent
};

// A finished exposure's image, in the order Alpaca sends it: column by
// column (X), each column's samples (Y) in order; 1 or 2 bytes a sample,
// little-endian.
struct Image {
  std::vector<std::uint8_t> samples;
  std::uint32_t width = 0, height = 0, bits = 16;
  // What the image was taken of: the sensor's mosaic at the chip's origin
  // ("" on a monochrome sensor), the binning and the region's origin in
  // binned pixels.
  std::string mosaic;
  std::uint32_t bin_x = 1, bin_y = 1, x = 0, y = 0;
};

struct CameraSummary {
  bool connected = false;
  int state = 0;
  std::string state_name, error;
  bool image_ready = false;
  std::uint32_t width = 0, height = 0;
  std::string sensor;
  std::optional<double> temperature;
};

class CameraDevice {
 public:
  CameraDevice(unsigned number, std::string id, PortOptions options = {});
  ~CameraDevice();
  CameraDevice(const CameraDevice &) = delete;
  CameraDevice &operator=(const CameraDevice &) = delete;

  unsigned number() const { return number_; }
  const std::string &id() const { return id_; }
  std::string name() const;
  std::string unique_id() const;

  // A member's answer: its Value (null for methods and setters).  Throws
  // AlpacaError or BadRequest.
  nlohmann::json get(const std::string &member, const Params &params);
  void put(const std::string &member, const Params &params);
  // Whether `member` names a member of the interface, in lower case as
  // routes spell them (else HTTP 400).
  static bool known(const std::string &member);
  // Every member served: its name, methods, PUT parameters, and whether
  // DeviceState lists it (morvax_alpaca --list-members, for the tests).
  static nlohmann::json member_list();

  // The image of the last exposure, for ImageArray.
  std::shared_ptr<const Image> image();
  // The last image when there is one, whatever else happens (the preview).
  std::shared_ptr<const Image> last_image();
  CameraSummary summary();

  // Aborts an exposure, closes the camera, releases the SDK with the last
  // camera; what failed in closing (empty when nothing did): the camera is
  // disconnected either way.
  std::string disconnect() noexcept;

 private:
  struct Member;
  struct Handlers;  // each member's requests (camera_members.cpp)
  static const std::map<std::string, Member> &members();
  enum class Phase { idle, waiting, exposing, reading, error };

  // disconnect() of the connection numbered `only` (any when 0).
  std::string disconnect_connection(std::uint64_t only) noexcept;
  void require_connected() const;
  CameraSummary summary_of_use();
  void connect();
  void start_exposure(double duration, bool light);
  void abort_exposure();
  // Cancels the camera's exposure and read; what failed (empty when the
  // call did not).
  std::string cancel_read() noexcept;
  void worker_loop();
  void run_exposure(std::unique_lock<std::mutex> &lock);
  int camera_state() const;  // of state_mutex_ holders
  int percent_completed() const;

  const unsigned number_;
  const std::string id_;

  // Held shared by every request while it runs, and exclusively by connect
  // and disconnect, so that the camera does not go away under a request.
  std::shared_mutex use_mutex_;
  std::mutex sdk_mutex_;  // one camera call at a time but the frame read
  mutable std::mutex state_mutex_;
  std::condition_variable wake_;
  std::unique_ptr<CameraPort> port_;  // set while connected
  PortOptions port_options_;
  std::uint64_t connection_ = 0;  // counts the connects (under use_mutex_)
  std::thread worker_;
  bool quit_ = false;

  // Under state_mutex_:
  FrameSettings settings_;
  std::uint32_t read_mode_ = 0;  // index into the readout modes
  bool cooler_on_ = false;
  double target_temperature_ = 0;
  Phase phase_ = Phase::idle;
  bool job_ = false, started_ = false, aborted_ = false;
  std::uint64_t generation_ = 0;  // of the last StartExposure
  double duration_ = 0;
  std::chrono::steady_clock::time_point started_at_;
  std::optional<double> last_duration_;
  std::string last_start_time_;
  std::string error_;
  // The two frame buffers: the camera's frame as read (the worker's alone),
  // and the image made of it, which downloads share (an image whose
  // download stalls goes with it, see run_exposure).
  Frame frame_;
  std::shared_ptr<Image> image_;
  std::shared_ptr<Image> current_;  // image_ while it is the ready image
};

}  // namespace morvax_alpaca

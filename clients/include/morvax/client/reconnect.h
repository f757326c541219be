// A camera that drops off the bus comes back as it was, and no read waits
// for ever: one rule for every program.
//
// After a failed call, CameraSession::camera_listed() false says the camera
// went. reconnect() then releases the old handle, waits (bounded) for a
// scan to list the camera's identifier again, opens it by that identifier
// and sets again, in the camera's order, every setting the session had
// made: a camera that comes back holds its start values, not ours.
//
// A ReadWatch bounds one frame read: past exposure + readout + a margin it
// cancels the read (stops live capture), and should the read still not
// return, closes the camera under it, so that the camera is released
// whatever the SDK does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "morvax/client/camera_session.h"

namespace morvax::client {

// How long a program waits for a camera that went, unless told otherwise
// (0: it stops at once).
inline constexpr double reconnect_timeout_s = 30.0;
// How often it scans meanwhile.
inline constexpr double reconnect_scan_interval_s = 0.1;

// What a reconnection did, in words: the camera, how long it was away, and
// each setting made again.
struct Reconnection {
  std::string id;
  double waited_s = 0;
  std::string settings;  // "read mode 0, stream mode live, ..., gain 300"
  // "camera MVX-SIM-0001 is back after 0.3 s; set again: read mode 0, ..."
  std::string message() const;
};

// The camera did not come back in time, or could not be set as before.
class ReconnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings as a reconnection says them.
std::string describe(const Settings &settings);

// Releases the session's camera, waits up to `timeout` for it to be listed
// again (`give_up` asked between scans: true ends the wait), opens it by
// its identifier and applies the settings it had made. Throws
// ReconnectError; the session has no camera open then.
Reconnection reconnect(CameraSession &session, std::chrono::duration<double> timeout,
                       const std::function<bool()> &give_up = {});

// The bound of one read: exposure, then the readout of `frame_bytes`
// reckoned at read_bound_link_bytes_per_s (slower than any camera's
// link, so that a slow bus is no timeout), then `margin_s`.
inline constexpr double read_bound_margin_s = 10.0;
inline constexpr double read_bound_link_bytes_per_s = 10e6;
double read_bound_s(double exposure_s, std::uint64_t frame_bytes,
                    double margin_s = read_bound_margin_s);

// Watches the reads of `session` from construction to destruction: one
// under way for longer than `bound` is cancelled (or live capture stopped),
// and one still under way `grace` later has the camera closed under it. A
// thread of its own, which looks every few milliseconds.
class ReadWatch {
 public:
  ReadWatch(CameraSession &session, std::chrono::duration<double> bound,
            std::chrono::duration<double> grace = std::chrono::seconds(2));
  ~ReadWatch();
  ReadWatch(const ReadWatch &) = delete;
  ReadWatch &operator=(const ReadWatch &) = delete;
  // Whether a read outlived its bound (and was cancelled), and whether the
  // camera had to be closed under one; take_fired() also forgets it, for
  // the reads after a recovery.
  bool fired() const;
  bool closed() const;
  bool take_fired();

 private:
  CameraSession &session_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false, fired_ = false, closed_ = false;
  std::thread watcher_;
};

}  // namespace morvax::client

/*
 * Brings a lost camera back with its earlier settings, and ends frame reads that run too long.
 * reconnect() copies the session's settings and id, closes the old handle, then scans until that
 * id opens again or the time runs out; the settings are then applied in full or the camera is
 * closed. ReadWatch runs a thread that polls the session's read counters, first cancelling an
 * overdue read and later closing the handle under it. Its flags are shared with callers under
 * mutex_.
 */
#include "morvax/client/reconnect.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace morvax::client {

namespace {

using Steady = std::chrono::steady_clock;

// %g keeps six significant digits: 0.5 stays "0.5", while 1234567 becomes "1.23457e+06". The text
// is for messages, not for setting a value again.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

// Unset settings are left out, giving for example "16 bits, binning 2x2, exposure 10000 us".
// init_camera is not mentioned, so alone it gives "nothing".
std::string describe(const Settings &s) {
  std::string text;
  const auto add = [&text](const std::string &part) { text += (text.empty() ? "" : ", ") + part; };
  if (s.read_mode) add("read mode " + std::to_string(*s.read_mode));
  if (s.stream_mode) add(*s.stream_mode == StreamMode::live ? "live stream" : "single frames");
  if (s.debayer) add(*s.debayer ? "debayer on" : "debayer off");
  if (s.bits) add(std::to_string(*s.bits) + " bits");
  if (s.binning)
    add("binning " + std::to_string(s.binning->first) + "x" + std::to_string(s.binning->second));
  if (s.region)
    add("region " + std::to_string(s.region->x) + "," + std::to_string(s.region->y) + " " +
        std::to_string(s.region->width) + "x" + std::to_string(s.region->height));
  for (const auto &[control, value] : s.controls) {
    const ControlFacts &f = control_facts(control);
    add(std::string(f.name) + " " + number(value) + (*f.unit != '\0' ? " " : "") + f.unit);
  }
  return text.empty() ? "nothing" : text;
}

std::string Reconnection::message() const {
  char waited[32];
  std::snprintf(waited, sizeof waited, "%.1f", waited_s);
  return "camera " + std::string(printable(id).c_str()) + " is back after " + waited +
         " s; set again: " + settings;
}

Reconnection reconnect(CameraSession &session, std::chrono::duration<double> timeout,
                       const std::function<bool()> &give_up) {
  // Read before close(), as the search and the restoring below work from these copies.
  const Settings settings = session.settings_made();
  const SdkText id(session.opened_id());
  const std::string shown = printable(id.view()).c_str();
  // The old handle is released whatever it says: the camera it named is gone
  // (or stuck). A close that failed is said if the camera does not open
  // again: the SDK may hold it still.
  const CallStatus closed = session.close();
  const std::string close_said = closed.ok() ? "" : "; the old handle's " + closed.message();
  const auto start = Steady::now();
  const auto deadline = start + std::chrono::duration_cast<Steady::duration>(timeout);
  const auto interval = std::chrono::duration_cast<Steady::duration>(
      std::chrono::duration<double>(reconnect_scan_interval_s));
  // What the last scan saw instead of the camera, for the message.
  std::string seen;
  for (;;) {
    // Looked at once a round, before the scan, so a request made during the sleep waits until it
    // ends. An empty function means no early end.
    if (give_up && give_up()) throw ReconnectError("the wait for camera " + shown + " was ended");
    const std::uint32_t count = session.scan();
    seen = "C_ScanMORVAX found " + std::to_string(count) + " camera(s), none of them it";
    for (std::uint32_t i = 0; i < count && !session.is_open(); ++i) {
      SdkText found;
      const CallStatus call = session.camera_id(i, found);
      if (!call.ok()) {
        seen = call.message();
      } else if (found.view() == id.view() && !session.open(found)) {
        seen = "C_OpenMORVAX gave no handle";
      }
    }
    if (session.is_open()) break;
    const auto now = Steady::now();
    // Checked after the scan, so even a zero timeout gets one try. The shortened sleep puts a last
    // scan at about the deadline: with a 2 s interval and a 5 s timeout, scans start near 0, 2, 4
    // and 5 s.
    if (now >= deadline)
      throw ReconnectError("camera " + shown + " did not come back within " +
                           number(timeout.count()) + " s (the last scan: " + seen + close_said +
                           ")");
    std::this_thread::sleep_for(std::min(interval, deadline - now));
  }
  Reconnection r;
  r.id = id.str();
  r.waited_s = std::chrono::duration<double>(Steady::now() - start).count();
  r.settings = describe(settings);
  try {
    ChipInfo chip;
    session.chip_info(chip).check();
    session.apply(settings);
  } catch (const std::exception &e) {
    // Leaves no half-set camera open; the caller sees the error that stopped the setup, not this
    // close's status.
    static_cast<void>(session.close());
    throw ReconnectError("camera " + shown + " came back but cannot be set as before: " + e.what());
  }
  return r;
}

// With 2 s of exposure, a frame that takes 0.5 s at the assumed link rate and a 3 s margin, the
// bound is 5.5 s.
double read_bound_s(double exposure_s, std::uint64_t frame_bytes, double margin_s) {
  return exposure_s + static_cast<double>(frame_bytes) / read_bound_link_bytes_per_s + margin_s;
}

ReadWatch::ReadWatch(CameraSession &session, std::chrono::duration<double> bound,
                     std::chrono::duration<double> grace)
    : session_(session) {
  const auto cancel_after = std::chrono::duration_cast<Steady::duration>(bound);
  const auto close_after = cancel_after + std::chrono::duration_cast<Steady::duration>(grace);
  // A look a few times within the bound, and at least every 50 ms.
  const auto step = std::clamp<Steady::duration>(cancel_after / 4, std::chrono::milliseconds(1),
                                                 std::chrono::milliseconds(50));
  // Started in the constructor's body, when the members it uses exist. The session must outlive
  // this object, as the thread calls it until joined.
  watcher_ = std::thread([this, cancel_after, close_after, step] {
    std::uint64_t watched = 0;  // the read under way, by reads_begun()
    bool watching = false, cancelled = false;
    Steady::time_point since;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, step, [this] { return done_; })) {
      // Session calls are made without the mutex, so fired(), closed() and the destructor need not
      // wait for them to get it.
      lock.unlock();
      const bool busy = session_.reads_under_way() > 0;
      const std::uint64_t begun = session_.reads_begun();
      const auto now = Steady::now();
      // A changed count means another read has begun since the last look, so timing restarts. It
      // runs from this look, not from the read's own start.
      if (!busy || !watching || begun != watched) {
        watching = busy;
        watched = begun;
        since = now;
        cancelled = false;
      } else if (!cancelled && now - since >= cancel_after) {
        cancelled = true;
        {
          // Set before the cancel, so a reader that returns because of it already finds the flag.
          // With a 10 s bound and 5 s grace, the cancel comes at 10 s and the close at 15 s.
          std::lock_guard fired(mutex_);
          fired_ = true;
        }
        if (session_.is_live())
          static_cast<void>(session_.stop_live());
        else
          static_cast<void>(session_.cancel());
      } else if (cancelled && now - since >= close_after) {
        {
          std::lock_guard closed(mutex_);
          closed_ = true;
        }
        // Waits for the read to return: the handle outlives every call made with it.
        static_cast<void>(session_.close_under_read());
        return;
      }
      lock.lock();
    }
  });
}

ReadWatch::~ReadWatch() {
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex so the thread cannot miss it between testing done_ and going to
    // sleep.
    done_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

bool ReadWatch::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

// Reads and clears under one lock, so one firing is reported to one caller only.
bool ReadWatch::take_fired() {
  std::lock_guard lock(mutex_);
  return std::exchange(fired_, false);
}

bool ReadWatch::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace morvax::client

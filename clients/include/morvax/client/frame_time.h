// When a frame's light fell. The SDK reads no clock of its own (no export
// returns a time), so the host's system clock, read around the calls that
// start an exposure and deliver a frame, brackets it: each frame carries
// its exposure's start and end and how far either may be from the truth.
//
// Single frame: the exposure starts during C_ExpMORVAXSingleFrame and lasts
// the exposure the camera accepted, so both ends are that call's bracket.
//
// Live: a frame is ready between the entry of the read before it that found
// no new frame or delivered the one before (the camera gives the newest
// frame, so this one was not ready then) and the return of the read that
// delivered it; and, the newest, at most one frame interval before that
// read began (the interval is at most the time between two deliveries). Its exposure ends one
// latency (readout and transfer, the camera's own) before that. The first frame of a run starts
// exposing during C_BeginMORVAXLive, so its delivery measures the latency, when its bracket is
// shorter than an exposure (then no second frame can have been ready within it). Until the latency
// is known, a frame's end lies between the earliest end it can have (an exposure after the last
// frame's earliest end) and its delivery. A change of exposure or traffic during live capture is
// taken as a new start: the next frame is exposed from it.
#pragma once

#include <cstdint>

namespace morvax::client {

// The clock a stamp was taken from.
enum class TimeSource {
  host_bracket  // the host's system clock around the SDK calls
};
// "host clock bracketing the SDK calls": FITS TIMESRC and the like.
const char *time_source_text(TimeSource source);

// The system clock now, microseconds since 1970 UTC, truncated: a call's
// entry. Its exit is read rounded up (host_clock_exit_us), so that the
// whole call lies within the two.
std::int64_t host_clock_us();
std::int64_t host_clock_exit_us();

struct FrameTime {
  std::int64_t start_us = 0, end_us = 0;  // since 1970, UTC
  // Either end is within this of the truth; negative when not known.
  std::int64_t uncertainty_us = -1;
  TimeSource source = TimeSource::host_bracket;
  bool known() const { return uncertainty_us >= 0; }
};

// A call's bracket on the host clock: it ran within [entry, exit].
struct CallSpan {
  std::int64_t entry = 0, exit = 0;
};

// The rule above, fed the calls' brackets; no clock of its own, so that
// tests give it any times.
class FrameTimer {
 public:
  void exposed(const CallSpan &call, double exposure_us);       // C_ExpMORVAXSingleFrame accepted
  FrameTime single_frame() const;                               // its frame, delivered
  void live_started(const CallSpan &call, double exposure_us);  // begin, or a change while live
  void live_no_frame(const CallSpan &read);                     // a live read: no new frame
  FrameTime live_frame(const CallSpan &read);                   // a live read that delivered
  void forget() { *this = FrameTimer(); }

 private:
  static FrameTime between(std::int64_t earliest_end, std::int64_t latest_end,
                           std::int64_t exposure);
  CallSpan exposed_{};
  std::int64_t exposure_ = 0, live_exposure_ = 0;
  bool single_known_ = false;
  CallSpan begun_{};
  bool live_known_ = false, first_pending_ = false, latency_known_ = false;
  std::int64_t not_ready_at_ = 0;  // no frame since the last delivery was ready then
  std::int64_t latency_min_ = 0, latency_max_ = 0;
  std::int64_t last_end_min_ = 0;  // the earliest end the last frame can have had
  // The longest the frame interval can be, from two deliveries; the
  // earliest the last frame delivered can have been ready.
  bool interval_known_ = false, last_ready_known_ = false;
  std::int64_t interval_max_ = 0, last_ready_min_ = 0;
};

}  // namespace morvax::client

// Which live frames a preview stream gets. INDI's preview cap passes a frame
// once the time since the last one it passed reaches the cap's interval, so
// a camera slightly faster than the cap loses every other frame to it. The
// pacer spaces the frames it sends at least one interval apart: a frame early
// for its slot waits for it, unless the camera's next frame is due by then,
// which is sent instead and this one dropped (counted by the caller).
#ifndef MORVAX_INDI_STREAM_PACER_H
#define MORVAX_INDI_STREAM_PACER_H

#include <chrono>
#include <optional>

namespace morvax_indi {

class StreamPacer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { send, hold, drop };
  struct Decision {
    Action action = Action::send;
    Clock::time_point send_at;  // when to send (hold: later than the frame)
  };

  explicit StreamPacer(Clock::duration interval) : interval_(interval) {}

  // A frame read at `at`; `fresh` when the read waited for it (a read that
  // found no frame came first), so that `at` is when the camera made it.
  // Only such frames measure the camera's interval: a frame taken late,
  // after a hold, would measure the pacing instead.
  Decision next(Clock::time_point at, bool fresh = true);
  // The frame was handed to the stream at `at`.
  void sent(Clock::time_point at) { last_sent_ = at; }
  // The camera's frame interval as seen so far (zero before two frames).
  Clock::duration camera_interval() const { return camera_interval_; }

 private:
  Clock::duration interval_;
  Clock::duration camera_interval_{};
  std::optional<Clock::time_point> last_sent_, last_fresh_;
};

}  // namespace morvax_indi

#endif

// Which live frames a preview stream gets. INDI's preview cap passes a frame
// once the time since the last one it passed reaches the cap's interval, so
// a camera slightly faster than the cap loses every other frame to it. The
// pacer spaces the frames it sends at least one interval apart (plus a
// margin for INDI's own clock): a frame early for its slot is prepared (the
// stretch to 8 bits) and waits for it, unless the camera's next frame can be
// prepared by then, which is sent instead and this one dropped (counted by
// the caller).
#ifndef MORVAX_INDI_STREAM_PACER_H
#define MORVAX_INDI_STREAM_PACER_H

#include <chrono>
#include <optional>

namespace morvax_indi {

class StreamPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // INDI's cap checks a frame on its stream thread, which takes it from
  // INDI's queue: measured up to 3 to 5 ms after the hand-off on a busy
  // machine, usually 0.1 ms, so two checks can be 3 ms closer than the
  // hand-offs. A frame seen early is refused, and the next passes only an
  // interval later: a slot lost. More margin costs rate (1 % a millisecond).
  static constexpr Clock::duration kCapClockMargin = std::chrono::milliseconds(3);

  enum class Action {
    send,             // prepare it and send it at once
    hold,             // prepare it and send it at send_at, its slot
    drop,             // leave it out, unprepared
    send_held_first,  // wait for the held frame's slot, send that, then ask again
  };
  struct Decision {
    Action action = Action::send;
    Clock::time_point send_at;  // hold, send_held_first: the slot
  };

  // `cap`: INDI's preview interval (zero: no cap). `arrival_jitter`: how
  // late the caller may see a frame the camera made (its polling).
  explicit StreamPacer(Clock::duration cap, Clock::duration arrival_jitter = {})
      : interval_(cap > Clock::duration::zero() ? cap + kCapClockMargin : cap),
        arrival_jitter_(arrival_jitter) {}

  // A frame read at `at`; `fresh` when the read waited for it (a read that
  // found no frame came first), so that `at` is when the camera made it.
  // Only such frames measure the camera's interval: a frame taken late,
  // after a hold, would measure the pacing instead.
  Decision next(Clock::time_point at, bool fresh = true);
  // A frame was prepared in `took`; the pacer keeps a cautious estimate.
  void prepared(Clock::duration took);
  // The frame was handed to the stream; `at` is when the hand-off ended.
  // A held frame is sent by this too.
  void sent(Clock::time_point at) {
    last_sent_ = at;
    held_.reset();
  }
  // The held frame was not sent (a recording began, the stream stopped).
  void forget_held() { held_.reset(); }
  bool holding() const { return held_.has_value(); }
  // The camera's frame interval as seen so far (zero before two frames).
  Clock::duration camera_interval() const { return camera_interval_; }
  Clock::duration preparation() const { return preparation_; }

 private:
  Clock::duration interval_, arrival_jitter_;
  Clock::duration camera_interval_{}, preparation_{};
  std::optional<Clock::time_point> last_sent_, last_fresh_, held_;
};

}  // namespace morvax_indi

#endif

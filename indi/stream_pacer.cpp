#include "stream_pacer.h"

#include <algorithm>

namespace morvax_indi {

StreamPacer::Decision StreamPacer::next(Clock::time_point at, bool fresh) {
  if (fresh && last_fresh_ && at > *last_fresh_) {
    const Clock::duration gap = at - *last_fresh_;
    // A running mean that follows a change of exposure in a few frames.
    camera_interval_ =
        camera_interval_ == Clock::duration::zero() ? gap : (camera_interval_ * 3 + gap) / 4;
  }
  last_fresh_ = fresh ? std::optional(at) : std::nullopt;
  const bool known_camera = camera_interval_ > Clock::duration::zero();
  if (held_) {
    const Clock::time_point slot = *held_;
    // The held frame makes its slot: this one is not prepared as well.
    if (at < slot && at + preparation_ <= slot) return {Action::drop, slot};
    // Too late for the held frame's slot: it is for the next one, once the
    // held frame is sent, unless the camera's next frame comes before the
    // slot anyway (the caller would stop reading meanwhile).
    if (at >= slot || !known_camera || slot - at <= camera_interval_)
      return {Action::send_held_first, slot};
    return {Action::drop, slot};
  }
  if (!last_sent_ || at >= *last_sent_ + interval_) return {Action::send, at};
  const Clock::time_point slot = *last_sent_ + interval_;
  // The camera's next frame, prepared, still makes the slot.
  if (known_camera && at + camera_interval_ + arrival_jitter_ + preparation_ <= slot)
    return {Action::drop, slot};
  held_ = slot;
  return {Action::hold, slot};
}

void StreamPacer::prepared(Clock::duration took) {
  // Up at once, down slowly: a slow stretch (a busy machine) is likely again.
  preparation_ = std::max(took, (preparation_ * 3 + took) / 4);
}

}  // namespace morvax_indi

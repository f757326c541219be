#include "stream_pacer.h"

namespace morvax_indi {

StreamPacer::Decision StreamPacer::next(Clock::time_point at, bool fresh) {
  if (fresh && last_fresh_ && at > *last_fresh_) {
    const Clock::duration gap = at - *last_fresh_;
    // A running mean that follows a change of exposure in a few frames.
    camera_interval_ =
        camera_interval_ == Clock::duration::zero() ? gap : (camera_interval_ * 3 + gap) / 4;
  }
  last_fresh_ = fresh ? std::optional(at) : std::nullopt;
  if (!last_sent_ || at >= *last_sent_ + interval_) return {Action::send, at};
  const Clock::time_point due = *last_sent_ + interval_;
  if (camera_interval_ > Clock::duration::zero() && at + camera_interval_ <= due)
    return {Action::drop, due};
  return {Action::hold, due};
}

}  // namespace morvax_indi

/*
 * Computes frame numbers from a ready time and an interval, so nothing has to run between calls;
 * the only reading state is the last number taken.
 */
#include "live_timeline.h"

#include <algorithm>

namespace morvax_sim {

void LiveTimeline::start(Micros now, Micros first_delay, Micros interval) {
  first_index_ = 1;
  last_taken_ = 0;
  first_ready_ = now + first_delay;
  interval_ = std::max<Micros>(interval, 1);
}

void LiveTimeline::restart(Micros now, Micros first_delay, Micros interval) {
  // Uses frames, not produced, because take may have delivered a number not yet due at this time,
  // which must not be reused.
  first_index_ = frames(now) + 1;
  first_ready_ = now + first_delay;
  interval_ = std::max<Micros>(interval, 1);
}

std::uint64_t LiveTimeline::produced(Micros now) const {
  if (now < first_ready_) return first_index_ - 1;
  // With first_index_ 1, first_ready_ 100 and interval_ 50, time 210 gives 1 + 2 = 3.
  return first_index_ + static_cast<std::uint64_t>((now - first_ready_) / interval_);
}

std::optional<std::uint64_t> LiveTimeline::take(Micros now, SimClock &clock) {
  std::uint64_t newest = produced(now);
  if (newest <= last_taken_) {
    const std::uint64_t next = last_taken_ + 1;
    const Micros due = first_ready_ + static_cast<Micros>(next - first_index_) * interval_;
    if (!clock.jumps_to(due)) return std::nullopt;
    newest = next;
  }
  last_taken_ = newest;
  return newest;
}

std::uint64_t LiveTimeline::frames(Micros now) const {
  return std::max(produced(now), last_taken_);
}

}  // namespace morvax_sim

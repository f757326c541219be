/*
 * Computes frame numbers and times from the current segment by arithmetic, without a timer or a
 * queue. A restart closes that segment and opens another at the next number; closed ones stay only
 * while a reader may need their frames' exposure times. start has to come first in each run.
 */
#include "live_timeline.h"

#include <algorithm>

namespace morvax_sim {

void LiveTimeline::start(Micros now, Micros first_delay, Micros interval, Micros exposure) {
  last_taken_ = 0;
  earlier_.clear();
  // produced divides by the interval, so it is at least 1.
  now_ = Segment{1, now + first_delay, std::max<Micros>(interval, 1), first_delay,
                 std::clamp<Micros>(exposure, 0, first_delay)};
}

void LiveTimeline::restart(Micros now, Micros first_delay, Micros interval, Micros exposure) {
  const std::uint64_t next = frames(now) + 1;
  if (now_.first_index < next) earlier_.push_back(now_);
  // A segment none of whose frames can still be read (they end where the
  // next one begins) is dropped.
  while (earlier_.size() > 1 && earlier_[1].first_index <= last_taken_ + 1)
    earlier_.erase(earlier_.begin());
  if (earlier_.size() == 1 && next <= last_taken_ + 1) earlier_.clear();
  now_ = Segment{next, now + first_delay, std::max<Micros>(interval, 1), first_delay,
                 std::clamp<Micros>(exposure, 0, first_delay)};
}

std::uint64_t LiveTimeline::produced(Micros now) const {
  if (now < now_.first_ready) return now_.first_index - 1;
  // With first_index 1, first_ready 100 and interval 50, time 220 gives 1 + 120 / 50 = 3.
  return now_.first_index + static_cast<std::uint64_t>((now - now_.first_ready) / now_.interval);
}

std::optional<std::uint64_t> LiveTimeline::take(Micros now, SimClock &clock) {
  std::uint64_t newest = produced(now);
  if (newest <= last_taken_) {
    const std::uint64_t next = last_taken_ + 1;
    // A refused jump leaves last_taken_ unchanged, so the next poll tries the same frame.
    if (!clock.jumps_to(now_.ready(next))) return std::nullopt;
    newest = next;
  }
  last_taken_ = newest;
  return newest;
}

std::uint64_t LiveTimeline::frames(Micros now) const {
  return std::max(produced(now), last_taken_);
}

ExposureSpan LiveTimeline::exposure_of(std::uint64_t k) const {
  const Segment *made = &now_;
  // earlier_ is in order: the last one starting at or before k made it.
  if (k < now_.first_index)
    for (const Segment &s : earlier_)
      if (s.first_index <= k) made = &s;
  // Readout is first_delay minus exposure: a frame ready at 130 with delay 130 and exposure 100
  // spans 0 to 100.
  const Micros end = made->ready(k) - (made->first_delay - made->exposure);
  return {end - made->exposure, end};
}

}  // namespace morvax_sim

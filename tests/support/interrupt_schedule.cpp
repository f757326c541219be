/*
 * Decides when each interrupt of a run is due: observe() notes the moment the awaited text shows
 * in either stream, and take_due() calls it, hands the interrupt out once its delay has passed and
 * moves to the next.
 */
#include "interrupt_schedule.h"

#include <algorithm>

namespace morvax_test::detail {

// Keeps a reference, so the list must outlive this object.
InterruptSchedule::InterruptSchedule(const std::vector<Interrupt> &interrupts)
    : interrupts_(interrupts) {}

void InterruptSchedule::observe(const std::string &out, const std::string &err,
                                Clock::time_point now) {
  if (next_ >= interrupts_.size() || seen_at_) return;
  const std::string &text = interrupts_[next_].after_output;
  if (text.empty()) {
    seen_at_ = now;
    return;
  }
  const std::string *streams[2] = {&out, &err};
  for (int s = 0; s < 2; ++s) {
    const std::size_t at = streams[s]->find(text, from_[s]);
    if (at != std::string::npos) {
      seen_at_ = now;
      from_[s] = at + text.size();
      // What the other stream already holds counts as earlier output and cannot satisfy the next
      // interrupt.
      from_[1 - s] = streams[1 - s]->size();
      return;
    }
    // A later piece may complete the text: keep its possible start.
    const std::size_t size = streams[s]->size();
    // With a 5-character text and 8 characters read, the search resumes at 4: the last 4 may be
    // its start.
    if (size >= text.size()) from_[s] = std::max(from_[s], size - text.size() + 1);
  }
}

const Interrupt *InterruptSchedule::take_due(const std::string &out, const std::string &err,
                                             Clock::time_point now) {
  observe(out, err, now);
  if (!seen_at_ || now < *seen_at_ + interrupts_[next_].after_delay) return nullptr;
  seen_at_.reset();
  return &interrupts_[next_++];
}

std::optional<InterruptSchedule::Clock::time_point> InterruptSchedule::next_due() const {
  if (!seen_at_) return std::nullopt;
  return *seen_at_ + interrupts_[next_].after_delay;
}

}  // namespace morvax_test::detail

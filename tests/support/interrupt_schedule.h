// When each of a run's interrupts is due: the platform runners feed it the
// output collected so far and send what it hands back.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "process_runner.h"

namespace morvax_test::detail {

class InterruptSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InterruptSchedule(const std::vector<Interrupt> &interrupts);

  // Looks for the awaited text in what the child has written so far.
  void observe(const std::string &out, const std::string &err, Clock::time_point now);
  // The next interrupt to send at `now`, or null; each is handed out once.
  const Interrupt *take_due(const std::string &out, const std::string &err, Clock::time_point now);
  // When the awaited interrupt falls due, if its text has appeared.
  std::optional<Clock::time_point> next_due() const;

 private:
  const std::vector<Interrupt> &interrupts_;
  std::size_t next_ = 0;
  std::optional<Clock::time_point> seen_at_;  // the awaited text's appearance
  // Where the search for the awaited text resumes in out and err: past the
  // previous interrupt's text, and past what was already searched.
  std::size_t from_[2] = {0, 0};
};

}  // namespace morvax_test::detail

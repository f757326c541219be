// Live capture's frames in camera time: which frames the camera has
// exposed and read out by a moment, and which one a reader gets.
#pragma once

#include <cstdint>
#include <optional>

#include "clock.h"

namespace morvax_sim {

// Frames are numbered 1, 2, ... within a live run. Frame first_index + k is
// ready at first_ready + k x interval; a change of exposure or traffic
// restarts the timeline at the next frame, the numbers going on.
class LiveTimeline {
 public:
  // A run starting at `now`: frame 1 ready after `first_delay` (exposure and
  // readout), the next ones `interval` apart (interval >= 1).
  void start(Micros now, Micros first_delay, Micros interval);
  // Frames already exposed keep their numbers; the next one starts now.
  void restart(Micros now, Micros first_delay, Micros interval);
  // The newest frame exposed and read out by `now` (0: none yet).
  std::uint64_t produced(Micros now) const;
  // The frame a read at `now` gets: the newest ready one it has not had
  // (a slow reader skips frames); else the next one, when `clock` lets the
  // poll jump to the moment it is due; else none.
  std::optional<std::uint64_t> take(Micros now, SimClock &clock);
  // Frames of the run, those exposed and not read included.
  std::uint64_t frames(Micros now) const;

 private:
  std::uint64_t first_index_ = 1;
  Micros first_ready_ = 0, interval_ = 1;
  std::uint64_t last_taken_ = 0;
};

}  // namespace morvax_sim

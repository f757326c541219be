// Live capture's frames in camera time: which frames the camera has
// exposed and read out by a moment, and which one a reader gets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "clock.h"

namespace morvax_sim {

// When a frame's light fell, in camera time.
struct ExposureSpan {
  Micros start = 0, end = 0;
  bool operator==(const ExposureSpan &) const = default;
};

// Frames are numbered 1, 2, ... within a live run. Frame first_index + k is
// ready at first_ready + k x interval; a change of exposure or traffic
// restarts the timeline at the next frame, the numbers going on.
class LiveTimeline {
 public:
  // A run starting at `now`: frame 1 ready after `first_delay` (exposure and
  // readout), the next ones `interval` apart (interval >= 1). Each frame is
  // exposed for `exposure` (at most first_delay), its readout after it.
  void start(Micros now, Micros first_delay, Micros interval, Micros exposure = 0);
  // Frames already exposed keep their numbers; the next one starts now.
  void restart(Micros now, Micros first_delay, Micros interval, Micros exposure = 0);
  // The newest frame exposed and read out by `now` (0: none yet).
  std::uint64_t produced(Micros now) const;
  // The frame a read at `now` gets: the newest ready one it has not had
  // (a slow reader skips frames); else the next one, when `clock` lets the
  // poll jump to the moment it is due; else none.
  std::optional<std::uint64_t> take(Micros now, SimClock &clock);
  // Frames of the run, those exposed and not read included.
  std::uint64_t frames(Micros now) const;
  // The exposure of frame `k` of the run, by the part of the timeline that
  // made it.
  ExposureSpan exposure_of(std::uint64_t k) const;

 private:
  // A stretch of the run between two changes.
  struct Segment {
    std::uint64_t first_index = 1;
    Micros first_ready = 0, interval = 1, first_delay = 0, exposure = 0;
    Micros ready(std::uint64_t k) const {
      return first_ready + static_cast<Micros>(k - first_index) * interval;
    }
  };
  Segment now_{};
  // Earlier segments whose frames a reader may still get.
  std::vector<Segment> earlier_;
  std::uint64_t last_taken_ = 0;
};

}  // namespace morvax_sim

// How long a program waits for a live frame before it says that frames
// stopped: the capture tool's default (--timeout) and the INDI driver's,
// one rule. This many seconds, plus so many exposures.
#pragma once

namespace morvax::client {

inline constexpr double live_frame_wait_s = 10.0;
inline constexpr double live_frame_wait_exposures = 3.0;

constexpr double live_frame_timeout_s(double exposure_s) {
  return live_frame_wait_s + live_frame_wait_exposures * exposure_s;
}

}  // namespace morvax::client

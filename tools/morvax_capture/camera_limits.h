// The camera's own ranges, as its control list gives them: the command
// line refuses what the camera would refuse, and whole-step controls are
// rounded here as the camera rounds them, so the header holds what it
// applied. One table, to be replaced by the shared control list.
#pragma once

#include <cstdint>

namespace morvax_capture {

struct ControlRange {
  const char *option;  // the tool's option
  double low, high;    // in the camera's unit
  bool whole_steps;    // the camera rounds to whole steps
};

inline constexpr ControlRange gain_range{"--gain", 0, 600, true};
inline constexpr ControlRange offset_range{"--offset", 0, 255, true};
inline constexpr ControlRange exposure_us_range{"--exposure", 32, 3600e6, true};
inline constexpr ControlRange traffic_range{"--traffic", 0, 100, true};
inline constexpr ControlRange target_temperature_range{"--cooler", -50, 50, false};
inline constexpr std::uint32_t max_bin = 4;  // either axis
inline constexpr double default_traffic = 30;

}  // namespace morvax_capture

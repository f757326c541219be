// The camera's ranges on the command line: each option that sets a control
// takes the control list's range and steps (contract/morvax_controls.h,
// through the client layer), so that the tool refuses what the camera would
// refuse and rounds whole-step values as the camera does, and the header
// holds what it applied.
#pragma once

#include <cstdint>

#include "morvax/client/contract.h"

namespace morvax_capture {

struct ControlOption {
  const char *option;               // the tool's option
  morvax::client::Control control;  // the control it sets
};

inline constexpr ControlOption gain_option{"--gain", morvax::client::Control::gain};
inline constexpr ControlOption offset_option{"--offset", morvax::client::Control::offset};
inline constexpr ControlOption exposure_option{"--exposure", morvax::client::Control::exposure};
inline constexpr ControlOption traffic_option{"--traffic", morvax::client::Control::traffic};
inline constexpr ControlOption cooler_option{"--cooler",
                                             morvax::client::Control::target_temperature};

// Binning is no control: the camera's factors, either axis.
inline constexpr std::uint32_t max_bin = 4;

}  // namespace morvax_capture

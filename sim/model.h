// The camera model: sensor profile, controls, geometry and timing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "morvax_controls.h"
#include "scenario.h"
#include "timing_model.h"

namespace morvax_sim {

struct SensorProfile {
  SensorKind kind;
  std::uint32_t image_width, image_height;  // effective pixels
  double chip_width_mm, chip_height_mm, pixel_width_um, pixel_height_um;
  std::uint32_t bits_per_pixel;    // ADC depth
  std::uint32_t overscan_columns;  // optically black columns left of the image
  std::vector<std::string> read_modes;
};

// The profile of `kind` with the scenario's overrides applied. A pixel
// count changed without its chip size rescales the chip size.
SensorProfile make_profile(const Scenario &scenario);

// Largest bin factor on either axis.
inline constexpr std::uint32_t max_bin = 4;
// Number of trigger interfaces and their names.
const std::vector<std::string> &trigger_interface_names();

// The number of controls in the contract's list.
#define MORVAX_SIM_COUNT_CONTROL_(...) +1
inline constexpr std::size_t control_count = 0 MORVAX_CONTROL_TABLE(MORVAX_SIM_COUNT_CONTROL_);
#undef MORVAX_SIM_COUNT_CONTROL_

// What the camera is set to (the state a frame is computed from). The
// controls' values start as the control table says (initial_settings).
struct CameraSettings {
  std::uint32_t read_mode = 0;
  std::uint32_t stream_mode = MORVAX_STREAM_SINGLE_FRAME;
  bool debayer = false;
  std::uint32_t bin_x = 1, bin_y = 1;
  std::uint32_t roi_x = 0, roi_y = 0, roi_width = 0, roi_height = 0;  // binned pixels
  double brightness = 0, contrast = 0, wb_r = 0, wb_b = 0, wb_g = 0, gamma = 0;
  double gain = 0, offset = 0, exposure_us = 0, traffic = 0;
  std::uint32_t bits = 0;
  // The controls the camera only stores, kept nowhere above: a control
  // added to the contract's list is one of them until the model uses it.
  std::array<double, control_count> stored{};
};

// A control of SetMORVAXParam / GetMORVAXParam: the contract's list of them
// (contract/morvax_controls.h) is the one source of their ranges and
// initial values; the simulator adds where it keeps each.
struct ControlSpec {
  std::uint32_t id;
  // What scenarios and the journal call it: the contract's key in CamelCase
  // ("gain" Gain, "wb_red" WbRed).
  std::string scenario_name;
  const char *name;
  double min, max, initial;
  bool integer;  // values are rounded to whole steps
  bool read_only;
  bool color_only;
  // The setting it stores, if a double one (bits is the one whole-number
  // setting; the cooler keeps its controls itself).
  double CameraSettings::*setting;
  // Its place in CameraSettings::stored when it has no setting and the
  // camera keeps it no other way (bits and the cooler's are kept apart).
  std::optional<std::size_t> stored_at;
};
const ControlSpec *control_spec(std::uint32_t id);
const std::vector<ControlSpec> &control_specs();
// The control a scenario names, or null.
const ControlSpec *control_named(std::string_view scenario_name);

// The settings of a camera just opened: the controls at their initial
// values, the whole chip selected.
CameraSettings initial_settings(const SensorProfile &profile);

// Binned chip size.
std::uint32_t binned_width(const SensorProfile &p, const CameraSettings &s);
std::uint32_t binned_height(const SensorProfile &p, const CameraSettings &s);
// Selects the whole binned chip.
void select_whole_chip(const SensorProfile &p, CameraSettings &s);

std::uint32_t channels_of(const SensorProfile &p, const CameraSettings &s);
// Bytes of one frame at the current settings (64 bits: it may exceed 32).
std::uint64_t frame_bytes(const SensorProfile &p, const CameraSettings &s);
// width x height x channels x bytes per sample, saturated at 2^64 - 1.
std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                          std::uint32_t bytes_per_sample);

// The frame shape and settings the timing formula (timing_model.h) takes.
timing::FrameSetup frame_setup(const SensorProfile &p, const CameraSettings &s);
// Sensor row readout plus transfer at the traffic setting, in camera time.
Micros readout_time(const SensorProfile &p, const CameraSettings &s);
Micros exposure_time(const CameraSettings &s);
// Live frames follow each other at this interval (exposure overlaps readout).
Micros live_interval(const SensorProfile &p, const CameraSettings &s);

// Thermoelectric cooler: the sensor temperature moves toward the target
// (or toward what a manual PWM level holds) at a fixed rate.
class Cooler {
 public:
  static constexpr double ambient_c = 25.0;
  static constexpr double max_delta_c = 40.0;  // below ambient at 100 % PWM
  static constexpr double rate_c_per_s = 0.5;

  explicit Cooler(Micros now) : last_(now) {}
  void set_target(double celsius, Micros now);
  void set_pwm(double percent, Micros now);
  double temperature(Micros now);
  double pwm(Micros now);
  double target() const { return target_; }

 private:
  enum class Mode { off, regulate, manual };
  void advance(Micros now);
  double goal() const;
  Mode mode_ = Mode::off;
  double temperature_ = ambient_c;
  double target_ = 0.0;
  double manual_pwm_ = 0.0;
  Micros last_;
};

}  // namespace morvax_sim

/*
 * Models the camera's fixed and changing properties: the sensor profile, the table of controls,
 * the settings and the cooler. A scenario picks one of two built-in sensors and overrides parts of
 * it. The control table links each control to the place its value is kept, and initial_settings
 * fills those places from it before selecting the whole chip. Sizes and times are then derived
 * from profile and settings on demand, while the cooler's temperature is brought up to date
 * whenever it is read or changed.
 */
#include "model.h"

#include "morvax_controls.h"

#include <algorithm>
#include <cmath>

namespace morvax_sim {

SensorProfile make_profile(const Scenario &scenario) {
  SensorProfile p;
  if (scenario.sensor == SensorKind::mono) {
    // A 6.3-megapixel, 16-bit monochrome sensor.
    p = {SensorKind::mono, 3072, 2048, 13.824, 9.216, 4.5, 4.5, 16, 32, {}};
  } else {
    // A 4K colour sensor, RGGB Bayer mosaic, 12-bit ADC.
    p = {SensorKind::color, 3840, 2160, 11.136, 6.264, 2.9, 2.9, 12, 32, {}};
  }
  p.read_modes = scenario.read_modes.value_or(std::vector<std::string>{"Standard", "Fast readout"});
  const ChipOverride &c = scenario.chip;
  if (c.pixel_width_um) p.pixel_width_um = *c.pixel_width_um;
  if (c.pixel_height_um) p.pixel_height_um = *c.pixel_height_um;
  if (c.image_width) p.image_width = *c.image_width;
  if (c.image_height) p.image_height = *c.image_height;
  // A changed pixel count or pitch changes the physical size with it, as in 3072 x 4.5 / 1000 =
  // 13.824 mm. This needs the overrides above already applied, and a size given outright replaces
  // it below.
  if (c.image_width || c.pixel_width_um)
    p.chip_width_mm = p.image_width * p.pixel_width_um / 1000.0;
  if (c.image_height || c.pixel_height_um)
    p.chip_height_mm = p.image_height * p.pixel_height_um / 1000.0;
  if (c.chip_width_mm) p.chip_width_mm = *c.chip_width_mm;
  if (c.chip_height_mm) p.chip_height_mm = *c.chip_height_mm;
  if (c.bits_per_pixel) p.bits_per_pixel = *c.bits_per_pixel;
  return p;
}

const std::vector<std::string> &trigger_interface_names() {
  // Never destroyed, as the tables below.
  static const auto *const names =
      new std::vector<std::string>{"Software", "External rising edge", "External falling edge"};
  return *names;
}

namespace {

// Where the camera keeps a control that is a plain stored value; null for
// those it keeps otherwise (bits, the cooler's) or not at all.
double CameraSettings::*setting_of(std::uint32_t id) {
  using S = CameraSettings;
  // The result is a pointer to member, so one table entry serves every CameraSettings object.
  switch (id) {
    case MORVAX_CONTROL_BRIGHTNESS:
      return &S::brightness;
    case MORVAX_CONTROL_CONTRAST:
      return &S::contrast;
    case MORVAX_CONTROL_WBR:
      return &S::wb_r;
    case MORVAX_CONTROL_WBB:
      return &S::wb_b;
    case MORVAX_CONTROL_WBG:
      return &S::wb_g;
    case MORVAX_CONTROL_GAMMA:
      return &S::gamma;
    case MORVAX_CONTROL_GAIN:
      return &S::gain;
    case MORVAX_CONTROL_OFFSET:
      return &S::offset;
    case MORVAX_CONTROL_EXPOSURE:
      return &S::exposure_us;
    case MORVAX_CONTROL_TRAFFIC:
      return &S::traffic;
  }
  return nullptr;
}

// "cooler_pwm" as CoolerPwm.
std::string camel_case(std::string_view key) {
  std::string name;
  // Underscores are dropped and the letter after each is raised; characters other than a to z pass
  // unchanged.
  bool word_start = true;
  for (const char c : key) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return name;
}

// The controls the simulator's parameter calls keep in their own way.
bool kept_apart(std::uint32_t id) {
  return id == MORVAX_CONTROL_BITS || id == MORVAX_CONTROL_CURTEMP ||
         id == MORVAX_CONTROL_COOLER_PWM || id == MORVAX_CONTROL_TARGET_TEMPERATURE;
}

constexpr bool whole = true, any = false;
constexpr bool read_only = true, read_write = false;
constexpr bool colour = true;

}  // namespace

// The contract's list of controls (contract/morvax_controls.h), with where
// the camera keeps each.
const std::vector<ControlSpec> &control_specs() {
// Makes one ControlSpec of each table row. Comparing with colour, which is true, turns the sensors
// column into a flag. The braces at the end leave stored_at empty until the loop below.
#define MORVAX_SIM_CONTROL(key, id, name, min, max, initial, unit, steps, access, sensors) \
  ControlSpec{id,     camel_case(#key),  name,           min, max, initial, steps,         \
              access, sensors == colour, setting_of(id), {}},
  // Never destroyed: a thread still calling in while its program exits (a
  // driver's live loop, a Python thread) finds the table whole.
  static const auto *const specs = [] {
    auto *all = new std::vector<ControlSpec>{MORVAX_CONTROL_TABLE(MORVAX_SIM_CONTROL)};
    // A control with neither a member of its own nor special handling gets its table index as its
    // slot in CameraSettings::stored. The index is final, as the table does not change afterwards.
    for (std::size_t i = 0; i < all->size(); ++i)
      if ((*all)[i].setting == nullptr && !kept_apart((*all)[i].id)) (*all)[i].stored_at = i;
    return all;
  }();
#undef MORVAX_SIM_CONTROL
  return *specs;
}

// The sensor reads the ambient temperature until the cooler moves it.
#define MORVAX_SIM_AMBIENT(key, id, name, min, max, initial, ...) \
  (id != MORVAX_CONTROL_CURTEMP || initial == Cooler::ambient_c) &&
// Each row expands to a condition followed by &&, and the last true closes the chain. Rows with
// another id pass at once, so only the sensor temperature's initial value is compared.
static_assert(MORVAX_CONTROL_TABLE(MORVAX_SIM_AMBIENT) true);
#undef MORVAX_SIM_AMBIENT

// Returns null for an unknown id. The pointer stays valid until the program ends, because the
// table is never destroyed.
const ControlSpec *control_spec(std::uint32_t id) {
  for (const ControlSpec &spec : control_specs())
    if (spec.id == id) return &spec;
  return nullptr;
}

const ControlSpec *control_named(std::string_view scenario_name) {
  for (const ControlSpec &spec : control_specs())
    if (spec.scenario_name == scenario_name) return &spec;
  return nullptr;
}

CameraSettings initial_settings(const SensorProfile &profile) {
  CameraSettings s;
  for (const ControlSpec &spec : control_specs()) {
    // The table decides where each initial value goes: a member, a slot in stored, or bits, which
    // needs a conversion to an integer.
    if (spec.setting != nullptr) s.*spec.setting = spec.initial;
    if (spec.stored_at) s.stored[*spec.stored_at] = spec.initial;
    if (spec.id == MORVAX_CONTROL_BITS) s.bits = static_cast<std::uint32_t>(spec.initial);
  }
  // Comes after the loop and relies on the binning that CameraSettings starts with.
  select_whole_chip(profile, s);
  return s;
}

// Integer division drops the columns that do not fill a bin: 2048 / 3 gives 682 and leaves 2 over.
// The binning must not be zero.
std::uint32_t binned_width(const SensorProfile &p, const CameraSettings &s) {
  return p.image_width / s.bin_x;
}
std::uint32_t binned_height(const SensorProfile &p, const CameraSettings &s) {
  return p.image_height / s.bin_y;
}

// The region is in binned pixels, so after a change of binning it has to be selected again.
void select_whole_chip(const SensorProfile &p, CameraSettings &s) {
  s.roi_x = 0;
  s.roi_y = 0;
  s.roi_width = binned_width(p, s);
  s.roi_height = binned_height(p, s);
}

// Only a colour sensor with debayering on gives three channels; a raw mosaic has one, as mono has.
std::uint32_t channels_of(const SensorProfile &p, const CameraSettings &s) {
  return p.kind == SensorKind::color && s.debayer ? 3u : 1u;
}

std::uint64_t frame_bytes(const SensorProfile &p, const CameraSettings &s) {
  // Any depth other than 8 bits takes two bytes a sample, 12-bit data included.
  return frame_bytes(s.roi_width, s.roi_height, channels_of(p, s), s.bits == 8 ? 1 : 2);
}

std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                          std::uint32_t bytes_per_sample) {
  return timing::frame_bytes(width, height, channels, bytes_per_sample);
}

timing::FrameSetup frame_setup(const SensorProfile &p, const CameraSettings &s) {
  return {s.roi_width, s.roi_height,  s.bin_y,     channels_of(p, s),
          s.bits,      s.exposure_us, s.read_mode, s.traffic};
}

Micros exposure_time(const CameraSettings &s) {
  return static_cast<Micros>(s.exposure_us);
}

Micros readout_time(const SensorProfile &p, const CameraSettings &s) {
  return timing::readout_us(frame_setup(p, s));
}

Micros live_interval(const SensorProfile &p, const CameraSettings &s) {
  return timing::live_interval_us(frame_setup(p, s));
}

// ---- cooler -----------------------------------------------------------------

double Cooler::goal() const {
  // The coldest temperature the cooler can reach; a target below it is held at this limit.
  const double floor = ambient_c - max_delta_c;
  switch (mode_) {
    case Mode::regulate:
      return std::clamp(target_, floor, ambient_c);
    case Mode::manual:
      // Linear in the power: 0 percent stays at ambient, 50 goes half of max_delta_c below it, 100
      // all the way.
      return ambient_c - max_delta_c * manual_pwm_ / 100.0;
    case Mode::off:
      break;
  }
  return ambient_c;
}

void Cooler::advance(Micros now) {
  // A time at or before the last update changes nothing, so last_ never moves back.
  if (now <= last_) return;
  // Times are in microseconds: 500000 of them move the temperature by half of rate_c_per_s.
  const double step = rate_c_per_s * static_cast<double>(now - last_) / 1e6;
  last_ = now;
  const double g = goal();
  // Moves in a straight line towards the goal; max and min stop it there, so a long gap between
  // calls does not overshoot.
  if (temperature_ > g)
    temperature_ = std::max(g, temperature_ - step);
  else
    temperature_ = std::min(g, temperature_ + step);
}

void Cooler::set_target(double celsius, Micros now) {
  // The time up to now has to be counted under the old mode and goal. Without this, the next
  // update would apply the new goal to time already past.
  advance(now);
  target_ = celsius;
  mode_ = Mode::regulate;
}

void Cooler::set_pwm(double percent, Micros now) {
  // Settles the elapsed time first, as set_target does.
  advance(now);
  manual_pwm_ = percent;
  mode_ = Mode::manual;
}

double Cooler::temperature(Micros now) {
  advance(now);
  return temperature_;
}

double Cooler::pwm(Micros now) {
  // The power while regulating depends on the temperature, so that is brought up to now first.
  advance(now);
  if (mode_ == Mode::manual) return manual_pwm_;
  if (mode_ == Mode::off) return 0.0;
  const double g = goal();
  // The small tolerance keeps rounding from showing as full or zero power once the goal is
  // reached.
  if (temperature_ > g + 1e-9) return 100.0;  // pulling down at full power
  if (temperature_ < g - 1e-9) return 0.0;    // warming up toward the target
  // Holding: the power that keeps the sensor this far below ambient.
  return std::clamp((ambient_c - temperature_) / max_delta_c * 100.0, 0.0, 100.0);
}

}  // namespace morvax_sim

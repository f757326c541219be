// The driver's properties: their definitions, the handlers of what
// clients send, the cooler and the saved configuration. The camera, the
// exposure and the live stream's lifecycle are in morvax_ccd.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fitsio.h>

#include "morvax_ccd.h"

#include "morvax/imaging/utc_time.h"
#include "morvax/imaging/mosaic.h"

namespace {

namespace client = morvax::client;

constexpr const char *kBayerPatterns[] = {"NONE", "RGGB", "GRBG", "GBRG", "BGGR"};
constexpr INDI_PIXEL_FORMAT kBayerFormats[] = {INDI_MONO, INDI_BAYER_RGGB, INDI_BAYER_GRBG,
                                               INDI_BAYER_GBRG, INDI_BAYER_BGGR};
// The cooler holds at most this far below ambient, at full power.
constexpr double kCoolerMaxDeltaC = 40;

}  // namespace

bool MorvaxCCD::initProperties() {
  INDI::CCD::initProperties();

  CameraIndexNP[0].fill("INDEX", "Index", "%.f", 0, 255, 1, 0);
  CameraIndexNP.fill(getDeviceName(), "CAMERA_INDEX", "Camera", MAIN_CONTROL_TAB, IP_RW, 60,
                     IPS_IDLE);
  CameraIdTP[0].fill("ID", "Identifier", "");
  CameraIdTP.fill(getDeviceName(), "CAMERA_ID", "Camera", MAIN_CONTROL_TAB, IP_RW, 60, IPS_IDLE);
  for (size_t i = 0; i < std::size(kBayerPatterns); ++i)
    BayerPatternSP[i].fill(kBayerPatterns[i], kBayerPatterns[i], i == 0 ? ISS_ON : ISS_OFF);
  BayerPatternSP.fill(getDeviceName(), "CCD_BAYER_PATTERN", "Bayer pattern", IMAGE_SETTINGS_TAB,
                      IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
  CoolerPowerNP[0].fill("CCD_COOLER_VALUE", "Power (%)", "%.f", 0, 100, 1, 0);
  CoolerPowerNP.fill(getDeviceName(), "CCD_COOLER_POWER", "Cooler power", MAIN_CONTROL_TAB, IP_RW,
                     60, IPS_IDLE);
  CoolerSP[0].fill("COOLER_ON", "On", ISS_OFF);
  CoolerSP[1].fill("COOLER_OFF", "Off", ISS_ON);
  CoolerSP.fill(getDeviceName(), "CCD_COOLER", "Cooler", MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 60,
                IPS_IDLE);
  StreamStatsNP[0].fill("FRAMES_SENT", "Frames sent", "%.f", 0, 1e15, 1, 0);
  StreamStatsNP[1].fill("FRAMES_DROPPED", "Dropped (preview cap)", "%.f", 0, 1e15, 1, 0);
  StreamStatsNP.fill(getDeviceName(), "STREAM_FRAMES", "Stream frames", "Streaming", IP_RO, 60,
                     IPS_IDLE);
  ReconnectNP[0].fill("TIMEOUT", "Wait for a camera gone (s)", "%.1f", 0, 86400, 1,
                      client::reconnect_timeout_s);
  ReconnectNP[1].fill("READ_MARGIN", "Read margin (s)", "%.1f", 0.001, 86400, 1,
                      client::read_bound_margin_s);
  ReconnectNP.fill(getDeviceName(), "CCD_RECONNECT", "Reconnect", OPTIONS_TAB, IP_RW, 60, IPS_IDLE);
  for (auto &group : control_groups_) {
    for (size_t i = 0; i < group.controls.size(); ++i) {
      const Control &c = group.controls[i];
      const client::ControlFacts &facts = c.facts();
      group.property[i].fill(c.element.c_str(), c.label.c_str(), c.step < 1 ? "%.2f" : "%.f",
                             facts.min, facts.max, c.step, facts.initial);
    }
    group.property.fill(getDeviceName(), group.name, group.label, MAIN_CONTROL_TAB, IP_RW, 60,
                        IPS_IDLE);
  }

  addCaptureFormat({"FORMAT_16BIT", "16 bits", 16, true});
  addCaptureFormat({"FORMAT_8BIT", "8 bits", 8, false});

  SetCCDCapability(CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME | CCD_HAS_COOLER |
                   CCD_HAS_STREAMING);
  PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0.000032, 3600, 1, false);
  PrimaryCCD.setMinMaxStep("CCD_BINNING", "HOR_BIN", 1, morvax_indi::kMaxBin, 1, false);
  PrimaryCCD.setMinMaxStep("CCD_BINNING", "VER_BIN", 1, morvax_indi::kMaxBin, 1, false);
  addAuxControls();
  return true;
}

void MorvaxCCD::ISGetProperties(const char *dev) {
  INDI::CCD::ISGetProperties(dev);
  // The camera is chosen before connecting, which is when INDI loads the
  // rest of the configuration. The saved choice is read before the
  // properties are defined, so that every client's first view shows it.
  if (!camera_choice_loaded_) {
    camera_choice_loaded_ = true;
    double index = 0;
    if (IUGetConfigNumber(getDeviceName(), CameraIndexNP.getName(), "INDEX", &index) == 0 &&
        index >= CameraIndexNP[0].getMin() && index <= CameraIndexNP[0].getMax()) {
      CameraIndexNP[0].setValue(index);
      CameraIndexNP.setState(IPS_OK);
    }
    // strncpy inside: the last byte stays the end of the text.
    char id[MAXINDILABEL] = {};
    if (IUGetConfigText(getDeviceName(), CameraIdTP.getName(), "ID", id, sizeof id - 1) == 0) {
      CameraIdTP[0].setText(id);
      CameraIdTP.setState(IPS_OK);
    }
  }
  defineProperty(CameraIndexNP);
  defineProperty(CameraIdTP);
  defineProperty(BayerPatternSP);
}

bool MorvaxCCD::updateProperties() {
  apply_bayer_pattern();  // capability first: the base defines CCD_CFA by it
  INDI::CCD::updateProperties();
  if (isConnected()) {
    for (auto &group : control_groups_)
      if (!group.colour_only || colour_sensor_) defineProperty(group.property);
    defineProperty(CoolerPowerNP);
    defineProperty(CoolerSP);
    defineProperty(StreamStatsNP);
    defineProperty(ReconnectNP);
    if (!read_mode_switches_.empty()) defineProperty(&ReadModeSP);
    // Defined above: now the chip, the frame and the stream take their values.
    properties_defined_ = true;
    SetCCDParams(static_cast<int>(chip_width_), static_cast<int>(chip_height_),
                 static_cast<int>(bits_), static_cast<float>(pixel_width_),
                 static_cast<float>(pixel_height_));
    PrimaryCCD.setBin(static_cast<uint8_t>(bin_x_), static_cast<uint8_t>(bin_y_));
    show_frame();
    size_frame_buffer(image_bytes(), image_bytes());
    update_stream_format();
    SetTimer(getCurrentPollingPeriod());
  } else {
    properties_defined_ = false;
    for (auto &group : control_groups_) deleteProperty(group.property.getName());
    deleteProperty(CoolerPowerNP.getName());
    deleteProperty(CoolerSP.getName());
    deleteProperty(StreamStatsNP.getName());
    deleteProperty(ReconnectNP.getName());
    if (!read_mode_switches_.empty()) deleteProperty(ReadModeSP.name);
  }
  return true;
}

void MorvaxCCD::define_read_modes() {
  uint32_t count = 0;
  if (!report(session_.read_mode_count(count))) count = 0;
  count = std::min<uint32_t>(count, 16);  // a switch per mode; the SDK's count is outside input
  read_mode_switches_.assign(count, ISwitch{});
  for (uint32_t i = 0; i < count; ++i) {
    client::SdkText name;
    std::string label = "Mode " + std::to_string(i);
    if (report(session_.read_mode_name(i, name))) {
      const std::string text = morvax_indi::xml_safe(name.view());
      if (!text.empty()) label = text;
    }
    const std::string element = "MODE_" + std::to_string(i);
    IUFillSwitch(&read_mode_switches_[i], element.c_str(), label.c_str(),
                 i == read_mode_ ? ISS_ON : ISS_OFF);
  }
  if (read_mode_ >= count) read_mode_ = 0;
  if (count > 0) read_mode_switches_[read_mode_].s = ISS_ON;
  IUFillSwitchVector(&ReadModeSP, read_mode_switches_.data(), static_cast<int>(count),
                     getDeviceName(), "READ_MODE", "Read mode", MAIN_CONTROL_TAB, IP_RW,
                     ISR_1OFMANY, 60, IPS_IDLE);
}

INDI_PIXEL_FORMAT MorvaxCCD::stored_pixel_format() {
  // The mosaic as the frames store it (CCD_CFA), for the stream and the SER.
  if (!HasBayer()) return INDI_MONO;
  const auto *found = std::find(std::begin(kBayerPatterns), std::end(kBayerPatterns),
                                std::string_view(BayerT[2].text));
  return found == std::end(kBayerPatterns) ? INDI_MONO
                                           : kBayerFormats[found - std::begin(kBayerPatterns)];
}

void MorvaxCCD::show_frame() {
  // INDI's own handler shows the frame asked for; this is the one used.
  PrimaryCCD.setFrame(frame_.x, frame_.y, frame_.width, frame_.height);
}

void MorvaxCCD::apply_bayer_pattern() {
  const int pattern = std::max(0, BayerPatternSP.findOnSwitchIndex());
  uint32_t capability = GetCCDCapability() & ~CCD_HAS_BAYER;
  if (pattern > 0) capability |= CCD_HAS_BAYER;
  SetCCDCapability(capability);
  IUSaveText(&BayerT[0], "0");
  IUSaveText(&BayerT[1], "0");
  update_stored_pattern();
}

void MorvaxCCD::update_stored_pattern() {
  // The chosen pattern is the chip's, at its origin; a raw frame (and the
  // stream) holds it as it starts at the region's origin, in the frame's
  // own (binned) pixels, by the imaging library's rule. Offsets stay 0: not
  // every reader applies them.
  const int pattern = std::max(0, BayerPatternSP.findOnSwitchIndex());
  const std::string mosaic =
      pattern > 0 ? morvax::imaging::frame_mosaic({kBayerPatterns[pattern], 1, bin_x_, bin_y_,
                                                   binned_region_.x, binned_region_.y})
                  : "";
  const std::string stored = mosaic.empty() ? kBayerPatterns[0] : mosaic;
  // The same region set again (the camera's reinitialisation, on the
  // worker) leaves the text as it is.
  if (BayerT[2].text == nullptr || stored != BayerT[2].text) IUSaveText(&BayerT[2], stored.c_str());
}

bool MorvaxCCD::ISNewNumber(const char *dev, const char *name, double values[], char *names[],
                            int n) {
  const NumberUpdate update{dev, name, values, names, n};
  if (dev == nullptr || strcmp(dev, getDeviceName()) != 0) return base_number(update);
  if (CameraIndexNP.isNameMatch(name)) return new_camera_index(update);
  if (strcmp(name, "STREAMING_EXPOSURE") == 0) return new_streaming_exposure(update);
  if (strcmp(name, "LIMITS") == 0) return new_limits(update);
  if (strcmp(name, "CCD_FRAME") == 0 || strcmp(name, "CCD_BINNING") == 0) return new_frame(update);
  for (auto &group : control_groups_)
    if (group.property.isNameMatch(name)) return new_controls(group, update);
  if (CoolerPowerNP.isNameMatch(name)) return new_cooler_power(update);
  if (ReconnectNP.isNameMatch(name)) return new_reconnect(update);
  return base_number(update);
}

bool MorvaxCCD::base_number(const NumberUpdate &u) {
  return INDI::CCD::ISNewNumber(u.dev, u.name, u.values, u.names, u.n);
}

bool MorvaxCCD::new_camera_index(const NumberUpdate &u) {
  if (isConnected()) {
    // The configuration loaded after connecting chose this camera already.
    if (!isConfigLoading()) {
      LOG_WARN("Disconnect to choose another camera");
      CameraIndexNP.setState(IPS_ALERT);
    }
  } else {
    CameraIndexNP.update(u.values, u.names, u.n);
    CameraIndexNP.setState(IPS_OK);
    // A camera chosen by its place: no identifier overrides it.
    if (!isConfigLoading() && CameraIdTP[0].getText() != nullptr && *CameraIdTP[0].getText()) {
      CameraIdTP[0].setText("");
      CameraIdTP.setState(IPS_IDLE);
      CameraIdTP.apply();
    }
  }
  CameraIndexNP.apply();
  return true;
}

bool MorvaxCCD::new_reconnect(const NumberUpdate &u) {
  // Out of range: refused whole, the values stay as they were.
  if (!ReconnectNP.update(u.values, u.names, u.n)) {
    ReconnectNP.setState(IPS_ALERT);
    ReconnectNP.apply();
    return false;
  }
  reconnect_timeout_s_ = ReconnectNP[0].getValue();
  read_margin_s_ = ReconnectNP[1].getValue();
  ReconnectNP.setState(IPS_OK);
  ReconnectNP.apply();
  return true;
}

bool MorvaxCCD::ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) {
  if (dev == nullptr || strcmp(dev, getDeviceName()) != 0 || !CameraIdTP.isNameMatch(name))
    return INDI::CCD::ISNewText(dev, name, texts, names, n);
  if (isConnected()) {
    if (!isConfigLoading()) {
      LOG_WARN("Disconnect to choose another camera");
      CameraIdTP.setState(IPS_ALERT);
    }
  } else {
    CameraIdTP.update(texts, names, n);
    CameraIdTP.setState(IPS_OK);
  }
  CameraIdTP.apply();
  return true;
}

bool MorvaxCCD::new_streaming_exposure(const NumberUpdate &u) {
  // The stream manager takes any number; the camera gets a finite one.
  for (int k = 0; k < u.n; ++k) {
    if (std::isfinite(u.values[k])) continue;
    LOGF_ERROR("%s %g is not a number of seconds: not set", u.names[k], u.values[k]);
    auto property = getNumber(u.name);
    property.setState(IPS_ALERT);
    property.apply();
    return true;
  }
  const bool ok = base_number(u);
  // While live capture runs, from the camera's next frame on.
  const double exposure = Streamer->getTargetExposure();
  if (!live_active() || !(exposure >= 0.000032 && exposure <= 3600)) return ok;
  const auto microseconds = static_cast<uint32_t>(std::round(exposure * 1e6));
  bool applied;
  {
    auto camera_lock = camera_.lock();
    applied = live_running_ && set_control(client::Control::exposure, microseconds);
  }
  if (applied) {
    std::lock_guard job_lock(job_mutex_);
    live_.set_exposure_us(microseconds);
  }
  auto property = getNumber(u.name);
  property.setState(applied ? IPS_OK : IPS_ALERT);
  property.apply();
  return ok;
}

bool MorvaxCCD::new_limits(const NumberUpdate &u) {
  const bool ok = base_number(u);
  const double interval = preview_interval_seconds();
  std::lock_guard job_lock(job_mutex_);
  live_.set_preview_interval(interval);
  return ok;
}

bool MorvaxCCD::new_frame(const NumberUpdate &u) {
  const bool ok = base_number(u);
  if (isConnected()) show_frame();
  return ok;
}

bool MorvaxCCD::new_controls(ControlGroup &group, const NumberUpdate &u) {
  bool ok = true;
  auto camera_lock = camera_.lock();
  for (int k = 0; k < u.n; ++k) {
    for (size_t i = 0; i < group.controls.size(); ++i) {
      const Control &control = group.controls[i];
      if (control.element != u.names[k]) continue;
      // Clients send any number: only the control's range goes on, as
      // the camera applies it (whole steps rounded).
      const client::ControlValue checked =
          client::check_control_value(control.control, u.values[k]);
      if (!checked.ok()) {
        LOGF_ERROR("%s %g is outside %g to %g: not set", control.label.c_str(), u.values[k],
                   control.facts().min, control.facts().max);
        ok = false;
      } else if (!isConnected() || apply_control(control, checked.value)) {
        group.property[i].setValue(checked.value);  // applied when the camera connects
      } else {
        // Shown as the camera holds it, when that is known.
        if (const auto held = session_.held(control.control)) group.property[i].setValue(*held);
        ok = false;
      }
    }
  }
  group.property.setState(ok ? IPS_OK : IPS_ALERT);
  group.property.apply();
  return true;
}

bool MorvaxCCD::new_cooler_power(const NumberUpdate &u) {
  const double value = u.values[0];
  auto camera_lock = camera_.lock();
  const client::ControlFacts &pwm = client::control_facts(client::Control::cooler_pwm);
  if (!(value >= pwm.min && value <= pwm.max)) {
    LOGF_ERROR("Cooler power %g is outside %g to %g: not set", value, pwm.min, pwm.max);
    CoolerPowerNP.setState(IPS_ALERT);
  } else if (isConnected() && set_control(client::Control::cooler_pwm, value)) {
    manual_pwm_ = value;
    regulating_ = false;
    CoolerPowerNP[0].setValue(value);
    CoolerPowerNP.setState(IPS_OK);
    CoolerSP.reset();
    CoolerSP[value > 0 ? 0 : 1].setState(ISS_ON);
    CoolerSP.setState(IPS_OK);
    CoolerSP.apply();
    // Manual power: the temperature no longer goes to a target.
    TemperatureNP.s = IPS_IDLE;
    IDSetNumber(&TemperatureNP, nullptr);
  } else {
    CoolerPowerNP.setState(IPS_ALERT);
  }
  CoolerPowerNP.apply();
  return true;
}

bool MorvaxCCD::ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[],
                            int n) {
  const SwitchUpdate update{dev, name, states, names, n};
  if (dev == nullptr || strcmp(dev, getDeviceName()) != 0) return base_switch(update);
  if (BayerPatternSP.isNameMatch(name)) return new_bayer_pattern(update);
  if (CoolerSP.isNameMatch(name)) return new_cooler_switch(update);
  if (strcmp(name, "RECORD_STREAM") == 0) return new_record_switch(update);
  if (strcmp(name, "CCD_VIDEO_STREAM") == 0) return new_video_stream(update);
  if (isConnected() && strcmp(name, ReadModeSP.name) == 0) return new_read_mode(update);
  return base_switch(update);
}

bool MorvaxCCD::base_switch(const SwitchUpdate &u) {
  return INDI::CCD::ISNewSwitch(u.dev, u.name, u.states, u.names, u.n);
}

bool MorvaxCCD::new_bayer_pattern(const SwitchUpdate &u) {
  bayer_chosen_ = true;
  BayerPatternSP.update(u.states, u.names, u.n);
  BayerPatternSP.setState(IPS_OK);
  BayerPatternSP.apply();
  const bool had_bayer = HasBayer();
  apply_bayer_pattern();
  if (isConnected()) {
    if (HasBayer() && !had_bayer) defineProperty(&BayerTP);
    if (!HasBayer() && had_bayer) deleteProperty(BayerTP.name);
    if (HasBayer()) IDSetText(&BayerTP, nullptr);
    update_stream_format();
  }
  return true;
}

bool MorvaxCCD::new_cooler_switch(const SwitchUpdate &u) {
  CoolerSP.update(u.states, u.names, u.n);
  const bool on = CoolerSP.findOnSwitchIndex() == 0;
  const bool ok = isConnected() && set_cooler(on);
  if (!ok) {
    CoolerSP.reset();
    CoolerSP[regulating_ || manual_pwm_ > 0 ? 0 : 1].setState(ISS_ON);
  }
  CoolerSP.setState(ok ? IPS_OK : IPS_ALERT);
  CoolerSP.apply();
  return true;
}

bool MorvaxCCD::new_record_switch(const SwitchUpdate &u) {
  // The driver records itself (start_recording()): INDI's stream manager
  // only streams.
  const char *on = nullptr;
  for (int k = 0; k < u.n; ++k)
    if (u.states[k] == ISS_ON) on = u.names[k];
  if (on == nullptr || strcmp(on, "RECORD_OFF") == 0) {
    if (!recording()) {
      show_recording_off(IPS_IDLE);
    } else if (Streamer->isStreaming()) {
      stop_recording(false, IPS_IDLE);  // the stream goes on
    } else {
      end_stream(false);  // the recording alone ran the camera
    }
  } else if (recording()) {
    LOG_WARN("A recording runs: turn it off before the next");
    getSwitch(u.name).apply();
  } else if (!isConnected()) {
    LOG_ERROR("Connect before recording");
    show_recording_off(IPS_ALERT);
  } else {
    start_recording(on);
  }
  return true;
}

bool MorvaxCCD::new_video_stream(const SwitchUpdate &u) {
  bool turning_on = false;
  for (int k = 0; k < u.n; ++k)
    if (u.states[k] == ISS_ON && strcmp(u.names[k], "STREAM_OFF") != 0) turning_on = true;
  const bool ok = base_switch(u);
  if (turning_on && !Streamer->isStreaming()) {
    // A start that failed shows as such, not as a stream running.
    auto property = getSwitch(u.name);
    property.reset();
    property[1].setState(ISS_ON);
    property.setState(IPS_ALERT);
    property.apply();
  }
  return ok;
}

bool MorvaxCCD::new_read_mode(const SwitchUpdate &u) {
  const int previous = IUFindOnSwitchIndex(&ReadModeSP);
  if (InExposure || (Streamer && live_active())) {
    LOG_WARN("The read mode changes when no exposure or stream runs");
    ReadModeSP.s = IPS_ALERT;
  } else if (IUUpdateSwitch(&ReadModeSP, u.states, u.names, u.n) == 0) {
    read_mode_ = static_cast<uint32_t>(std::max(0, IUFindOnSwitchIndex(&ReadModeSP)));
    auto camera_lock = camera_.lock();
    const bool ok = configure_camera(0) && resize_buffers();
    ReadModeSP.s = ok ? IPS_OK : IPS_ALERT;
    if (!ok && previous >= 0) {
      IUResetSwitch(&ReadModeSP);
      read_mode_switches_[previous].s = ISS_ON;
      read_mode_ = static_cast<uint32_t>(previous);
    }
  }
  IDSetSwitch(&ReadModeSP, nullptr);
  return true;
}

bool MorvaxCCD::set_cooler(bool on) {
  auto camera_lock = camera_.lock();
  if (on) {
    if (!set_control(client::Control::target_temperature, target_temperature_)) return false;
    regulating_ = true;
    TemperatureNP.s = IPS_BUSY;
    IDSetNumber(&TemperatureNP, nullptr);
    return true;
  }
  if (!set_control(client::Control::cooler_pwm, 0)) return false;
  regulating_ = false;
  manual_pwm_ = 0;
  CoolerPowerNP[0].setValue(0);
  CoolerPowerNP.setState(IPS_IDLE);
  CoolerPowerNP.apply();
  TemperatureNP.s = IPS_IDLE;
  IDSetNumber(&TemperatureNP, nullptr);
  return true;
}

int MorvaxCCD::SetTemperature(double temperature) {
  auto camera_lock = camera_.lock();
  if (!set_control(client::Control::target_temperature, temperature)) return -1;
  target_temperature_ = temperature;
  regulating_ = true;
  CoolerSP.reset();
  CoolerSP[0].setState(ISS_ON);
  CoolerSP.setState(IPS_OK);
  CoolerSP.apply();
  CoolerPowerNP.setState(IPS_BUSY);  // the camera regulates its own power now
  CoolerPowerNP.apply();
  return std::fabs(TemperatureN[0].value - temperature) <=
                 TemperatureRampNP[RAMP_THRESHOLD].getValue()
             ? 1
             : 0;
}

void MorvaxCCD::update_cooler_power(double temperature) {
  // The camera reports no power (the SDK has no getter for it): its
  // regulation runs at full power toward a colder target, none toward a
  // warmer, and holds a temperature with the share of full power its
  // distance below ambient takes.
  if (!ambient_temperature_ && !regulating_ && manual_pwm_ == 0) ambient_temperature_ = temperature;
  if (!regulating_) return;
  const double threshold = std::max(0.1, TemperatureRampNP[RAMP_THRESHOLD].getValue());
  double power;
  if (temperature > target_temperature_ + threshold)
    power = 100;
  else if (temperature < target_temperature_ - threshold)
    power = 0;
  else
    power = std::clamp(
        (ambient_temperature_.value_or(temperature) - temperature) / kCoolerMaxDeltaC * 100, 0.0,
        100.0);
  if (std::fabs(power - CoolerPowerNP[0].getValue()) >= 0.5) {
    CoolerPowerNP[0].setValue(std::round(power));
    CoolerPowerNP.apply();
  }
}

void MorvaxCCD::TimerHit() {
  if (!isConnected()) return;
  // A frame read holds the camera: this reading waits for the next poll
  // rather than holding up the event loop.
  std::optional<double> reading;
  if (auto camera_lock = camera_.try_lock(); camera_lock && session_.is_open())
    reading = session_.read_control(client::Control::current_temperature);
  if (reading && std::isfinite(*reading)) {
    const double temperature = *reading;
    temperature_reading_reported_ = false;
    update_cooler_power(temperature);
    const bool reached =
        TemperatureNP.s == IPS_BUSY && std::fabs(temperature - target_temperature_) <=
                                           TemperatureRampNP[RAMP_THRESHOLD].getValue();
    if (std::fabs(temperature - TemperatureN[0].value) >= 0.01 || reached) {
      TemperatureN[0].value = temperature;
      if (reached) TemperatureNP.s = IPS_OK;
      IDSetNumber(&TemperatureNP, nullptr);
    }
  } else if (reading && !temperature_reading_reported_) {
    LOG_WARN("C_GetMORVAXParam_CurTempture returned no temperature");
    temperature_reading_reported_ = true;
  }
  if (Streamer && live_active()) report_live_faults(false);
  SetTimer(getCurrentPollingPeriod());
}

void MorvaxCCD::addFITSKeywords(INDI::CCDChip *target_chip) {
  INDI::CCD::addFITSKeywords(target_chip);
  fitsfile *fptr = *target_chip->fitsFilePointer();
  int status = 0;
  // What the camera held at the exposure's start, never a value it refused;
  // one not known is left out, and HISTORY says why.
  if (exposure_labels_.gain)
    fits_update_key_dbl(fptr, "GAIN", *exposure_labels_.gain, 3, "Gain", &status);
  if (exposure_labels_.offset)
    fits_update_key_dbl(fptr, "OFFSET", *exposure_labels_.offset, 3, "Offset", &status);
  // The sensor's temperature as the frame was read, not the last poll's;
  // none read then, none said.
  if (std::isfinite(frame_temperature_)) {
    fits_update_key_dbl(fptr, "CCD-TEMP", frame_temperature_, 3, "CCD Temperature (Celsius)",
                        &status);
  } else if (status == 0) {
    fits_delete_key(fptr, "CCD-TEMP", &status);
    if (status == KEY_NO_EXIST) status = 0;
  }
  for (const std::string &line : exposure_labels_.history)
    fits_write_history(fptr, line.c_str(), &status);
  if (TemperatureNP.s != IPS_IDLE)
    fits_update_key_dbl(fptr, "SET-TEMP", target_temperature_, 3, "Cooler target, degrees C",
                        &status);
  // The frame's own times replace INDI's DATE-OBS, which is when the
  // driver was asked to expose.
  if (exposure_time_.known()) {
    const morvax::imaging::ExposureTimes times{exposure_time_.start_us, exposure_time_.end_us,
                                               exposure_time_.uncertainty_us,
                                               client::time_source_text(exposure_time_.source)};
    for (const morvax::imaging::TimeCard &card : morvax::imaging::exposure_time_cards(times)) {
      if (card.numeric)
        fits_update_key_fixdbl(fptr, card.keyword, card.number, 6, card.comment, &status);
      else
        fits_update_key_str(fptr, card.keyword, card.text.c_str(), card.comment, &status);
    }
  }
  if (status != 0) LOGF_WARN("FITS keywords not written: CFITSIO status %d", status);
}

bool MorvaxCCD::saveConfigItems(FILE *fp) {
  INDI::CCD::saveConfigItems(fp);
  CameraIndexNP.save(fp);
  CameraIdTP.save(fp);
  BayerPatternSP.save(fp);
  ReconnectNP.save(fp);
  for (auto &group : control_groups_) group.property.save(fp);
  if (!read_mode_switches_.empty()) IUSaveConfigSwitch(fp, &ReadModeSP);
  return true;
}

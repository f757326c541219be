#include "morvax_ccd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fitsio.h>

using morvax_indi::FrameGeometry;

namespace {

// A status message naming the call: MORVAX_CALL(C_InitMORVAX, handle_).
#define MORVAX_CALL(function, ...) report(#function, function(__VA_ARGS__))

constexpr const char *kBayerPatterns[] = {"NONE", "RGGB", "GRBG", "GBRG", "BGGR"};
constexpr INDI_PIXEL_FORMAT kBayerFormats[] = {INDI_MONO, INDI_BAYER_RGGB, INDI_BAYER_GRBG,
                                               INDI_BAYER_GBRG, INDI_BAYER_BGGR};
// Live reads that find no frame wait from 1 ms, doubling up to this.
constexpr std::chrono::milliseconds kLiveBackoffLimit{4};
constexpr double kExposureTickSeconds = 1.0;

std::unique_ptr<MorvaxCCD> driver(new MorvaxCCD());

// Byte values on the wake pipe.
constexpr char kFrameReadByte = 1, kShutdownByte = 2;
int shutdown_pipe_fd = -1;

// Ctrl-C in indiserver's terminal reaches the driver too: the camera is
// stopped and released on the event loop before the driver ends.
void request_shutdown(int) {
  const char byte = kShutdownByte;
  [[maybe_unused]] const auto written = write(shutdown_pipe_fd, &byte, 1);
}

}  // namespace

MorvaxCCD::MorvaxCCD() {
  setVersion(MORVAX_WRAPPER_VERSION_MAJOR, MORVAX_WRAPPER_VERSION_MINOR);  // project(VERSION)
  control_groups_.reserve(4);
  control_groups_.push_back(
      {"CCD_GAIN",
       "Gain",
       false,
       {{"GAIN", "Gain", 0, 600, 1, 0, C_SetMORVAXParam_Gain, "C_SetMORVAXParam_Gain"}},
       INDI::PropertyNumber{1}});
  control_groups_.push_back(
      {"CCD_OFFSET",
       "Offset",
       false,
       {{"OFFSET", "Offset", 0, 255, 1, 10, C_SetMORVAXParam_Offset, "C_SetMORVAXParam_Offset"}},
       INDI::PropertyNumber{1}});
  control_groups_.push_back(
      {"CCD_CONTROLS",
       "Controls",
       false,
       {{"TRAFFIC", "USB traffic", 0, 100, 1, 30, C_SetMORVAXParam_Traffic,
         "C_SetMORVAXParam_Traffic"},
        {"BRIGHTNESS", "Brightness", -100, 100, 1, 0, C_SetMORVAXParam_Brightness,
         "C_SetMORVAXParam_Brightness"},
        {"CONTRAST", "Contrast", -100, 100, 1, 0, C_SetMORVAXParam_Contrast,
         "C_SetMORVAXParam_Contrast"},
        {"GAMMA", "Gamma", 0.1, 4, 0.1, 1, C_SetMORVAXParam_Gamma, "C_SetMORVAXParam_Gamma"}},
       INDI::PropertyNumber{4}});
  control_groups_.push_back(
      {"CCD_WHITE_BALANCE",
       "White balance",
       true,
       {{"WB_R", "Red", 0, 255, 1, 128, C_SetMORVAXParam_WBR, "C_SetMORVAXParam_WBR"},
        {"WB_G", "Green", 0, 255, 1, 128, C_SetMORVAXParam_WBG, "C_SetMORVAXParam_WBG"},
        {"WB_B", "Blue", 0, 255, 1, 128, C_SetMORVAXParam_WBB, "C_SetMORVAXParam_WBB"}},
       INDI::PropertyNumber{3}});

  // Frame reads finish on the event loop: the worker writes one byte.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    IEAddCallback(wake_pipe_[0], &MorvaxCCD::on_wake, this);
    shutdown_pipe_fd = wake_pipe_[1];
    struct sigaction action = {};
    action.sa_handler = request_shutdown;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
    // A write to a server that went away fails instead of ending the driver.
    signal(SIGPIPE, SIG_IGN);
  }
  exposure_timer_.setSingleShot(true);
  exposure_timer_.callOnTimeout([this] { exposure_tick(); });
}

MorvaxCCD::~MorvaxCCD() {
  shutdown_camera();
  for (int fd : wake_pipe_)
    if (fd >= 0) close(fd);
}

// SDK calls only: at exit INDI's own objects may be gone.
void MorvaxCCD::shutdown_camera() {
  {
    std::lock_guard job_lock(job_mutex_);
    quit_ = true;
  }
  job_cv_.notify_all();
  if (worker_.joinable()) worker_.join();  // a live loop stops live capture as it ends
  std::lock_guard camera_lock(camera_mutex_);
  if (handle_ != nullptr && InExposure) C_CancelMORVAXExposingAndReadout(handle_);
  InExposure = false;
  if (handle_ != nullptr) C_CloseMORVAX(handle_);
  handle_ = nullptr;
  if (resources_started_) C_ReleaseMORVAXResource();
  resources_started_ = false;
}

bool MorvaxCCD::report(const char *call, uint32_t status, INDI::Logger::VerbosityLevel level) {
  if (status == 0) return true;
  DEBUGF(level, "%s failed with status %u", call, status);
  return false;
}

bool MorvaxCCD::initProperties() {
  INDI::CCD::initProperties();

  CameraIndexNP[0].fill("INDEX", "Index", "%.f", 0, 255, 1, 0);
  CameraIndexNP.fill(getDeviceName(), "CAMERA_INDEX", "Camera", MAIN_CONTROL_TAB, IP_RW, 60,
                     IPS_IDLE);
  for (size_t i = 0; i < std::size(kBayerPatterns); ++i)
    BayerPatternSP[i].fill(kBayerPatterns[i], kBayerPatterns[i], i == 0 ? ISS_ON : ISS_OFF);
  BayerPatternSP.fill(getDeviceName(), "CCD_BAYER_PATTERN", "Bayer pattern", IMAGE_SETTINGS_TAB,
                      IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
  CoolerPowerNP[0].fill("CCD_COOLER_VALUE", "PWM last set (%)", "%.f", 0, 100, 1, 0);
  CoolerPowerNP.fill(getDeviceName(), "CCD_COOLER_POWER", "Cooler", MAIN_CONTROL_TAB, IP_RW, 60,
                     IPS_IDLE);
  for (auto &group : control_groups_) {
    for (size_t i = 0; i < group.controls.size(); ++i) {
      const Control &c = group.controls[i];
      group.property[i].fill(c.element, c.label, c.step < 1 ? "%.2f" : "%.f", c.min, c.max, c.step,
                             c.start);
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
  defineProperty(CameraIndexNP);
  defineProperty(BayerPatternSP);
}

bool MorvaxCCD::updateProperties() {
  apply_bayer_pattern();  // capability first: the base defines CCD_CFA by it
  INDI::CCD::updateProperties();
  if (isConnected()) {
    for (auto &group : control_groups_)
      if (!group.colour_only || colour_sensor_) defineProperty(group.property);
    defineProperty(CoolerPowerNP);
    if (!read_mode_switches_.empty()) defineProperty(&ReadModeSP);
    SetTimer(getCurrentPollingPeriod());
  } else {
    for (auto &group : control_groups_) deleteProperty(group.property.getName());
    deleteProperty(CoolerPowerNP.getName());
    if (!read_mode_switches_.empty()) deleteProperty(ReadModeSP.name);
  }
  return true;
}

void MorvaxCCD::define_read_modes() {
  uint32_t count = 0;
  if (!MORVAX_CALL(C_GetMORVAXReadModeNumber, handle_, &count)) count = 0;
  count = std::min<uint32_t>(count, 16);  // a switch per mode; the SDK's count is outside input
  read_mode_switches_.assign(count, ISwitch{});
  for (uint32_t i = 0; i < count; ++i) {
    char name[MORVAX_TEXT_BUFFER_SIZE] = {};
    std::string label = "Mode " + std::to_string(i);
    if (MORVAX_CALL(C_GetMORVAXReadModeName, handle_, i, name)) {
      const std::string text = morvax_indi::sdk_text(name, sizeof name);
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

bool MorvaxCCD::Connect() {
  std::lock_guard camera_lock(camera_mutex_);
  if (!MORVAX_CALL(C_InitMORVAXResource)) {
    LOG_ERROR("The camera SDK did not start");
    return false;
  }
  resources_started_ = true;
  // Registered after the SDK started, so it runs before the SDK's own
  // objects go at exit (libindi ends the driver with exit() when indiserver
  // goes away).
  static std::once_flag at_exit_registered;
  std::call_once(at_exit_registered, [] { std::atexit([] { driver->shutdown_camera(); }); });
  const uint32_t count = C_ScanMORVAX();
  const auto index = static_cast<uint32_t>(CameraIndexNP[0].getValue());
  if (count == 0) {
    LOG_ERROR("No camera found");
    close_camera();
    return false;
  }
  if (index >= count) {
    LOGF_ERROR("Camera %u selected, but %u camera(s) found (indices 0 to %u)", index, count,
               count - 1);
    close_camera();
    return false;
  }
  // The SDK writes up to 40 bytes, terminator not promised.
  char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
  if (!MORVAX_CALL(C_GetMORVAXId, index, id)) {
    close_camera();
    return false;
  }
  handle_ = C_OpenMORVAX(id);
  const std::string shown_id = morvax_indi::sdk_text(id, MORVAX_TEXT_BUFFER_SIZE);
  if (handle_ == nullptr) {
    LOGF_ERROR("C_OpenMORVAX returned no camera for camera %u (%s)", index, shown_id.c_str());
    close_camera();
    return false;
  }
  define_read_modes();

  if (!configure_camera(0)) {
    close_camera();
    return false;
  }
  // A colour sensor is one that accepts debayering; frames stay raw.
  colour_sensor_ = report("C_SetMORVAXDebayerOnOff (probe: refused on a monochrome sensor)",
                          C_SetMORVAXDebayerOnOff(handle_, 1), INDI::Logger::DBG_DEBUG);
  MORVAX_CALL(C_SetMORVAXDebayerOnOff, handle_, 0);

  double chip_w_mm = 0, chip_h_mm = 0, pixel_w = 0, pixel_h = 0;
  uint32_t width = 0, height = 0, adc_bits = 0;
  if (!MORVAX_CALL(C_GetMORVAXChipInfo, handle_, &chip_w_mm, &chip_h_mm, &width, &height, &pixel_w,
                   &pixel_h, &adc_bits)) {
    close_camera();
    return false;
  }
  if (width == 0 || height == 0 || width > morvax_indi::kMaxChipSide ||
      height > morvax_indi::kMaxChipSide ||
      morvax_indi::frame_bytes(width, height, 16) > morvax_indi::kMaxFrameBytes) {
    LOGF_ERROR("The camera reports a chip of %u x %u pixels, which the driver cannot take", width,
               height);
    close_camera();
    return false;
  }
  if (!std::isfinite(pixel_w) || pixel_w < 0) pixel_w = 0;
  if (!std::isfinite(pixel_h) || pixel_h < 0) pixel_h = 0;
  chip_width_ = width;
  chip_height_ = height;
  SetCCDParams(static_cast<int>(width), static_cast<int>(height), static_cast<int>(bits_),
               static_cast<float>(pixel_w), static_cast<float>(pixel_h));
  PrimaryCCD.setBin(1, 1);
  PrimaryCCD.setFrame(0, 0, width, height);
  LOGF_INFO("Camera %u (%s): %u x %u pixels of %.2f x %.2f um, %u-bit ADC, %s sensor", index,
            shown_id.c_str(), width, height, pixel_w, pixel_h, adc_bits,
            colour_sensor_ ? "colour" : "monochrome");

  if (!apply_settings() || !resize_buffers()) {
    close_camera();
    return false;
  }
  {
    std::lock_guard job_lock(job_mutex_);
    quit_ = false;
    job_ = Job::Idle;
  }
  worker_ = std::thread(&MorvaxCCD::worker_main, this);
  return true;
}

void MorvaxCCD::close_camera() {
  if (handle_ != nullptr) MORVAX_CALL(C_CloseMORVAX, handle_);
  handle_ = nullptr;
  chip_width_ = chip_height_ = 0;
  if (resources_started_) MORVAX_CALL(C_ReleaseMORVAXResource);
  resources_started_ = false;
}

bool MorvaxCCD::Disconnect() {
  // The stream manager stops the stream through StopStreaming(); whatever
  // still runs is stopped here.
  if (Streamer && Streamer->isBusy()) Streamer->setStream(false);
  StopStreaming();
  if (InExposure) AbortExposure();
  {
    std::lock_guard job_lock(job_mutex_);
    quit_ = true;
  }
  job_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard camera_lock(camera_mutex_);
  close_camera();
  return true;
}

bool MorvaxCCD::configure_camera(uint32_t stream_mode) {
  if (!read_mode_switches_.empty() && !MORVAX_CALL(C_SetMORVAXReadMode, handle_, read_mode_))
    return false;
  if (!MORVAX_CALL(C_SetMORVAXStreamMode, handle_, stream_mode)) return false;
  if (!MORVAX_CALL(C_InitMORVAX, handle_)) return false;
  // The camera starts over at initialisation: whole chip, its own settings.
  if (chip_width_ == 0) return true;
  return MORVAX_CALL(C_SetMORVAXDebayerOnOff, handle_, 0) && apply_settings();
}

bool MorvaxCCD::apply_settings() {
  if (!MORVAX_CALL(C_SetMORVAXParam_Bits, handle_, bits_) || !apply_frame() ||
      !MORVAX_CALL(C_SetMORVAXParam_Exposure, handle_, exposure_us_))
    return false;
  // A control the camera refuses is reported and leaves the camera usable.
  for (auto &group : control_groups_) {
    if (group.colour_only && !colour_sensor_) continue;
    for (size_t i = 0; i < group.controls.size(); ++i)
      apply_control(group.controls[i], group.property[i].getValue());
  }
  return true;
}

bool MorvaxCCD::apply_control(const Control &control, double value) {
  return report(control.call, control.set(handle_, value));
}

bool MorvaxCCD::apply_frame() {
  const auto plan = morvax_indi::plan_frame(
      chip_width_, chip_height_, PrimaryCCD.getBinX(), PrimaryCCD.getBinY(), PrimaryCCD.getSubX(),
      PrimaryCCD.getSubY(), PrimaryCCD.getSubW(), PrimaryCCD.getSubH());
  if (!plan) {
    LOG_ERROR("The frame is not on the chip");
    return false;
  }
  if (!MORVAX_CALL(C_SetMORVAXBinMode, handle_, PrimaryCCD.getBinX(), PrimaryCCD.getBinY()) ||
      !MORVAX_CALL(C_SetMORVAXResolution, handle_, plan->binned.x, plan->binned.y,
                   plan->binned.width, plan->binned.height))
    return false;
  binned_region_ = plan->binned;
  return true;
}

bool MorvaxCCD::resize_buffers() {
  const uint64_t expected =
      morvax_indi::frame_bytes(binned_region_.width, binned_region_.height, bits_);
  const uint32_t mem_length = C_GetMORVAXMemLength(handle_);
  const auto bytes = morvax_indi::read_buffer_bytes(mem_length, expected);
  if (!bytes) {
    LOGF_ERROR("C_GetMORVAXMemLength returned %u bytes for a frame of %u x %u at %u bits",
               mem_length, binned_region_.width, binned_region_.height, bits_);
    return false;
  }
  read_buffer_.assign(*bytes, 0);
  {
    std::lock_guard buffer_lock(ccdBufferLock);
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(expected));
  }
  update_stream_format();
  return true;
}

void MorvaxCCD::update_stream_format() {
  if (!Streamer) return;
  Streamer->setSize(static_cast<uint16_t>(binned_region_.width),
                    static_cast<uint16_t>(binned_region_.height));
  const int pattern = std::max(0, BayerPatternSP.findOnSwitchIndex());
  Streamer->setPixelFormat(kBayerFormats[pattern], static_cast<uint8_t>(bits_));
}

void MorvaxCCD::apply_bayer_pattern() {
  const int pattern = std::max(0, BayerPatternSP.findOnSwitchIndex());
  uint32_t capability = GetCCDCapability() & ~CCD_HAS_BAYER;
  if (pattern > 0) capability |= CCD_HAS_BAYER;
  SetCCDCapability(capability);
  IUSaveText(&BayerT[0], "0");
  IUSaveText(&BayerT[1], "0");
  IUSaveText(&BayerT[2], kBayerPatterns[pattern]);
}

bool MorvaxCCD::ISNewNumber(const char *dev, const char *name, double values[], char *names[],
                            int n) {
  if (dev == nullptr || strcmp(dev, getDeviceName()) != 0)
    return INDI::CCD::ISNewNumber(dev, name, values, names, n);

  if (CameraIndexNP.isNameMatch(name)) {
    if (isConnected()) {
      LOG_WARN("Disconnect to choose another camera");
      CameraIndexNP.setState(IPS_ALERT);
    } else {
      CameraIndexNP.update(values, names, n);
      CameraIndexNP.setState(IPS_OK);
    }
    CameraIndexNP.apply();
    return true;
  }
  for (auto &group : control_groups_) {
    if (!group.property.isNameMatch(name)) continue;
    bool ok = true;
    std::lock_guard camera_lock(camera_mutex_);
    for (int k = 0; k < n; ++k) {
      for (size_t i = 0; i < group.controls.size(); ++i) {
        const Control &control = group.controls[i];
        if (strcmp(names[k], control.element) != 0) continue;
        // Clients send any number: only the control's range goes on.
        if (!(values[k] >= control.min && values[k] <= control.max)) {
          LOGF_ERROR("%s %g is outside %g to %g: not set", control.label, values[k], control.min,
                     control.max);
          ok = false;
        } else if (!isConnected() || apply_control(control, values[k])) {
          group.property[i].setValue(values[k]);  // applied when the camera connects
        } else {
          ok = false;
        }
      }
    }
    group.property.setState(ok ? IPS_OK : IPS_ALERT);
    group.property.apply();
    return true;
  }
  if (CoolerPowerNP.isNameMatch(name)) {
    std::lock_guard camera_lock(camera_mutex_);
    if (isConnected() && MORVAX_CALL(C_SetMORVAXParam_CoolerPWM, handle_, values[0])) {
      CoolerPowerNP[0].setValue(values[0]);
      CoolerPowerNP.setState(IPS_OK);
      // Manual power: the temperature no longer goes to a target.
      TemperatureNP.s = IPS_IDLE;
      IDSetNumber(&TemperatureNP, nullptr);
    } else {
      CoolerPowerNP.setState(IPS_ALERT);
    }
    CoolerPowerNP.apply();
    return true;
  }
  return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

bool MorvaxCCD::ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[],
                            int n) {
  if (dev == nullptr || strcmp(dev, getDeviceName()) != 0)
    return INDI::CCD::ISNewSwitch(dev, name, states, names, n);

  if (BayerPatternSP.isNameMatch(name)) {
    BayerPatternSP.update(states, names, n);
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
  if (isConnected() && strcmp(name, ReadModeSP.name) == 0) {
    const int previous = IUFindOnSwitchIndex(&ReadModeSP);
    if (InExposure || (Streamer && Streamer->isBusy())) {
      LOG_WARN("The read mode changes when no exposure or stream runs");
      ReadModeSP.s = IPS_ALERT;
    } else if (IUUpdateSwitch(&ReadModeSP, states, names, n) == 0) {
      read_mode_ = static_cast<uint32_t>(std::max(0, IUFindOnSwitchIndex(&ReadModeSP)));
      std::lock_guard camera_lock(camera_mutex_);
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
  return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

bool MorvaxCCD::SetCaptureFormat(uint8_t index) {
  if (index >= m_CaptureFormats.size()) return false;
  const uint32_t bits = m_CaptureFormats[index].bitsPerPixel;
  if (!isConnected()) {
    bits_ = bits;
    return true;
  }
  if (InExposure || (Streamer && Streamer->isBusy())) {
    LOG_WARN("The bit depth changes when no exposure or stream runs");
    return false;
  }
  std::lock_guard camera_lock(camera_mutex_);
  if (!MORVAX_CALL(C_SetMORVAXParam_Bits, handle_, bits)) return false;
  bits_ = bits;
  PrimaryCCD.setBPP(static_cast<uint8_t>(bits));
  return resize_buffers();
}

bool MorvaxCCD::UpdateCCDBin(int hor, int ver) {
  if (hor < 1 || ver < 1 || hor > static_cast<int>(morvax_indi::kMaxBin) ||
      ver > static_cast<int>(morvax_indi::kMaxBin)) {
    LOGF_ERROR("Binning %d x %d: the camera bins 1 to %u", hor, ver, morvax_indi::kMaxBin);
    return false;
  }
  const int old_x = PrimaryCCD.getBinX(), old_y = PrimaryCCD.getBinY();
  PrimaryCCD.setBin(static_cast<uint8_t>(hor), static_cast<uint8_t>(ver));
  if (UpdateCCDFrame(PrimaryCCD.getSubX(), PrimaryCCD.getSubY(), PrimaryCCD.getSubW(),
                     PrimaryCCD.getSubH()))
    return true;
  PrimaryCCD.setBin(static_cast<uint8_t>(old_x), static_cast<uint8_t>(old_y));
  return false;
}

bool MorvaxCCD::UpdateCCDFrame(int x, int y, int w, int h) {
  if (InExposure || (Streamer && Streamer->isBusy())) {
    LOG_WARN("The frame and binning change when no exposure or stream runs");
    return false;
  }
  const auto plan = morvax_indi::plan_frame(chip_width_, chip_height_, PrimaryCCD.getBinX(),
                                            PrimaryCCD.getBinY(), x, y, w, h);
  if (!plan) {
    LOGF_ERROR("Frame %d, %d, %d x %d at binning %d x %d is not on the %u x %u chip", x, y, w, h,
               PrimaryCCD.getBinX(), PrimaryCCD.getBinY(), chip_width_, chip_height_);
    return false;
  }
  if (plan->adjusted)
    LOGF_INFO("Frame %d, %d, %d x %d taken as %u, %u, %u x %u (whole bins on the chip)", x, y, w, h,
              plan->unbinned.x, plan->unbinned.y, plan->unbinned.width, plan->unbinned.height);
  const auto previous = std::array{PrimaryCCD.getSubX(), PrimaryCCD.getSubY(), PrimaryCCD.getSubW(),
                                   PrimaryCCD.getSubH()};
  PrimaryCCD.setFrame(plan->unbinned.x, plan->unbinned.y, plan->unbinned.width,
                      plan->unbinned.height);
  std::lock_guard camera_lock(camera_mutex_);
  if (apply_frame() && resize_buffers()) return true;
  PrimaryCCD.setFrame(previous[0], previous[1], previous[2], previous[3]);
  apply_frame();
  resize_buffers();
  return false;
}

bool MorvaxCCD::StartExposure(float duration) {
  if (Streamer && Streamer->isBusy()) {
    LOG_ERROR("Stop the video stream before an exposure");
    return false;
  }
  const double microseconds = std::round(static_cast<double>(duration) * 1e6);
  {
    std::lock_guard camera_lock(camera_mutex_);
    if (!MORVAX_CALL(C_SetMORVAXParam_Exposure, handle_, microseconds) ||
        !MORVAX_CALL(C_ExpMORVAXSingleFrame, handle_))
      return false;
  }
  exposure_us_ = static_cast<uint32_t>(microseconds);
  exposure_seconds_ = duration;
  PrimaryCCD.setExposureDuration(duration);
  exposure_clock_.start();
  exposure_started_ = std::chrono::steady_clock::now();
  ++exposure_id_;
  frame_requested_ = false;
  InExposure = true;
  exposure_tick();
  return true;
}

void MorvaxCCD::exposure_tick() {
  if (!InExposure || frame_requested_) return;
  const double left = exposure_seconds_ - exposure_clock_.nsecsElapsed() / 1e9;
  if (left > 0) {
    PrimaryCCD.setExposureLeft(left);
    const double next = std::min(left, kExposureTickSeconds);
    exposure_timer_.start(std::max(1, static_cast<int>(std::ceil(next * 1000))));
    return;
  }
  PrimaryCCD.setExposureLeft(0);
  // Exposed: the worker waits for the readout.
  frame_requested_ = true;
  {
    std::lock_guard job_lock(job_mutex_);
    job_ = Job::ReadFrame;
    job_exposure_id_ = exposure_id_;
  }
  job_cv_.notify_all();
}

bool MorvaxCCD::AbortExposure() {
  if (!InExposure) return true;
  exposure_timer_.stop();
  {
    std::lock_guard job_lock(job_mutex_);
    if (job_ == Job::ReadFrame) job_ = Job::Idle;  // the worker has not taken it
  }
  InExposure = false;
  ++exposure_id_;  // a read still running ends unseen
  bool cancelled;
  {
    // Waits for a read in progress: the SDK's calls are serialised.
    std::lock_guard camera_lock(camera_mutex_);
    cancelled = MORVAX_CALL(C_CancelMORVAXExposingAndReadout, handle_);
  }
  // A read the worker had taken but not begun runs now; the buffers stay
  // as they are until it ends.
  std::unique_lock job_lock(job_mutex_);
  job_cv_.wait(job_lock, [this] { return !reading_; });
  return cancelled;
}

void MorvaxCCD::on_wake(int fd, void *self) {
  char bytes[16];
  bool shutdown = false;
  for (ssize_t n; (n = read(fd, bytes, sizeof bytes)) > 0;)
    shutdown = shutdown || std::memchr(bytes, kShutdownByte, static_cast<size_t>(n));
  auto *ccd = static_cast<MorvaxCCD *>(self);
  if (shutdown) {
    ccd->shutdown_camera();
    std::_Exit(0);
  }
  ccd->finish_exposure();
  ccd->report_live_faults(false);
}

void MorvaxCCD::finish_exposure() {
  FrameRead result;
  {
    std::lock_guard job_lock(job_mutex_);
    result = frame_read_;
  }
  if (!InExposure || result.exposure_id != exposure_id_) return;
  InExposure = false;
  if (!report("C_GetMORVAXSingleFrame", result.status)) {
    LOG_ERROR("The exposure's frame was not read: nothing is sent");
    // The camera may still hold the exposure; the next one starts clean.
    std::lock_guard camera_lock(camera_mutex_);
    MORVAX_CALL(C_CancelMORVAXExposingAndReadout, handle_);
    PrimaryCCD.setExposureFailed();
    return;
  }
  const auto check = morvax_indi::check_frame(
      result.geometry, binned_region_.width, binned_region_.height, bits_,
      std::min<uint64_t>(read_buffer_.size(), PrimaryCCD.getFrameBufferSize()));
  if (!check.fault.empty()) {
    LOGF_ERROR("Frame not sent: %s", check.fault.c_str());
    PrimaryCCD.setExposureFailed();
    return;
  }
  {
    std::lock_guard buffer_lock(ccdBufferLock);
    std::memcpy(PrimaryCCD.getFrameBuffer(), read_buffer_.data(), check.bytes);
  }
  ExposureComplete(&PrimaryCCD);
  using milliseconds = std::chrono::duration<double, std::milli>;
  const auto exposure_end =
      exposure_started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(exposure_seconds_));
  LOGF_DEBUG("Frame of %u x %u read %.1f ms after the exposure's end, handed on %.1f ms later",
             result.geometry.width, result.geometry.height,
             milliseconds(result.read_at - exposure_end).count(),
             milliseconds(std::chrono::steady_clock::now() - result.read_at).count());
}

void MorvaxCCD::worker_main() {
  std::unique_lock job_lock(job_mutex_);
  while (true) {
    job_cv_.wait(job_lock, [this] { return quit_ || job_ != Job::Idle; });
    if (quit_) return;
    if (job_ == Job::Live) {
      live_loop(job_lock);
      continue;
    }
    const uint64_t id = job_exposure_id_;
    job_ = Job::Idle;
    reading_ = true;
    job_lock.unlock();
    FrameRead result;
    result.exposure_id = id;
    {
      std::lock_guard camera_lock(camera_mutex_);
      result.status = C_GetMORVAXSingleFrame(handle_, &result.geometry.width,
                                             &result.geometry.height, &result.geometry.bits,
                                             &result.geometry.channels, read_buffer_.data());
    }
    result.read_at = std::chrono::steady_clock::now();
    job_lock.lock();
    frame_read_ = result;
    reading_ = false;
    job_cv_.notify_all();
    [[maybe_unused]] const auto written = write(wake_pipe_[1], &kFrameReadByte, 1);
  }
}

void MorvaxCCD::live_loop(std::unique_lock<std::mutex> &job_lock) {
  in_live_loop_ = true;
  auto backoff = std::chrono::milliseconds(1);
  while (job_ == Job::Live && !quit_) {
    job_lock.unlock();
    FrameGeometry geometry;
    uint32_t status;
    {
      std::lock_guard camera_lock(camera_mutex_);
      status = C_GetMORVAXLiveFrame(handle_, &geometry.width, &geometry.height, &geometry.bits,
                                    &geometry.channels, read_buffer_.data());
    }
    morvax_indi::FrameCheck check;
    if (status == 0) {
      check = morvax_indi::check_frame(geometry, binned_region_.width, binned_region_.height, bits_,
                                       read_buffer_.size());
      if (check.fault.empty()) {
        std::lock_guard buffer_lock(ccdBufferLock);
        Streamer->newFrame(read_buffer_.data(), static_cast<uint32_t>(check.bytes));
      }
    }
    job_lock.lock();
    if (status == 0) {
      backoff = std::chrono::milliseconds(1);
      if (check.fault.empty()) {
        ++live_frames_;
      } else {
        ++live_rejected_;
        live_fault_ = check.fault;
      }
      continue;
    }
    // No new frame: wait, a little longer each time, for the next.
    ++live_empty_reads_;
    live_last_status_ = status;
    job_cv_.wait_for(job_lock, backoff, [this] { return job_ != Job::Live || quit_; });
    backoff = std::min(backoff * 2, kLiveBackoffLimit);
  }
  const bool shutting_down = quit_;
  job_lock.unlock();
  bool stopped;
  {
    std::lock_guard camera_lock(camera_mutex_);
    if (shutting_down) {
      stopped = C_StopMORVAXLive(handle_) == 0;  // no messages: the driver is ending
    } else {
      stopped = MORVAX_CALL(C_StopMORVAXLive, handle_);
      stopped = configure_camera(0) && resize_buffers() && stopped;
    }
  }
  job_lock.lock();
  live_stopped_ok_ = stopped;
  live_summary_pending_ = true;
  in_live_loop_ = false;
  job_cv_.notify_all();
  [[maybe_unused]] const auto written = write(wake_pipe_[1], &kFrameReadByte, 1);
}

bool MorvaxCCD::StartStreaming() {
  if (InExposure) {
    LOG_ERROR("Wait for the exposure to end or abort it before streaming");
    return false;
  }
  {
    std::lock_guard camera_lock(camera_mutex_);
    const uint32_t single_frame_exposure = exposure_us_;
    exposure_us_ = static_cast<uint32_t>(std::round(Streamer->getTargetExposure() * 1e6));
    const bool ready = configure_camera(1) && resize_buffers();
    exposure_us_ = single_frame_exposure;
    if (!ready || !MORVAX_CALL(C_BeginMORVAXLive, handle_)) {
      configure_camera(0);
      return false;
    }
  }
  {
    std::lock_guard job_lock(job_mutex_);
    live_frames_ = live_empty_reads_ = live_rejected_ = live_rejected_reported_ = 0;
    live_last_status_ = 0;
    live_fault_.clear();
    job_ = Job::Live;
  }
  job_cv_.notify_all();
  return true;
}

bool MorvaxCCD::StopStreaming() {
  std::unique_lock job_lock(job_mutex_);
  if (job_ != Job::Live && !in_live_loop_) return true;  // not streaming
  if (job_ == Job::Live) job_ = Job::Idle;
  // The stream manager stops a recording from inside newFrame(), on the
  // worker: the live loop ends once newFrame() returns and stops the camera.
  if (std::this_thread::get_id() == worker_.get_id()) return true;
  job_cv_.notify_all();
  job_cv_.wait(job_lock, [this] { return !in_live_loop_; });
  const bool ok = live_stopped_ok_;
  job_lock.unlock();
  report_live_faults(true);
  return ok;
}

void MorvaxCCD::report_live_faults(bool final_summary) {
  std::lock_guard job_lock(job_mutex_);
  if (live_rejected_ > live_rejected_reported_) {
    LOGF_ERROR("%llu live frame(s) not streamed: %s",
               static_cast<unsigned long long>(live_rejected_ - live_rejected_reported_),
               live_fault_.c_str());
    live_rejected_reported_ = live_rejected_;
  }
  if (final_summary || live_summary_pending_) {
    live_summary_pending_ = false;
    LOGF_INFO(
        "Live capture stopped: %llu frame(s) streamed, %llu read(s) found no frame (last "
        "C_GetMORVAXLiveFrame status %u)",
        static_cast<unsigned long long>(live_frames_),
        static_cast<unsigned long long>(live_empty_reads_), live_last_status_);
  }
}

int MorvaxCCD::SetTemperature(double temperature) {
  std::lock_guard camera_lock(camera_mutex_);
  if (!MORVAX_CALL(C_SetMORVAXParam_TargetTemperature, handle_, temperature)) return -1;
  target_temperature_ = temperature;
  CoolerPowerNP.setState(IPS_IDLE);  // the camera regulates its own power now
  CoolerPowerNP.apply();
  return std::fabs(TemperatureN[0].value - temperature) <=
                 TemperatureRampNP[RAMP_THRESHOLD].getValue()
             ? 1
             : 0;
}

void MorvaxCCD::TimerHit() {
  if (!isConnected()) return;
  // A frame read holds the camera: this reading waits for the next poll
  // rather than holding up the event loop.
  std::optional<double> reading;
  if (std::unique_lock camera_lock(camera_mutex_, std::try_to_lock); camera_lock)
    reading = C_GetMORVAXParam_CurTempture(handle_);
  if (reading && std::isfinite(*reading)) {
    const double temperature = *reading;
    temperature_reading_reported_ = false;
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
  if (Streamer && Streamer->isBusy()) report_live_faults(false);
  SetTimer(getCurrentPollingPeriod());
}

void MorvaxCCD::addFITSKeywords(INDI::CCDChip *target_chip) {
  INDI::CCD::addFITSKeywords(target_chip);
  fitsfile *fptr = *target_chip->fitsFilePointer();
  int status = 0;
  double gain = control_groups_[0].property[0].getValue();
  double offset = control_groups_[1].property[0].getValue();
  fits_update_key_dbl(fptr, "GAIN", gain, 3, "Gain", &status);
  fits_update_key_dbl(fptr, "OFFSET", offset, 3, "Offset", &status);
  if (TemperatureNP.s != IPS_IDLE)
    fits_update_key_dbl(fptr, "SET-TEMP", target_temperature_, 3, "Cooler target, degrees C",
                        &status);
  if (status != 0) LOGF_WARN("FITS keywords not written: CFITSIO status %d", status);
}

bool MorvaxCCD::saveConfigItems(FILE *fp) {
  INDI::CCD::saveConfigItems(fp);
  CameraIndexNP.save(fp);
  BayerPatternSP.save(fp);
  for (auto &group : control_groups_) group.property.save(fp);
  if (!read_mode_switches_.empty()) IUSaveConfigSwitch(fp, &ReadModeSP);
  return true;
}

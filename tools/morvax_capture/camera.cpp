#include "camera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "interrupt.h"

namespace morvax_capture {

namespace {

using steady = std::chrono::steady_clock;

void check(const char *call, std::uint32_t status, const std::string &doing) {
  if (status != 0) throw Failure{doing + ": " + status_text(call, status)};
}

std::string text_of(const char (&buffer)[MORVAX_TEXT_BUFFER_SIZE + 1]) {
  // The SDK may fill all 40 bytes with no terminator; the last byte is ours.
  const void *end = std::memchr(buffer, '\0', MORVAX_TEXT_BUFFER_SIZE);
  return std::string(buffer,
                     end ? static_cast<const char *>(end) - buffer : MORVAX_TEXT_BUFFER_SIZE);
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Sleeps up to `duration` in short steps; false when a signal came.
bool sleep_unless_interrupted(steady::duration duration) {
  const auto end = steady::now() + duration;
  while (steady::now() < end) {
    if (interrupt_signal()) return false;
    std::this_thread::sleep_for(
        std::min<steady::duration>(end - steady::now(), std::chrono::milliseconds(20)));
  }
  return !interrupt_signal();
}

// While a blocking read runs, a signal cancels it from this thread: the
// read then returns at once instead of at the end of the readout.
class CancelOnSignal {
 public:
  CancelOnSignal(MORVAX_HANDLE handle, std::atomic<bool> &cancelled)
      : thread_([this, handle, &cancelled] {
          std::unique_lock lock(mutex_);
          while (!done_) {
            if (interrupt_signal()) {
              cancelled = true;
              C_CancelMORVAXExposingAndReadout(handle);
              return;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(10));
          }
        }) {}
  ~CancelOnSignal() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

std::string status_text(const char *call, std::uint32_t status) {
  char text[32];
  std::snprintf(text, sizeof text, "%u", status);
  return std::string(call) + " returned status " + text;
}

std::uint64_t FrameShape::bytes() const {
  return std::uint64_t{width} * height * channels * (bits <= 8 ? 1 : 2);
}

std::string describe(const FrameShape &s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + ", " + std::to_string(s.bits) +
         " bits, " + std::to_string(s.channels) + " channel(s)";
}

std::optional<std::uint64_t> frame_buffer_size(std::uint32_t chip_width, std::uint32_t chip_height,
                                               const FrameShape &frame, std::uint32_t mem_length) {
  const std::uint64_t bytes = frame.bytes();
  if (bytes == 0) return std::nullopt;
  const std::uint64_t largest = std::uint64_t{chip_width} * chip_height * 3 * 2;
  const std::uint64_t buffer = std::max<std::uint64_t>(mem_length, bytes);
  if (buffer > largest || buffer > 0xFFFFFFFFull) return std::nullopt;
  return buffer;
}

bool frame_accepted(const FrameShape &request, std::uint64_t buffer, const FrameShape &reported) {
  return reported == request && request.bytes() <= buffer;
}

Camera::Camera(Warn warn) : warn_(std::move(warn)) {
  check("C_InitMORVAXResource", C_InitMORVAXResource(), "cannot start the camera SDK");
  started_ = true;
}

Camera::~Camera() {
  finish();
}

void Camera::warn(const char *call, std::uint32_t status) {
  if (status != 0 && warn_) warn_("warning: " + status_text(call, status));
}

void Camera::finish() {
  stop_live();
  if (exposing_.exchange(false))
    warn("C_CancelMORVAXExposingAndReadout", C_CancelMORVAXExposingAndReadout(handle_));
  if (handle_) warn("C_CloseMORVAX", C_CloseMORVAX(std::exchange(handle_, nullptr)));
  if (started_) {
    started_ = false;
    warn("C_ReleaseMORVAXResource", C_ReleaseMORVAXResource());
  }
}

CameraSetup Camera::bring_up(const Options &o) {
  CameraSetup s;
  const std::uint32_t cameras = C_ScanMORVAX();
  if (cameras == 0) throw Failure{"no camera found"};
  if (o.camera >= cameras)
    throw Failure{"--camera " + std::to_string(o.camera) + ": only " + std::to_string(cameras) +
                  " camera(s) found"};
  char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
  check("C_GetMORVAXId", C_GetMORVAXId(o.camera, id), "cannot read the camera identifier");
  s.id = text_of(id);
  handle_ = C_OpenMORVAX(id);
  if (!handle_) throw Failure{"cannot open camera '" + s.id + "'"};
  MORVAX_HANDLE h = handle_;

  std::uint32_t modes = 0;
  check("C_GetMORVAXReadModeNumber", C_GetMORVAXReadModeNumber(h, &modes),
        "cannot read the read modes");
  if (o.read_mode >= modes)
    throw Failure{"--read-mode " + std::to_string(o.read_mode) + ": the camera has " +
                  std::to_string(modes) + " read mode(s)"};
  char mode_name[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
  check("C_GetMORVAXReadModeName", C_GetMORVAXReadModeName(h, o.read_mode, mode_name),
        "cannot read the read mode's name");
  s.read_mode = text_of(mode_name);
  check("C_SetMORVAXReadMode", C_SetMORVAXReadMode(h, o.read_mode),
        "the camera refused read mode " + std::to_string(o.read_mode));
  check("C_SetMORVAXStreamMode", C_SetMORVAXStreamMode(h, o.count ? 1 : 0),
        "the camera refused the stream mode");
  check("C_InitMORVAX", C_InitMORVAX(h), "cannot initialise the camera");
  if (o.debayer) {
    check("C_SetMORVAXDebayerOnOff", C_SetMORVAXDebayerOnOff(h, 1), "the camera cannot debayer");
    s.colour_sensor = true;
  } else {
    // A mosaic is given for a colour sensor only: one that can debayer.
    if (!o.bayer.empty()) {
      if (C_SetMORVAXDebayerOnOff(h, 1) != 0)
        throw Failure{"--bayer " + o.bayer +
                      ": the camera's sensor is monochrome (it cannot "
                      "debayer), so its frames have no mosaic"};
      s.colour_sensor = true;
    }
    check("C_SetMORVAXDebayerOnOff", C_SetMORVAXDebayerOnOff(h, 0),
          "the camera refused debayer off");
  }
  check("C_SetMORVAXParam_Bits", C_SetMORVAXParam_Bits(h, o.bits),
        "the camera refused " + std::to_string(o.bits) + " bits");

  double chip_w_mm = 0, chip_h_mm = 0;
  std::uint32_t image_w = 0, image_h = 0, chip_bits = 0;
  check("C_GetMORVAXChipInfo",
        C_GetMORVAXChipInfo(h, &chip_w_mm, &chip_h_mm, &image_w, &image_h, &s.pixel_width_um,
                            &s.pixel_height_um, &chip_bits),
        "cannot read the chip information");

  check("C_SetMORVAXBinMode", C_SetMORVAXBinMode(h, o.bin_x, o.bin_y),
        "the camera refused binning " + std::to_string(o.bin_x) + "x" + std::to_string(o.bin_y));
  const std::uint32_t binned_w = image_w / o.bin_x, binned_h = image_h / o.bin_y;
  Region region = o.region.value_or(Region{0, 0, binned_w, binned_h});
  if (std::uint64_t{region.x} + region.width > binned_w ||
      std::uint64_t{region.y} + region.height > binned_h || region.width == 0 || region.height == 0)
    throw Failure{"--region " + std::to_string(region.x) + "," + std::to_string(region.y) + "," +
                  std::to_string(region.width) + "," + std::to_string(region.height) +
                  " does not fit the " + std::to_string(binned_w) + "x" + std::to_string(binned_h) +
                  " binned chip"};
  check("C_SetMORVAXResolution",
        C_SetMORVAXResolution(h, region.x, region.y, region.width, region.height),
        "the camera refused the region");
  s.region_x = region.x;
  s.region_y = region.y;

  // The values are the camera's own steps already (options.cpp rounds).
  check("C_SetMORVAXParam_Exposure", C_SetMORVAXParam_Exposure(h, o.exposure_ms * 1000.0),
        "the camera refused exposure " + number(o.exposure_ms) + " ms");
  check("C_SetMORVAXParam_Gain", C_SetMORVAXParam_Gain(h, o.gain),
        "the camera refused gain " + number(o.gain));
  check("C_SetMORVAXParam_Offset", C_SetMORVAXParam_Offset(h, o.offset),
        "the camera refused offset " + number(o.offset));
  if (o.traffic)
    check("C_SetMORVAXParam_Traffic", C_SetMORVAXParam_Traffic(h, *o.traffic),
          "the camera refused traffic " + number(*o.traffic));

  s.frame = {region.width, region.height, o.bits, o.debayer ? 3u : 1u};
  const std::uint32_t mem_length = C_GetMORVAXMemLength(h);
  const auto buffer = frame_buffer_size(image_w, image_h, s.frame, mem_length);
  if (!buffer)
    throw Failure{"C_GetMORVAXMemLength reported a frame size of " + std::to_string(mem_length) +
                  " bytes, beyond the largest frame of the " + std::to_string(image_w) + "x" +
                  std::to_string(image_h) + " chip (a frame of " + describe(s.frame) +
                  " was asked for)"};
  s.buffer_bytes = *buffer;
  setup_ = s;
  return s;
}

bool Camera::regulate_temperature(const Options &o,
                                  const std::function<void(const std::string &)> &progress) {
  if (!o.cooler_c) return true;
  MORVAX_HANDLE h = handle_;
  check("C_SetMORVAXParam_TargetTemperature", C_SetMORVAXParam_TargetTemperature(h, *o.cooler_c),
        "the camera refused cooler target " + number(*o.cooler_c) + " C");
  if (!o.wait_tolerance_c) return true;
  const auto start = steady::now();
  const auto limit = std::chrono::duration<double>(o.wait_timeout_s);
  for (;;) {
    const double t = C_GetMORVAXParam_CurTempture(h);
    if (!std::isfinite(t)) throw Failure{"the camera reports no sensor temperature"};
    if (std::fabs(t - *o.cooler_c) <= *o.wait_tolerance_c) break;
    if (steady::now() - start > limit)
      throw Failure{"the sensor did not reach " + number(*o.cooler_c) + " C within " +
                    number(*o.wait_tolerance_c) + " C in " + number(o.wait_timeout_s) +
                    " s (it is at " + number(t) + " C)"};
    char text[96];
    std::snprintf(text, sizeof text, "cooling: sensor at %.1f C, target %.1f C", t, *o.cooler_c);
    progress(text);
    if (!sleep_unless_interrupted(std::chrono::milliseconds(200))) return false;
  }
  progress("");
  return true;
}

double Camera::temperature() {
  return C_GetMORVAXParam_CurTempture(handle_);
}

void Camera::check_frame(const FrameData &frame, const char *call) const {
  if (!frame_accepted(setup_.frame, frame.size, frame.shape))
    throw Failure{std::string(call) + " delivered a frame of " + describe(frame.shape) +
                  " where one of " + describe(setup_.frame) + " was asked for: it is not written"};
}

void Camera::take_single(FrameData &frame) {
  check("C_ExpMORVAXSingleFrame", C_ExpMORVAXSingleFrame(handle_), "cannot start the exposure");
  exposing_ = true;
  std::atomic<bool> cancelled{false};
  std::uint32_t status = 0;
  {
    CancelOnSignal watch(handle_, cancelled);
    status = C_GetMORVAXSingleFrame(handle_, &frame.shape.width, &frame.shape.height,
                                    &frame.shape.bits, &frame.shape.channels, frame.bytes);
  }
  if (cancelled) {
    // The watcher's cancel ended the exposure; nothing is left to cancel.
    exposing_ = false;
    throw Interrupted{};
  }
  exposing_ = false;
  check("C_GetMORVAXSingleFrame", status, "cannot read the frame");
  check_frame(frame, "C_GetMORVAXSingleFrame");
}

void Camera::start_live() {
  check("C_BeginMORVAXLive", C_BeginMORVAXLive(handle_), "cannot start live capture");
  live_ = true;
}

bool Camera::read_live(FrameData &frame, std::uint32_t &status) {
  status = C_GetMORVAXLiveFrame(handle_, &frame.shape.width, &frame.shape.height, &frame.shape.bits,
                                &frame.shape.channels, frame.bytes);
  if (status != 0) return false;
  check_frame(frame, "C_GetMORVAXLiveFrame");
  return true;
}

void Camera::stop_live() {
  if (!live_) return;
  live_ = false;
  warn("C_StopMORVAXLive", C_StopMORVAXLive(handle_));
}

void Camera::list(std::ostream &out) {
  const std::uint32_t cameras = C_ScanMORVAX();
  if (cameras == 0) throw Failure{"no camera found"};
  out << "index  identifier                                sensor       size         read modes\n";
  for (std::uint32_t i = 0; i < cameras; ++i) {
    char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
    if (C_GetMORVAXId(i, id) != 0) {
      out << i << "      (cannot read its identifier)\n";
      continue;
    }
    const std::string name = text_of(id);
    MORVAX_HANDLE h = C_OpenMORVAX(id);
    char line[256];
    if (!h) {
      std::snprintf(line, sizeof line, "%-6u %-41s (cannot be opened: in use?)\n", i, name.c_str());
      out << line;
      continue;
    }
    handle_ = h;
    std::string sensor = "?", size = "?", modes;
    double cw = 0, ch = 0, pw = 0, ph = 0;
    std::uint32_t iw = 0, ih = 0, bits = 0;
    if (C_InitMORVAX(h) == 0) sensor = C_SetMORVAXDebayerOnOff(h, 1) == 0 ? "colour" : "monochrome";
    if (C_GetMORVAXChipInfo(h, &cw, &ch, &iw, &ih, &pw, &ph, &bits) == 0) {
      size = std::to_string(iw) + "x" + std::to_string(ih);
      sensor += " " + std::to_string(bits) + "-bit";
    }
    std::uint32_t count = 0;
    if (C_GetMORVAXReadModeNumber(h, &count) == 0)
      for (std::uint32_t m = 0; m < count && m < 64; ++m) {
        char mode[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
        if (C_GetMORVAXReadModeName(h, m, mode) != 0) continue;
        modes += (modes.empty() ? "" : ", ") + std::to_string(m) + " " + text_of(mode);
      }
    warn("C_CloseMORVAX", C_CloseMORVAX(std::exchange(handle_, nullptr)));
    std::snprintf(line, sizeof line, "%-6u %-41s %-12s %-12s ", i, name.c_str(), sensor.c_str(),
                  size.c_str());
    out << line << (modes.empty() ? "-" : modes) << "\n";
  }
}

}  // namespace morvax_capture

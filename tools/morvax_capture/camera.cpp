#include "camera.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <thread>

#include "interrupt.h"
#include "morvax/client/call_error.h"
#include "morvax/client/interrupt.h"
#include "morvax/client/sdk_text.h"

namespace morvax_capture {

namespace {

namespace client = morvax::client;
using client::CallStatus;
using client::Control;
using steady = std::chrono::steady_clock;

void check(const CallStatus &call, const std::string &doing) {
  if (!call.ok()) throw Failure{doing + ": " + call.message()};
}

// A setting the session refuses before any call (outside the contract's
// range): the command line checks the same ranges, so this is a fault of
// the tool's, said as the camera's refusal.
void check_control(client::CameraSession &session, Control control, double value,
                   const std::string &doing) {
  try {
    check(session.set_control(control, value), doing);
  } catch (const client::SettingError &e) {
    throw Failure{doing + ": " + e.what()};
  }
}

// %g keeps messages short: -10.0 prints as -10, where std::to_string would give -10.000000. It
// keeps six significant digits, so it suits messages only.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Sleeps up to `duration` in short steps; false when a signal came.
bool sleep_unless_interrupted(steady::duration duration) {
  // The steps are at most 20 ms, which bounds how long a signal waits to be noticed. If the end
  // passes between the loop test and the subtraction, the negative duration makes sleep_for return
  // at once.
  const auto end = steady::now() + duration;
  while (steady::now() < end) {
    if (interrupt_signal()) return false;
    std::this_thread::sleep_for(
        std::min<steady::duration>(end - steady::now(), std::chrono::milliseconds(20)));
  }
  return !interrupt_signal();
}

std::span<std::uint8_t> buffer_of(FrameData &frame) {
  return {frame.bytes, static_cast<std::size_t>(frame.size)};
}

// A read that is not the frame asked for, in the tool's words.
Failure read_failure(const client::FrameRead &read, const char *doing) {
  // Only a failed SDK call has a status worth quoting; the other outcomes are described by the
  // read itself. The Failure is returned, not thrown, so the caller's throw stays visible.
  if (read.outcome == client::ReadOutcome::sdk_failed)
    return Failure{std::string(doing) + ": " + read.call.message()};
  return Failure{read.message() + ": it is not written"};
}

}  // namespace

std::string describe(const FrameShape &s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + ", " +
         std::to_string(s.bits_per_pixel) + " bits, " + std::to_string(s.channels) + " channel(s)";
}

// If the SDK does not start, the constructor throws and ~Camera() never runs, so the callback
// hears nothing. Whatever the callback captures must outlive the Camera, since the destructor may
// still call it.
Camera::Camera(ShutdownFault fault) : fault_(std::move(fault)) {
  check(session_.start_sdk(), "cannot start the camera SDK");
}

Camera::~Camera() {
  finish();
}

// Never turns a failed call into an exception, because it runs in the destructor and while another
// exception unwinds. The callback must not throw either. With an empty callback the failure is
// dropped.
void Camera::shutdown_step(const CallStatus &call, const char *doing) {
  if (!call.ok() && fault_) fault_(std::string(doing) + ": " + call.message());
}

void Camera::finish() {
  watch_.reset();
  if (session_.is_live()) shutdown_step(session_.stop_live(), "cannot stop live capture");
  if (exposing_) {
    exposing_ = false;
    shutdown_step(session_.cancel(), "cannot cancel the exposure");
  }
  shutdown_step(session_.close(), "cannot close the camera");
  shutdown_step(session_.release_sdk(), "cannot release the camera SDK");
}

double Camera::held(Control control) {
  const std::optional<double> value = session_.held(control);
  if (!value)
    throw Failure{std::string("the camera's ") + client::control_facts(control).name +
                  " is not known: a header cannot say it"};
  return *value;
}

// A gain or offset the camera refuses only changes what labels the frames:
// the run goes on with what the camera holds, and says so.
void Camera::set_label(Control control, double value, CameraSetup &setup) {
  const std::string name = client::control_facts(control).name;
  const CallStatus call = session_.set_control(control, value);
  if (call.ok()) return;
  const std::string doing = "the camera refused " + name + " " + number(value);
  // A value the contract refuses is the tool's own fault.
  if (!call.called()) throw Failure{doing + ": " + call.message()};
  const std::optional<double> now = session_.held(control);
  if (!now) throw Failure{doing + ": " + call.message() + ", and what it holds is not known"};
  setup.refused.push_back({name, value, *now, call.message()});
}

// The camera named `wanted` among the `cameras` a scan found; a name that
// matches none is refused with the identifiers there are.
void Camera::find(const std::string &wanted, std::uint32_t cameras, client::SdkText &id) {
  if (session_.find_camera(wanted, cameras, id)) return;
  std::string found;
  for (std::uint32_t i = 0; i < cameras; ++i) {
    if (!session_.camera_id(i, id).ok()) {
      found += "\n  " + std::to_string(i) + "  (its identifier cannot be read)";
      continue;
    }
    found += "\n  " + std::to_string(i) + "  " + client::printable(id).c_str();
  }
  throw Failure{"--camera " + std::string(client::printable(client::SdkText(wanted)).c_str()) +
                ": no camera has this identifier; the cameras found:" + found};
}

CameraSetup Camera::bring_up(const Options &o) {
  CameraSetup s;
  const std::uint32_t cameras = session_.scan();
  if (cameras == 0) throw Failure{"no camera found"};
  client::SdkText id;
  if (o.camera_id) {
    find(*o.camera_id, cameras, id);
  } else {
    if (o.camera >= cameras)
      throw Failure{"--camera " + std::to_string(o.camera) + ": only " + std::to_string(cameras) +
                    " camera(s) found"};
    check(session_.camera_id(o.camera, id), "cannot read the camera identifier");
  }
  s.id = id.str();
  if (!session_.open(id))
    throw Failure{"cannot open camera '" + std::string(client::printable(id).c_str()) + "'"};

  std::uint32_t modes = 0;
  check(session_.read_mode_count(modes), "cannot read the read modes");
  if (o.read_mode >= modes)
    throw Failure{"--read-mode " + std::to_string(o.read_mode) + ": the camera has " +
                  std::to_string(modes) + " read mode(s)"};
  client::SdkText mode_name;
  check(session_.read_mode_name(o.read_mode, mode_name), "cannot read the read mode's name");
  s.read_mode = mode_name.str();
  check(session_.set_read_mode(o.read_mode),
        "the camera refused read mode " + std::to_string(o.read_mode));
  check(session_.set_stream_mode(o.count ? client::StreamMode::live
                                         : client::StreamMode::single_frame),
        "the camera refused the stream mode");
  check(session_.init_camera(), "cannot initialise the camera");
  if (o.debayer) {
    check(session_.set_debayer(true), "the camera cannot debayer");
  } else if (o.bayer.empty()) {
    check(session_.set_debayer(false), "the camera refused debayer off");
  } else {
    // A mosaic is given for a colour sensor only: one that can debayer.
    bool colour = false;
    check(session_.probe_colour(colour), "the camera refused debayer off");
    if (!colour)
      throw Failure{"--bayer " + o.bayer +
                    ": the camera's sensor is monochrome (it cannot debayer), so its frames "
                    "have no mosaic"};
  }
  check(session_.set_bits(o.bits), "the camera refused " + std::to_string(o.bits) + " bits");

  client::ChipInfo chip;
  check(session_.chip_info(chip), "cannot read the chip information");
  s.pixel_width_um = chip.pixel_width_um;
  s.pixel_height_um = chip.pixel_height_um;

  check(session_.set_binning(o.bin_x, o.bin_y),
        "the camera refused binning " + std::to_string(o.bin_x) + "x" + std::to_string(o.bin_y));
  const std::uint32_t binned_w = chip.image_width / o.bin_x, binned_h = chip.image_height / o.bin_y;
  Region region = o.region.value_or(Region{0, 0, binned_w, binned_h});
  if (std::uint64_t{region.x} + region.width > binned_w ||
      std::uint64_t{region.y} + region.height > binned_h || region.width == 0 || region.height == 0)
    throw Failure{"--region " + std::to_string(region.x) + "," + std::to_string(region.y) + "," +
                  std::to_string(region.width) + "," + std::to_string(region.height) +
                  " does not fit the " + std::to_string(binned_w) + "x" + std::to_string(binned_h) +
                  " binned chip"};
  check(session_.set_region({region.x, region.y, region.width, region.height}),
        "the camera refused the region");
  s.region_x = region.x;
  s.region_y = region.y;

  // The values are the camera's own steps already (options.cpp rounds).
  // Gain and offset after the read mode and the bits, which may put them
  // back, then exposure and traffic: the order cameras need.
  set_label(Control::gain, o.gain, s);
  set_label(Control::offset, o.offset, s);
  check_control(session_, Control::exposure, o.exposure_ms * 1000.0,
                "the camera refused exposure " + number(o.exposure_ms) + " ms");
  if (o.traffic)
    check_control(session_, Control::traffic, *o.traffic,
                  "the camera refused traffic " + number(*o.traffic));
  s.exposure_us = held(Control::exposure);
  s.gain = held(Control::gain);
  s.offset = held(Control::offset);

  s.frame = session_.requested_frame();
  const client::BufferSize buffer = session_.frame_buffer_size();
  if (!buffer.ok())
    throw Failure{"C_GetMORVAXMemLength and the settings give no frame buffer for a frame of " +
                  describe(s.frame) + " on the " + std::to_string(chip.image_width) + "x" +
                  std::to_string(chip.image_height) + " chip: " + client::describe(buffer.fault)};
  s.buffer_bytes = buffer.bytes;
  return s;
}

bool Camera::regulate_temperature(const Options &o,
                                  const std::function<void(const std::string &)> &progress) {
  if (!o.cooler_c) return true;
  check_control(session_, Control::target_temperature, *o.cooler_c,
                "the camera refused cooler target " + number(*o.cooler_c) + " C");
  // Without a tolerance the target is set but not waited for, and progress is never called.
  if (!o.wait_tolerance_c) return true;
  const auto start = steady::now();
  const auto limit = std::chrono::duration<double>(o.wait_timeout_s);
  for (;;) {
    const double t = temperature();
    // A NaN would fail the tolerance test on every pass and end as a misleading timeout, so it is
    // refused at once.
    if (!std::isfinite(t)) throw Failure{"the camera reports no sensor temperature"};
    // Tested before the time limit, so a reading within tolerance counts even when time has run
    // out. With target -10 and tolerance 0.5, -9.6 ends the wait and -9.4 does not.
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
  // The empty text tells the callback that the wait is over; it is not sent when a signal or a
  // Failure ends the wait.
  progress("");
  return true;
}

// The value is passed on unchecked: regulate_temperature() tests that it is finite, while
// capture() stores it with the frame as it comes.
double Camera::temperature() {
  return session_.read_control(Control::current_temperature);
}

void Camera::take_single(FrameData &frame, double margin_s) {
  const CallStatus exposed = session_.expose();
  if (!exposed.ok() && !session_.camera_listed())
    throw CameraLost{"cannot start the exposure: " + exposed.message() +
                     ": the camera is gone from the bus"};
  check(exposed, "cannot start the exposure");
  exposing_ = true;
  const double bound_s = client::read_bound_s(session_.held(Control::exposure).value_or(0) / 1e6,
                                              frame.size, margin_s);
  client::FrameRead read;
  bool stuck = false, closed = false;
  {
    // A signal during the read cancels it: the read returns at once.
    client::CancelOnInterrupt cancel(session_);
    client::ReadWatch watch(session_, std::chrono::duration<double>(bound_s));
    read = session_.read_single_frame(buffer_of(frame));
    stuck = watch.fired();
    closed = watch.closed();
  }
  if (read.called()) exposing_ = false;
  frame.shape = read.reported;
  frame.time = read.time;
  if (interrupt_signal()) throw Interrupted{};
  if (stuck)
    throw CameraLost{"the frame's read did not return within " + number(bound_s) +
                     " s (the exposure, its readout and --read-margin): it was cancelled" +
                     (closed ? ", and the camera closed under it" : "")};
  if (!read.ok() && read.outcome == client::ReadOutcome::sdk_failed && !session_.camera_listed())
    throw CameraLost{"cannot read the frame: " + read.call.message() +
                     ": the camera is gone from the bus"};
  if (!read.ok()) throw read_failure(read, "cannot read the frame");
}

bool Camera::gone() {
  return !session_.camera_listed();
}

std::string Camera::reconnect(double timeout_s) {
  exposing_ = false;
  try {
    return client::reconnect(session_, std::chrono::duration<double>(timeout_s),
                             [] { return interrupt_signal() != 0; })
        .message();
  } catch (const client::ReconnectError &e) {
    if (interrupt_signal()) throw Interrupted{};
    throw Failure{e.what()};
  }
}

void Camera::watch_reads(double bound_s) {
  watch_.reset();
  watch_ = std::make_unique<client::ReadWatch>(session_, std::chrono::duration<double>(bound_s));
}

bool Camera::read_stuck() {
  return watch_ && watch_->take_fired();
}

void Camera::start_live() {
  check(session_.start_live(), "cannot start live capture");
}

bool Camera::read_live(FrameData &frame, std::uint32_t &status) {
  const client::FrameRead read = session_.read_live_frame(buffer_of(frame));
  status = read.call.status;
  frame.shape = read.reported;
  frame.time = read.time;
  if (read.ok()) return true;
  if (read.outcome == client::ReadOutcome::sdk_failed) return false;
  throw read_failure(read, "cannot read a live frame");
}

void Camera::stop_live() {
  // Reports a failure instead of throwing, since capture() also calls this from a catch block that
  // must go on to finish the pipeline and rethrow.
  if (session_.is_live()) shutdown_step(session_.stop_live(), "cannot stop live capture");
}

void Camera::list(std::ostream &out) {
  const std::uint32_t cameras = session_.scan();
  if (cameras == 0) throw Failure{"no camera found"};
  out << "index  identifier                                sensor            size       read "
         "modes\n";
  for (std::uint32_t i = 0; i < cameras; ++i) {
    client::SdkText id;
    char line[256];
    // Trouble with one camera costs only its own details: the row says what could not be read and
    // the listing goes on.
    if (!session_.camera_id(i, id).ok()) {
      std::snprintf(line, sizeof line, "%-6u (its identifier cannot be read)\n", i);
      out << line;
      continue;
    }
    const std::string name = client::printable(id).c_str();
    if (!session_.open(id)) {
      std::snprintf(line, sizeof line, "%-6u %-41s (cannot be opened: in use?)\n", i, name.c_str());
      out << line;
      continue;
    }
    std::string sensor = "?", size = "?", modes;
    bool colour = false;
    // The colour probe runs only after a successful initialisation; if either fails, the sensor
    // stays "?" and may still gain its bit depth below.
    if (session_.init_camera().ok() && session_.probe_colour(colour).ok())
      sensor = colour ? "colour" : "monochrome";
    client::ChipInfo chip;
    if (session_.chip_info(chip).ok()) {
      size = std::to_string(chip.image_width) + "x" + std::to_string(chip.image_height);
      sensor += ' ';
      sensor += std::to_string(chip.bits_per_pixel);
      sensor += "-bit";
    }
    std::uint32_t count = 0;
    // At most 64 modes are listed, which bounds the loop whatever count is reported. Modes whose
    // names cannot be read are skipped, and the others keep their own numbers.
    if (session_.read_mode_count(count).ok())
      for (std::uint32_t m = 0; m < count && m < 64; ++m) {
        client::SdkText mode;
        if (!session_.read_mode_name(m, mode).ok()) continue;
        modes +=
            (modes.empty() ? "" : ", ") + std::to_string(m) + " " + client::printable(mode).c_str();
      }
    // Closed before the next pass opens another camera through the same session.
    shutdown_step(session_.close(), "cannot close the camera");
    std::snprintf(line, sizeof line, "%-6u %-41s %-17s %-10s ", i, name.c_str(), sensor.c_str(),
                  size.c_str());
    // The modes are streamed separately because 64 names could overrun the 256-byte line, which
    // snprintf would cut short.
    out << line << (modes.empty() ? "-" : modes) << "\n";
  }
}

}  // namespace morvax_capture

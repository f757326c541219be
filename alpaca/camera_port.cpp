// The camera through the client layer (clients/): its session, its
// frame-buffer rule, its names of failed calls, the contract's ranges.
#include "camera_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <morvax/client/camera_session.h>
#include <morvax/client/contract.h>
#include <morvax/client/reconnect.h>

namespace morvax_alpaca {

namespace mc = morvax::client;

namespace {

// Runs `f`, turning the client layer's failures into CameraError.
template <class F>
auto guarded(F &&f) {
  try {
    // The result of `f`, or nothing for a void one, passes straight through. Just the four
    // client-layer types below are converted; a CameraError thrown inside `f` leaves unchanged.
    return f();
  } catch (const mc::CallError &e) {
    throw CameraError(e.what());
  } catch (const mc::FrameError &e) {
    throw CameraError(e.what());
  } catch (const mc::SessionError &e) {
    throw CameraError(e.what());
  } catch (const mc::SettingError &e) {
    throw CameraError(e.what());
  }
}

ControlRange range_of(mc::Control control) {
  // The order follows ControlRange: min, max, start. The contract's `initial` becomes `start`,
  // which open() later records as the setting in force.
  const mc::ControlFacts &f = mc::control_facts(control);
  return {f.min, f.max, f.initial};
}

}  // namespace

// The server's defaults are the client layer's rule.
static_assert(PortOptions{}.reconnect_timeout_s == mc::reconnect_timeout_s &&
              PortOptions{}.read_margin_s == mc::read_bound_margin_s);

// Defined here so that the header needs only the forward declaration and its users never see the
// client layer's types.
struct CameraPort::Session {
  mc::CameraSession session;
};

const CameraRanges &camera_ranges() {
  // Built on the first call and shared afterwards, so the returned reference stays valid. The
  // entries must stand in the order of CameraRanges' members, since nothing but position ties them
  // together.
  static const CameraRanges ranges{
      range_of(mc::Control::gain),
      range_of(mc::Control::offset),
      range_of(mc::Control::exposure),
      range_of(mc::Control::target_temperature),
  };
  return ranges;
}

std::vector<std::string> scan_cameras() {
  return guarded([] {
    mc::CameraSession session;
    session.start_sdk().check();
    std::vector<std::string> ids;
    const std::uint32_t count = session.scan();
    // At most 64 identifiers are read, even if the scan reports a larger count.
    for (std::uint32_t i = 0; i < count && i < 64; ++i) {
      mc::SdkText id;
      session.camera_id(i, id).check();
      ids.push_back(id.str());
    }
    session.release_sdk().check();  // unless a camera holds it
    // Sorted because the place in this list becomes the device number: a scan that finds "B" and
    // then "A" still gives A number 0 and B number 1.
    std::stable_sort(ids.begin(), ids.end());
    return ids;
  });
}

std::unique_ptr<CameraPort> CameraPort::open(const std::string &id, const PortOptions &options) {
  // The constructor is private, so std::make_unique cannot reach it. Held by unique_ptr from the
  // start, a port whose opening fails below is destroyed on the way out, and its destructor ends
  // the session.
  std::unique_ptr<CameraPort> port(new CameraPort);
  port->options_ = options;
  port->s_ = std::make_unique<Session>();
  mc::CameraSession &s = port->s_->session;
  guarded([&] {
    s.open_id(id);
    port->id_ = id;
    std::uint32_t modes = 0;
    s.read_mode_count(modes).check();
    // At most 16 names are kept. A name's index is the read-mode number the camera is given, so
    // the list must stay in this order.
    for (std::uint32_t i = 0; i < modes && i < 16; ++i) {
      mc::SdkText name;
      s.read_mode_name(i, name).check();
      port->read_modes_.push_back(name.str());
    }
    // Mode 0 is selected next, so a camera that reports no mode is refused before that call.
    if (port->read_modes_.empty())
      throw CameraError("C_GetMORVAXReadModeNumber reported no read mode");
    s.set_read_mode(0).check();
    s.set_stream_mode(mc::StreamMode::single_frame).check();
    s.init_camera().check();
    // Frames stay raw; a colour sensor's keep their mosaic.
    s.probe_colour(port->colour_).check();
    s.set_bits(16).check();
    mc::ChipInfo info;
    s.chip_info(info).check();
    // Checked before the size is used for the region: 0 and anything above 65535 are refused,
    // while 65535 itself passes.
    if (info.image_width == 0 || info.image_height == 0 || info.image_width > 65535 ||
        info.image_height > 65535)
      throw CameraError("C_GetMORVAXChipInfo gave an image of " + std::to_string(info.image_width) +
                        " x " + std::to_string(info.image_height));
    ChipInfo &chip = port->chip_;
    chip.width = info.image_width;
    chip.height = info.image_height;
    chip.pixel_width_um = info.pixel_width_um;
    chip.pixel_height_um = info.pixel_height_um;
    // A depth of 0 or above 16 is taken as 16; a reported 12 stays 12.
    chip.bits_per_pixel =
        info.bits_per_pixel == 0 || info.bits_per_pixel > 16 ? 16 : info.bits_per_pixel;
    s.set_binning(1, 1).check();
    s.set_region({0, 0, chip.width, chip.height}).check();
  });
  // Records what the camera has now, against which apply_and_expose() compares. The fields not
  // assigned here rely on FrameSettings' defaults (read mode 0, 16 bits, binning 1 x 1, origin 0,
  // 0) being the values sent above; change one side and the other must follow.
  FrameSettings &a = port->applied_;
  a.width = port->chip_.width;
  a.height = port->chip_.height;
  const CameraRanges &r = camera_ranges();
  a.gain = r.gain.start;
  a.offset = r.offset.start;
  a.exposure_us = r.exposure_us.start;
  return port;
}

// Defined here, where Session is complete, because the unique_ptr member needs the full type to
// destroy it; the destructor is here for the same reason.
CameraPort::CameraPort() = default;

void CameraPort::close() {
  mc::CameraSession &s = s_->session;
  // Both calls are made before either status is checked, since check() throws and a failed close
  // would otherwise skip the release. If both fail, the caller gets the close's text.
  const mc::CallStatus closed = s.close();
  const mc::CallStatus released = s.release_sdk();
  guarded([&] {
    closed.check();
    released.check();
  });
}

CameraPort::~CameraPort() {
  // `s_` is null only if opening failed before the session was made.
  if (s_) s_->session.end();  // cancels a read, closes, releases with the last camera
}

void CameraPort::start_exposure(const FrameSettings &s) {
  try {
    apply_and_expose(s);
  } catch (const CameraError &e) {
    // A camera still on the bus failed for some other reason, such as a refused setting, so the
    // original error goes to the caller without a reconnect.
    if (s_->session.camera_listed()) throw;
    const std::string done = recover(std::string(e.what()) + ": the camera is gone from the bus");
    std::fprintf(stderr, "morvax_alpaca: %s\n", done.c_str());
    std::fflush(stderr);
    // Tried once more on the reopened camera. A failure here goes to the caller; there is no
    // second recovery.
    apply_and_expose(s);
  }
}

std::string CameraPort::recover(const std::string &what) {
  if (options_.reconnect_timeout_s <= 0) {
    // The handle of a camera that went is released at once.
    static_cast<void>(s_->session.close());
    throw CameraError(what + " (--reconnect-timeout 0: disconnect and connect again)");
  }
  try {
    // The wait asks the lambda whether to give up, which lets stop_waiting() end it from another
    // thread. On success the text says what happened and then what was done.
    return what + "; " +
           mc::reconnect(s_->session, std::chrono::duration<double>(options_.reconnect_timeout_s),
                         [this] { return stop_waiting_.load(); })
               .message();
  } catch (const mc::ReconnectError &e) {
    throw CameraError(what + "; " + e.what() + ": disconnect and connect again");
  }
}

void CameraPort::stop_waiting() {
  // Nothing clears this flag, so later recoveries on this port also find it set.
  stop_waiting_ = true;
}

void CameraPort::apply_and_expose(const FrameSettings &s) {
  mc::CameraSession &session = s_->session;
  FrameSettings &a = applied_;
  // Cameras put gain and offset back at a read-mode or bit-depth change:
  // what was applied before is not known to hold, and is set again.
  const auto mode_changed = [&a] {
    // NaN compares unequal to every number, itself included. With gain 10 in force, a request for
    // 10 is skipped; after a mode change the stored gain is NaN, so 10 differs from it and is sent
    // again.
    for (const mc::Control control : mc::reset_by_mode_change)
      if (control == mc::Control::gain)
        a.gain = std::numeric_limits<double>::quiet_NaN();
      else if (control == mc::Control::offset)
        a.offset = std::numeric_limits<double>::quiet_NaN();
  };
  guarded([&] {
    if (s.read_mode != a.read_mode) {
      session.set_read_mode(s.read_mode).check();
      // Recorded only after check() has passed, as with each setting below: a failed call leaves
      // the old value, and the next exposure tries that setting again.
      a.read_mode = s.read_mode;
      mode_changed();
    }
    if (s.bits != a.bits) {
      session.set_bits(s.bits).check();
      a.bits = s.bits;
      mode_changed();
    }
    // Binning selects the whole binned chip, so the region follows it.
    const bool rebin = s.bin_x != a.bin_x || s.bin_y != a.bin_y;
    if (rebin) {
      session.set_binning(s.bin_x, s.bin_y).check();
      a.bin_x = s.bin_x;
      a.bin_y = s.bin_y;
    }
    if (rebin || s.x != a.x || s.y != a.y || s.width != a.width || s.height != a.height) {
      session.set_region({s.x, s.y, s.width, s.height}).check();
      a.x = s.x, a.y = s.y, a.width = s.width, a.height = s.height;
    }
    // In the camera's order (gain, offset, exposure), after the region.
    const std::pair<double FrameSettings::*, mc::Control> controls[] = {
        {&FrameSettings::gain, mc::Control::gain},
        {&FrameSettings::offset, mc::Control::offset},
        {&FrameSettings::exposure_us, mc::Control::exposure}};
    // Stops the build if the contract's order changes and the table above does not.
    static_assert(mc::camera_order[0] == mc::Control::gain &&
                  mc::camera_order[1] == mc::Control::offset &&
                  mc::camera_order[2] == mc::Control::exposure);
    for (const auto &[field, control] : controls)
      if (s.*field != a.*field) {
        session.set_control(control, s.*field).check();
        a.*field = s.*field;
      }
    session.expose().check();
  });
}

void CameraPort::prepare_frame(Frame &frame) {
  // The size depends on the settings in force, so this belongs after start_exposure() and before
  // read_frame(), which reads into the storage sized here.
  const mc::BufferSize size = s_->session.frame_buffer_size();
  if (!size.ok())
    throw CameraError(std::string("C_GetMORVAXMemLength and the settings give no frame buffer: ") +
                      mc::describe(size.fault));
  frame.bytes.resize(size.bytes);
}

void CameraPort::read_frame(Frame &frame) {
  mc::CameraSession &session = s_->session;
  // The exposure is converted to seconds, 2500000 us being 2.5 s; the buffer's size and the margin
  // also go into the bound.
  const double bound_s =
      mc::read_bound_s(applied_.exposure_us / 1e6, frame.bytes.size(), options_.read_margin_s);
  mc::FrameRead read;
  bool stuck = false;
  // Cleared before the read starts, so that a cancel() from an earlier exposure does not hide a
  // lost camera.
  cancelled_ = false;
  {
    // The inner scope ends the watch before recover() works on the same session.
    mc::ReadWatch watch(session, std::chrono::duration<double>(bound_s));
    read = session.read_single_frame(frame.bytes);
    stuck = watch.fired();
  }
  std::string lost;
  // Tested first: once the watch has fired the frame counts as lost, whatever the read returned.
  if (stuck) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the frame's read did not return within %.3g s (exposure, readout and "
                  "--read-margin): it was cancelled",
                  bound_s);
    lost = text;
  } else if (!read.ok() && read.outcome == mc::ReadOutcome::sdk_failed && !cancelled_ &&
             !session.camera_listed()) {
    lost = read.message() + ": the camera is gone from the bus";
  }
  // Thrown even when the recovery succeeds, because the reopened camera has no frame to give. If
  // the recovery fails, recover() throws its own error instead.
  if (!lost.empty()) throw CameraError(recover(lost) + "; the exposure is lost: start it again");
  // Other failures, a cancelled read among them, are thrown here without reopening the camera.
  guarded([&] { read.check(); });
  frame.width = read.reported.width;
  frame.height = read.reported.height;
  frame.bits = read.reported.bits_per_pixel;
  frame.channels = read.reported.channels;
  frame.start_us = read.time.start_us;
  frame.end_us = read.time.end_us;
  frame.uncertainty_us = read.time.uncertainty_us;
}

void CameraPort::cancel() {
  // A read this cancel ends is no camera gone.
  cancelled_ = true;
  // Comes after the flag is set; otherwise the waiting read could fail and test `cancelled_` too
  // early.
  guarded([&] { s_->session.cancel().check(); });
}

double CameraPort::temperature() {
  return s_->session.read_control(mc::Control::current_temperature);
}

void CameraPort::set_target_temperature(double celsius) {
  // Not part of `applied_`, so the value is sent on every call, as is the cooler's power.
  guarded([&] { s_->session.set_control(mc::Control::target_temperature, celsius).check(); });
}

void CameraPort::set_cooler_power(double percent) {
  guarded([&] { s_->session.set_control(mc::Control::cooler_pwm, percent).check(); });
}

}  // namespace morvax_alpaca

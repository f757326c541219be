// The session's calls. Nothing here throws or allocates (the messages and
// the throwing whole-way-in helpers are in session_text.cpp and
// session_setup.cpp), so that a program using only these, as the demos do,
// links no exception support.
#include "morvax/client/camera_session.h"

#include <limits>

// The simulated camera's codes (no new live frame); a plain C header.
#include "../../sim/morvax_sim.h"

namespace morvax::client {

namespace {

using detail::Guard;

// The SDK's resources are the process's: started by the first session that
// holds them, released by the last.
detail::Mutex sdk_mutex;
// Counts the sessions whose holds_sdk_ is set; both change together under sdk_mutex.
int sdk_holders = 0;
// Kept so that a session joining later reports how the one real start went.
std::uint32_t sdk_start_status = 0;

constexpr const char *no_camera = "no camera is open";

CallStatus not_open(const char *export_name) {
  return CallStatus::refused(export_name, Refusal::not_open, no_camera);
}

const char *why_refused(ValueFault fault) {
  switch (fault) {
    case ValueFault::none:
      break;
    case ValueFault::not_finite:
      return "the value is not a finite number";
    case ValueFault::below_range:
      return "the value is below the control's range";
    case ValueFault::above_range:
      return "the value is above the control's range";
    case ValueFault::read_only:
      return "the control is read only";
  }
  return "the value is refused";
}

// A lock released for the length of a call.
class Unlocked {
 public:
  // The caller must hold the mutex. It is held again when the scope ends, but session members read
  // before the scope may have changed by then.
  explicit Unlocked(detail::Mutex &m) : m_(m) { m_.unlock(); }
  ~Unlocked() { m_.lock(); }
  Unlocked(const Unlocked &) = delete;
  Unlocked &operator=(const Unlocked &) = delete;

 private:
  detail::Mutex &m_;
};

}  // namespace

// Taken from the control table, so that bits_ and the held value of the bits control start out
// equal.
std::uint32_t CameraSession::initial_bits() {
  return static_cast<std::uint32_t>(control_facts(Control::bits).initial);
}

CameraSession::~CameraSession() {
  end();
}

// May be repeated: a session counts once. With two sessions the first makes the SDK call and
// brings the count to 1, the second only raises it to 2 and gets the stored status.
CallStatus CameraSession::start_sdk() {
  Guard sdk(sdk_mutex);
  if (!holds_sdk_) {
    if (sdk_holders == 0) sdk_start_status = C_InitMORVAXResource();
    ++sdk_holders;
    holds_sdk_ = true;
  }
  return {"C_InitMORVAXResource", sdk_start_status};
}

CallStatus CameraSession::release_sdk() {
  Guard sdk(sdk_mutex);
  if (!holds_sdk_) return {"C_ReleaseMORVAXResource", 0};
  holds_sdk_ = false;
  // Other sessions still hold the resources, so nothing is released yet and that counts as
  // success.
  if (--sdk_holders > 0) return {"C_ReleaseMORVAXResource", 0};
  return MORVAX_CLIENT_CALL(C_ReleaseMORVAXResource);
}

std::uint32_t CameraSession::scan() {
  return C_ScanMORVAX();
}

CallStatus CameraSession::camera_id(std::uint32_t index, SdkText &id) {
  return MORVAX_CLIENT_CALL(C_GetMORVAXId, index, id.buffer());
}

// False has two meanings: a camera was already open, and its state is left alone, or the SDK gave
// no handle, and the records below have been reset anyway.
bool CameraSession::open(SdkText &id) {
  Guard lock(mutex_);
  if (handle_ != nullptr) return false;
  handle_ = C_OpenMORVAX(id.c_str());
  // Kept after a failed open and after a close, because camera_listed() looks for this id later.
  if (handle_ != nullptr) opened_id_ = id;
  // What was recorded belonged to the camera before; none of it may be taken for a setting of this
  // one.
  read_mode_made_.reset();
  stream_mode_made_.reset();
  init_made_ = false;
  debayer_made_.reset();
  binning_made_ = false;
  live_ = false;
  debayered_ = false;
  bits_ = initial_bits();
  bin_x_ = bin_y_ = 1;
  region_.reset();
  chip_ = {};
  sizing_changed();
  for (const ControlFacts &f : controls()) {
    const std::size_t i = control_index(f.control);
    // A read-only control has no held value. The others are taken to be at the table's start value
    // until a setter changes them.
    held_[i] = f.read_only ? std::nullopt : std::optional<double>(f.initial);
    requested_[i].reset();
  }
  return handle_ != nullptr;
}

// Runs with mutex_ held, after the camera took a new read mode or bit depth. The listed controls
// can no longer be relied on to have their old values, so held() gives nothing for them until they
// are set again; requested() still gives the last value asked for.
void CameraSession::mode_changed() {
  // A control at its start value keeps it either way.
  for (const Control control : reset_by_mode_change) {
    std::optional<double> &held = held_[control_index(control)];
    if (held != control_facts(control).initial) held.reset();
  }
}

// The value the camera is believed to have: empty with no camera open, for a read-only control, or
// after a mode change made it uncertain.
std::optional<double> CameraSession::held(Control control) const {
  Guard lock(mutex_);
  if (handle_ == nullptr) return std::nullopt;
  return held_[control_index(control)];
}

// The last value passed on to the SDK, in its rounded form, whether or not the camera took it.
// Comparing it with held() shows a setting that did not stick.
std::optional<double> CameraSession::requested(Control control) const {
  Guard lock(mutex_);
  if (handle_ == nullptr) return std::nullopt;
  return requested_[control_index(control)];
}

CallStatus CameraSession::read_mode_count(std::uint32_t &count) {
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_GetMORVAXReadModeNumber");
  return MORVAX_CLIENT_CALL(C_GetMORVAXReadModeNumber, handle_, &count);
}

CallStatus CameraSession::read_mode_name(std::uint32_t index, SdkText &name) {
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_GetMORVAXReadModeName");
  return MORVAX_CLIENT_CALL(C_GetMORVAXReadModeName, handle_, index, name.buffer());
}

CallStatus CameraSession::set_read_mode(std::uint32_t index) {
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_SetMORVAXReadMode");
  // Placed before the call, so that it takes effect even when the call fails: the frame's size may
  // no longer be what it was.
  sizing_changed();
  const CallStatus call = MORVAX_CLIENT_CALL(C_SetMORVAXReadMode, handle_, index);
  if (call.ok()) {
    read_mode_made_ = index;
    mode_changed();
  }
  return call;
}

CallStatus CameraSession::set_stream_mode(StreamMode mode) {
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_SetMORVAXStreamMode");
  sizing_changed();
  const CallStatus call =
      MORVAX_CLIENT_CALL(C_SetMORVAXStreamMode, handle_, static_cast<std::uint32_t>(mode));
  if (call.ok()) stream_mode_made_ = mode;
  return call;
}

CallStatus CameraSession::init_camera() {
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_InitMORVAX");
  sizing_changed();
  // The camera selects its whole chip.
  region_.reset();
  const CallStatus call = MORVAX_CLIENT_CALL(C_InitMORVAX, handle_);
  if (call.ok()) init_made_ = true;
  return call;
}

CallStatus CameraSession::set_debayer(bool on) {
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_SetMORVAXDebayerOnOff");
  sizing_changed();
  const CallStatus call = MORVAX_CLIENT_CALL(C_SetMORVAXDebayerOnOff, handle_, on ? 1u : 0u);
  // A monochrome sensor refuses it: three channels only when it took it.
  if (call.ok()) {
    debayered_ = on;
    debayer_made_ = on;
  }
  return call;
}

CallStatus CameraSession::probe_colour(bool &colour) {
  // The second attempt is made only when the first fails, so one passing failure does not make a
  // colour camera look monochrome.
  colour = set_debayer(true).ok() || set_debayer(true).ok();
  // The probe leaves debayering off. The status returned is that of switching it off, so a
  // monochrome camera shows in the flag and not necessarily in the status.
  return set_debayer(false);
}

CallStatus CameraSession::set_bits(std::uint32_t bits) {
  // Checked ahead of the lock and the handle, so a bad depth is reported as such even with no
  // camera open.
  if (bits != 8 && bits != 16)
    return CallStatus::refused("C_SetMORVAXParam_Bits", Refusal::bad_value, "bits must be 8 or 16");
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_SetMORVAXParam_Bits");
  sizing_changed();
  // Kept whatever the status: the read's geometry check catches a camera
  // that stayed at another depth.
  bits_ = bits;
  const std::size_t i = control_index(Control::bits);
  requested_[i] = bits;
  const CallStatus call =
      MORVAX_CLIENT_CALL(C_SetMORVAXParam_Bits, handle_, static_cast<double>(bits));
  if (call.ok()) {
    held_[i] = bits;
    // A new depth unsettles the same controls as a new read mode.
    mode_changed();
  }
  return call;
}

CallStatus CameraSession::chip_info(ChipInfo &info) {
  Guard lock(mutex_);
  // Cleared first, so the caller never keeps figures from an earlier camera when none is open.
  info = {};
  if (handle_ == nullptr) return not_open("C_GetMORVAXChipInfo");
  const CallStatus call = MORVAX_CLIENT_CALL(
      C_GetMORVAXChipInfo, handle_, &info.chip_width_mm, &info.chip_height_mm, &info.image_width,
      &info.image_height, &info.pixel_width_um, &info.pixel_height_um, &info.bits_per_pixel);
  // requested_frame_locked() works out the full frame from this copy, so chip_info() has to run
  // before a read that relies on the whole chip.
  chip_ = info;
  sizing_changed();
  return call;
}

CallStatus CameraSession::set_binning(std::uint32_t bin_x, std::uint32_t bin_y) {
  // Zero would later be a divisor in requested_frame_locked().
  if (bin_x == 0 || bin_y == 0)
    return CallStatus::refused("C_SetMORVAXBinMode", Refusal::bad_value,
                               "binning factors start at 1");
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_SetMORVAXBinMode");
  sizing_changed();
  bin_x_ = bin_x;
  bin_y_ = bin_y;
  // A region chosen under the old binning no longer applies; the request goes back to the whole
  // binned chip until set_region() is called again.
  region_.reset();
  const CallStatus call = MORVAX_CLIENT_CALL(C_SetMORVAXBinMode, handle_, bin_x, bin_y);
  if (call.ok()) binning_made_ = true;
  return call;
}

CallStatus CameraSession::set_region(const Region &region) {
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_SetMORVAXResolution");
  sizing_changed();
  // Recorded whatever the status, as with the bit depth: a camera that kept another region is
  // caught when the frame's geometry is checked.
  region_ = region;
  return MORVAX_CLIENT_CALL(C_SetMORVAXResolution, handle_, region.x, region.y, region.width,
                            region.height);
}

CallStatus CameraSession::set_control(Control control, double value) {
  const ControlFacts &facts = control_facts(control);
  // A control without a setter still needs a name for its refusal message, so the getter's is
  // used.
  const char *name = facts.setter_name != nullptr ? facts.setter_name : facts.getter_name;
  const ControlValue checked = check_control_value(control, value);
  if (!checked.ok())
    return CallStatus::refused(name, Refusal::bad_value, why_refused(checked.fault));
  // Bits also decide the frame's size, which set_bits() keeps in step. The branch comes before the
  // lock because set_bits() takes it itself.
  if (control == Control::bits) return set_bits(static_cast<std::uint32_t>(checked.value));
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open(name);
  const std::size_t i = control_index(control);
  // The checked value is what counts from here on: for a control with whole steps, 20.4 is
  // recorded and sent as 20.
  requested_[i] = checked.value;
  // The entry time is rounded down and the exit time up, so the span always covers the call: 10.7
  // to 12.2 microseconds becomes 10 to 13.
  const std::int64_t entry = host_clock_us();
  const CallStatus call{facts.setter_name, facts.setter(handle_, checked.value)};
  const std::int64_t exit = host_clock_exit_us();
  // Must come before the timer's restart below, which reads a new exposure back through
  // held_exposure_us().
  if (call.ok()) held_[i] = checked.value;
  // Cameras restart the stream on these: the next frame is exposed anew.
  if (call.ok() && live_ && (control == Control::exposure || control == Control::traffic))
    timer_.live_started({entry, exit}, held_exposure_us());
  return call;
}

double CameraSession::read_control(Control control) {
  const ControlFacts &facts = control_facts(control);
  Guard lock(mutex_);
  // Not a number stands for "no answer", both for a control that has no getter and for a session
  // without a camera.
  if (facts.getter == nullptr || handle_ == nullptr)
    return std::numeric_limits<double>::quiet_NaN();
  return facts.getter(handle_);
}

// ---- frames -------------------------------------------------------------------------

FrameGeometry CameraSession::requested_frame() const {
  Guard lock(mutex_);
  return requested_frame_locked();
}

// The frame the settings ask for, which read_frame() compares with what the SDK reports. The
// caller holds mutex_.
FrameGeometry CameraSession::requested_frame_locked() const {
  FrameGeometry g;
  // A region is used as given and is not divided by the binning.
  if (region_) {
    g.width = region_->width;
    g.height = region_->height;
  } else {
    // Whole division drops the odd pixels: 4001 across at binning 2 gives 2000.
    g.width = chip_.image_width / bin_x_;
    g.height = chip_.image_height / bin_y_;
  }
  g.bits_per_pixel = bits_;
  g.channels = debayered_ ? 3 : 1;
  return g;
}

BufferSize CameraSession::frame_buffer_size() {
  Guard lock(mutex_);
  return frame_buffer_size_locked();
}

BufferSize CameraSession::frame_buffer_size_locked() {
  // The answer is kept, refusals included, so that a loop of reads does not ask the SDK for the
  // length each time. Every setting that alters the size must therefore call sizing_changed().
  if (buffer_known_) return buffer_;
  const ChipSize chip{chip_.image_width, chip_.image_height};
  const FrameGeometry frame = requested_frame_locked();
  buffer_ = settings_frame_size(chip, frame);
  // A frame refused on the settings alone needs no word from the SDK.
  if (buffer_.ok() && handle_ != nullptr)
    buffer_ = morvax::client::frame_buffer_size(chip, frame, C_GetMORVAXMemLength(handle_));
  buffer_known_ = true;
  return buffer_;
}

double CameraSession::held_exposure_us() const {
  // An exposure made uncertain by a mode change counts as 0 in the timer.
  return held_[control_index(Control::exposure)].value_or(0.0);
}

// The lock stays held throughout the SDK call, so cancel() and close() wait until it has returned.
CallStatus CameraSession::expose() {
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_ExpMORVAXSingleFrame");
  const std::int64_t entry = host_clock_us();
  const CallStatus call = MORVAX_CLIENT_CALL(C_ExpMORVAXSingleFrame, handle_);
  const std::int64_t exit = host_clock_exit_us();
  // Only an accepted exposure moves the timer on; after a failure it still describes the one
  // before.
  if (call.ok()) timer_.exposed({entry, exit}, held_exposure_us());
  return call;
}

CallStatus CameraSession::start_live() {
  Guard lock(mutex_);
  if (handle_ == nullptr) return not_open("C_BeginMORVAXLive");
  const std::int64_t entry = host_clock_us();
  const CallStatus call = MORVAX_CLIENT_CALL(C_BeginMORVAXLive, handle_);
  const std::int64_t exit = host_clock_exit_us();
  if (call.ok()) timer_.live_started({entry, exit}, held_exposure_us());
  // Owed a stop even when the start failed: the camera may be live anyway.
  live_ = true;
  return call;
}

FrameRead CameraSession::read_single_frame(std::span<std::uint8_t> buffer, BufferSizing sizing) {
  return read_frame(false, buffer, sizing);
}

FrameRead CameraSession::read_live_frame(std::span<std::uint8_t> buffer, BufferSizing sizing) {
  return read_frame(true, buffer, sizing);
}

// Single and live reads share this path: check the buffer under the lock, let go of the lock for
// the SDK call, take it again for the timing, then judge the frame on local values alone.
FrameRead CameraSession::read_frame(bool live, std::span<std::uint8_t> buffer,
                                    BufferSizing sizing) {
  FrameRead read;
  {
    Guard lock(mutex_);
    // No new read may start once a close is under way, or close_camera() might wait without end
    // for reading_ to reach 0. The outcome keeps its default.
    if (handle_ == nullptr || closing_) return read;
    // Taken before the lock is let go, so a setting changed during the read does not alter what
    // this frame is compared with.
    read.requested = requested_frame_locked();
    if (sizing == BufferSizing::by_caller) {
      // The caller's size, and no word from the SDK on it.
      read.buffer = {buffer.size(), BufferFault::none};
    } else {
      read.buffer = frame_buffer_size_locked();
      if (!read.buffer.ok()) {
        read.outcome = ReadOutcome::buffer_refused;
        return read;
      }
      // Both refusals return before the SDK is given the buffer, so nothing is written to it.
      if (buffer.size() < read.buffer.bytes) {
        read.outcome = ReadOutcome::buffer_too_small;
        return read;
      }
    }
    // A copy, because abandon() can clear handle_ while the lock is off.
    MORVAX_HANDLE h = handle_;
    // Raised before the lock is let go: close_camera() relies on it to know that the handle is in
    // use.
    ++reading_;
    CallSpan span;
    ++reads_begun_;
    {
      // No lock across the read: cancel, stop and close get through.
      Unlocked unlocked(mutex_);
      FrameGeometry &g = read.reported;
      span.entry = host_clock_us();
      read.call = live ? MORVAX_CLIENT_CALL(C_GetMORVAXLiveFrame, h, &g.width, &g.height,
                                            &g.bits_per_pixel, &g.channels, buffer.data())
                       : MORVAX_CLIENT_CALL(C_GetMORVAXSingleFrame, h, &g.width, &g.height,
                                            &g.bits_per_pixel, &g.channels, buffer.data());
      span.exit = host_clock_exit_us();
    }
    // Only "no new frame" tells the timer that none was ready at that moment; other failures say
    // nothing about timing.
    if (live && read.call.status == MORVAX_SIM_NO_NEW_FRAME) timer_.live_no_frame(span);
    if (read.call.ok()) read.time = live ? timer_.live_frame(span) : timer_.single_frame();
    // Lowered under the lock and then announced, since a closing thread may be waiting for it to
    // reach 0.
    --reading_;
    read_done_.notify_all();
  }
  if (!read.call.ok()) {
    read.outcome = ReadOutcome::sdk_failed;
    return read;
  }
  // Also done when the caller chose the size, as only the reported geometry shows whether the
  // frame fits the buffer.
  switch (check_frame(read.requested, read.reported, buffer.size())) {
    case FrameFault::none:
      read.outcome = ReadOutcome::frame;
      break;
    case FrameFault::other_geometry:
      read.outcome = ReadOutcome::other_geometry;
      break;
    case FrameFault::beyond_buffer:
      read.outcome = ReadOutcome::beyond_buffer;
      break;
  }
  return read;
}

// The lock covers just the copying of the handle. The SDK call runs outside it, so other threads
// can use the session meanwhile.
CallStatus CameraSession::cancel() {
  MORVAX_HANDLE h = nullptr;
  {
    Guard lock(mutex_);
    h = handle_;
  }
  // Nothing to cancel is no failure.
  if (h == nullptr) return {"C_CancelMORVAXExposingAndReadout", 0};
  return MORVAX_CLIENT_CALL(C_CancelMORVAXExposingAndReadout, h);
}

CallStatus CameraSession::stop_live() {
  MORVAX_HANDLE h = nullptr;
  {
    Guard lock(mutex_);
    h = handle_;
    // Cleared before the stop and whatever its status, so a later close sends no second one.
    live_ = false;
  }
  if (h == nullptr) return {"C_StopMORVAXLive", 0};
  return MORVAX_CLIENT_CALL(C_StopMORVAXLive, h);
}

CallStatus CameraSession::close() {
  return close_camera(false);
}

// Leaves out the stop or cancel that close() tries first, and closes the camera while the read is
// still waiting.
CallStatus CameraSession::close_under_read() {
  return close_camera(true);
}

// Scans anew and looks for the id last opened, so it can be asked after a close, to see whether a
// camera has come back. An entry whose id cannot be read is passed over.
bool CameraSession::camera_listed() {
  SdkText wanted;
  {
    Guard lock(mutex_);
    wanted = opened_id_;
  }
  const std::uint32_t count = C_ScanMORVAX();
  for (std::uint32_t i = 0; i < count; ++i) {
    SdkText id;
    if (camera_id(i, id).ok() && id.view() == wanted.view()) return true;
  }
  return false;
}

// With no read under way, a live stream is stopped and the camera closed. With one, the read is
// ended first, by a stop or a cancel, and waited for. If that fails, or at_once is set, the close
// itself ends the read and the wait comes after it.
CallStatus CameraSession::close_camera(bool at_once) {
  Guard lock(mutex_);
  // Nothing to close (or closing under way on another thread) is no failure.
  if (handle_ == nullptr || closing_) return {"C_CloseMORVAX", 0};
  // Set before the lock is first let go: it turns away new reads and makes a second close return
  // at once.
  closing_ = true;
  MORVAX_HANDLE h = handle_;
  if (reading_ > 0) {
    // Out of the read first: the handle must outlive every call made with it.
    const bool live = live_;
    // Starts as a failure, so that at_once, which skips the attempt, goes straight to closing
    // under the read.
    CallStatus ended{"", 1};
    if (!at_once) {
      Unlocked unlocked(mutex_);
      ended = live ? MORVAX_CLIENT_CALL(C_StopMORVAXLive, h)
                   : MORVAX_CLIENT_CALL(C_CancelMORVAXExposingAndReadout, h);
    }
    if (live) live_ = false;
    if (!ended.ok()) {
      // The read would go on to the exposure's end (an hour, maybe): the
      // camera's close ends a read that waits, so close under it.
      CallStatus call{"", 0};
      {
        Unlocked unlocked(mutex_);
        call = MORVAX_CLIENT_CALL(C_CloseMORVAX, h);
      }
      while (reading_ > 0) read_done_.wait(mutex_);
      // Cleared only after the last read has returned, so is_open() stays true until then.
      handle_ = nullptr;
      closing_ = false;
      return call;
    }
    while (reading_ > 0) read_done_.wait(mutex_);
  }
  if (live_) {
    // The status is dropped because the camera is closed either way and the caller gets the
    // close's own status.
    static_cast<void>(MORVAX_CLIENT_CALL(C_StopMORVAXLive, h));
    live_ = false;
  }
  const CallStatus call = MORVAX_CLIENT_CALL(C_CloseMORVAX, h);
  // Forgotten even when the close failed, so it is not tried again on the same handle.
  handle_ = nullptr;
  closing_ = false;
  return call;
}

// The camera goes before the SDK's resources it depends on. Both steps do nothing when there is
// nothing to give up, so an explicit end() followed by the destructor is fine.
void CameraSession::end() noexcept {
  static_cast<void>(close());
  static_cast<void>(release_sdk());
}

// Lets go of the camera and the SDK without calling either: no stop, no close, and no release even
// from the last holder.
void CameraSession::abandon() noexcept {
  Guard lock(mutex_);
  handle_ = nullptr;
  live_ = false;
  // Taken inside mutex_. Code that needs both must keep this order, or two threads could block
  // each other.
  Guard sdk(sdk_mutex);
  if (holds_sdk_) {
    holds_sdk_ = false;
    --sdk_holders;
  }
}

bool CameraSession::is_open() const {
  Guard lock(mutex_);
  return handle_ != nullptr;
}

int CameraSession::reads_under_way() const {
  Guard lock(mutex_);
  return reading_;
}

// Only ever grows, also across cameras, so a change shows that a read has begun even if it has
// already ended.
std::uint64_t CameraSession::reads_begun() const {
  Guard lock(mutex_);
  return reads_begun_;
}

bool CameraSession::is_live() const {
  Guard lock(mutex_);
  return live_;
}

// The lock covers only the reading of the pointer; a caller must see to it that the session stays
// open while using it.
MORVAX_HANDLE CameraSession::handle() const {
  Guard lock(mutex_);
  return handle_;
}

}  // namespace morvax::client

#include "morvax/client/camera_session.h"

#include <cmath>
#include <limits>

namespace morvax::client {

namespace {

// The SDK's resources are the process's: started by the first session that
// holds them, released by the last.
std::mutex sdk_mutex;
int sdk_holders = 0;
std::uint32_t sdk_start_status = 0;

std::string geometry_text(const FrameGeometry &g) {
  return std::to_string(g.width) + " x " + std::to_string(g.height) + ", " +
         std::to_string(g.bits_per_pixel) + " bits, " + std::to_string(g.channels) +
         (g.channels == 1 ? " channel" : " channels");
}

std::string number_text(double v) {
  std::string text = std::to_string(v);
  // 600.000000 -> 600, 0.100000 -> 0.1
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

std::string describe(Control control, const ControlValue &checked) {
  const ControlFacts &f = control_facts(control);
  const std::string range = number_text(f.min) + " to " + number_text(f.max);
  switch (checked.fault) {
    case ValueFault::none:
      return {};
    case ValueFault::not_finite:
      return std::string(f.name) + " must be a finite number";
    case ValueFault::read_only:
      return std::string(f.name) + " cannot be set";
    case ValueFault::below_range:
      return std::string(f.name) + " " + number_text(checked.value) + " is below its range, " +
             range;
    case ValueFault::above_range:
      return std::string(f.name) + " " + number_text(checked.value) + " is above its range, " +
             range;
  }
  return {};
}

// ---- reads' messages ----------------------------------------------------------

std::string FrameRead::message() const {
  const std::string name = call.export_name != nullptr ? call.export_name : "the frame read";
  switch (outcome) {
    case ReadOutcome::frame:
      return name + " gave " + geometry_text(reported);
    case ReadOutcome::sdk_failed:
      return call.message();
    case ReadOutcome::other_geometry:
      return name + " gave a frame of " + geometry_text(reported) + " for " +
             geometry_text(requested);
    case ReadOutcome::beyond_buffer:
      return name + " gave a frame of " + geometry_text(reported) +
             " that does not fit its buffer of " + std::to_string(buffer.bytes) + " bytes";
    case ReadOutcome::buffer_refused:
      return "no frame buffer for a frame of " + geometry_text(requested) + ": " +
             describe(buffer.fault);
    case ReadOutcome::buffer_too_small:
      return "the frame buffer is smaller than the " + std::to_string(buffer.bytes) +
             " bytes a frame of " + geometry_text(requested) + " needs";
    case ReadOutcome::not_open:
      return "no camera is open";
  }
  return {};
}

const FrameRead &FrameRead::check() const {
  if (outcome == ReadOutcome::sdk_failed) throw CallError(call);
  if (outcome != ReadOutcome::frame) throw FrameError(*this);
  return *this;
}

FrameError::FrameError(const FrameRead &read)
    : std::runtime_error(read.message()), outcome_(read.outcome) {}

// ---- the session ----------------------------------------------------------------

std::uint32_t CameraSession::initial_bits() {
  return static_cast<std::uint32_t>(control_facts(Control::bits).initial);
}

CameraSession::~CameraSession() {
  end();
}

CallStatus CameraSession::start_sdk() {
  std::lock_guard sdk(sdk_mutex);
  if (!holds_sdk_) {
    if (sdk_holders == 0) sdk_start_status = C_InitMORVAXResource();
    ++sdk_holders;
    holds_sdk_ = true;
  }
  return {"C_InitMORVAXResource", sdk_start_status};
}

CallStatus CameraSession::release_sdk() {
  std::lock_guard sdk(sdk_mutex);
  if (!holds_sdk_) return {"C_ReleaseMORVAXResource", 0};
  holds_sdk_ = false;
  if (--sdk_holders > 0) return {"C_ReleaseMORVAXResource", 0};
  return MORVAX_CLIENT_CALL(C_ReleaseMORVAXResource);
}

std::uint32_t CameraSession::scan() {
  return C_ScanMORVAX();
}

CallStatus CameraSession::camera_id(std::uint32_t index, SdkText &id) {
  return MORVAX_CLIENT_CALL(C_GetMORVAXId, index, id.buffer());
}

bool CameraSession::open(SdkText &id) {
  std::lock_guard lock(mutex_);
  if (handle_ != nullptr) throw SessionError("a camera is open in this session already");
  handle_ = C_OpenMORVAX(id.c_str());
  live_ = false;
  debayered_ = false;
  bits_ = initial_bits();
  bin_x_ = bin_y_ = 1;
  region_.reset();
  chip_ = {};
  sizing_changed();
  return handle_ != nullptr;
}

void CameraSession::open_index(std::uint32_t index) {
  start_sdk().check();
  const std::uint32_t count = scan();
  if (index >= count)
    throw SessionError("no camera " + std::to_string(index) + ": C_ScanMORVAX found " +
                       std::to_string(count));
  SdkText id;
  camera_id(index, id).check();
  if (!open(id))
    throw SessionError("C_OpenMORVAX gave no handle for camera " +
                       std::string(printable(id).c_str()));
  ChipInfo info;
  chip_info(info).check();
}

void CameraSession::open_id(std::string_view wanted) {
  start_sdk().check();
  const std::uint32_t count = scan();
  SdkText id;
  for (std::uint32_t i = 0; i < count; ++i) {
    camera_id(i, id).check();
    if (id.view() == wanted) {
      if (!open(id))
        throw SessionError("C_OpenMORVAX gave no handle for camera " +
                           std::string(printable(id).c_str()));
      ChipInfo info;
      chip_info(info).check();
      return;
    }
  }
  throw SessionError("no camera " + std::string(printable(SdkText(wanted)).c_str()) + " among " +
                     std::to_string(count));
}

MORVAX_HANDLE CameraSession::require_open(const char *what) const {
  if (handle_ == nullptr) throw SessionError(std::string(what) + " with no camera open");
  return handle_;
}

CallStatus CameraSession::read_mode_count(std::uint32_t &count) {
  std::lock_guard lock(mutex_);
  return MORVAX_CLIENT_CALL(C_GetMORVAXReadModeNumber, require_open("C_GetMORVAXReadModeNumber"),
                            &count);
}

CallStatus CameraSession::read_mode_name(std::uint32_t index, SdkText &name) {
  std::lock_guard lock(mutex_);
  return MORVAX_CLIENT_CALL(C_GetMORVAXReadModeName, require_open("C_GetMORVAXReadModeName"), index,
                            name.buffer());
}

CallStatus CameraSession::set_read_mode(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  sizing_changed();
  return MORVAX_CLIENT_CALL(C_SetMORVAXReadMode, require_open("C_SetMORVAXReadMode"), index);
}

CallStatus CameraSession::set_stream_mode(StreamMode mode) {
  std::lock_guard lock(mutex_);
  sizing_changed();
  return MORVAX_CLIENT_CALL(C_SetMORVAXStreamMode, require_open("C_SetMORVAXStreamMode"),
                            static_cast<std::uint32_t>(mode));
}

CallStatus CameraSession::init_camera() {
  std::lock_guard lock(mutex_);
  sizing_changed();
  // The camera selects its whole chip.
  region_.reset();
  return MORVAX_CLIENT_CALL(C_InitMORVAX, require_open("C_InitMORVAX"));
}

CallStatus CameraSession::set_debayer(bool on) {
  std::lock_guard lock(mutex_);
  sizing_changed();
  const CallStatus call = MORVAX_CLIENT_CALL(C_SetMORVAXDebayerOnOff,
                                             require_open("C_SetMORVAXDebayerOnOff"), on ? 1u : 0u);
  // A monochrome sensor refuses it: three channels only when it took it.
  if (call.ok()) debayered_ = on;
  return call;
}

CallStatus CameraSession::set_bits(std::uint32_t bits) {
  if (bits != 8 && bits != 16)
    throw SettingError("bits " + std::to_string(bits) + " is neither 8 nor 16");
  std::lock_guard lock(mutex_);
  MORVAX_HANDLE h = require_open("C_SetMORVAXParam_Bits");
  sizing_changed();
  // Kept whatever the status: the read's geometry check catches a camera
  // that stayed at another depth.
  bits_ = bits;
  return MORVAX_CLIENT_CALL(C_SetMORVAXParam_Bits, h, static_cast<double>(bits));
}

CallStatus CameraSession::chip_info(ChipInfo &info) {
  std::lock_guard lock(mutex_);
  info = {};
  const CallStatus call = MORVAX_CLIENT_CALL(
      C_GetMORVAXChipInfo, require_open("C_GetMORVAXChipInfo"), &info.chip_width_mm,
      &info.chip_height_mm, &info.image_width, &info.image_height, &info.pixel_width_um,
      &info.pixel_height_um, &info.bits_per_pixel);
  chip_ = info;
  sizing_changed();
  return call;
}

CallStatus CameraSession::set_binning(std::uint32_t bin_x, std::uint32_t bin_y) {
  if (bin_x == 0 || bin_y == 0)
    throw SettingError("binning " + std::to_string(bin_x) + "x" + std::to_string(bin_y) +
                       ": factors start at 1");
  std::lock_guard lock(mutex_);
  MORVAX_HANDLE h = require_open("C_SetMORVAXBinMode");
  sizing_changed();
  bin_x_ = bin_x;
  bin_y_ = bin_y;
  region_.reset();
  return MORVAX_CLIENT_CALL(C_SetMORVAXBinMode, h, bin_x, bin_y);
}

CallStatus CameraSession::set_region(const Region &region) {
  std::lock_guard lock(mutex_);
  MORVAX_HANDLE h = require_open("C_SetMORVAXResolution");
  sizing_changed();
  region_ = region;
  return MORVAX_CLIENT_CALL(C_SetMORVAXResolution, h, region.x, region.y, region.width,
                            region.height);
}

CallStatus CameraSession::set_control(Control control, double value) {
  const ControlFacts &facts = control_facts(control);
  const ControlValue checked = check_control_value(control, value);
  if (!checked.ok()) throw SettingError(describe(control, checked));
  if (control == Control::bits) return set_bits(static_cast<std::uint32_t>(checked.value));
  if (facts.setter == nullptr) throw SettingError(std::string(facts.name) + " has no setter");
  std::lock_guard lock(mutex_);
  return {facts.setter_name, facts.setter(require_open(facts.setter_name), checked.value)};
}

double CameraSession::read_control(Control control) {
  const ControlFacts &facts = control_facts(control);
  std::lock_guard lock(mutex_);
  if (facts.getter == nullptr || handle_ == nullptr)
    return std::numeric_limits<double>::quiet_NaN();
  return facts.getter(handle_);
}

void CameraSession::apply(const Settings &settings) {
  if (settings.read_mode) set_read_mode(*settings.read_mode).check();
  if (settings.stream_mode) set_stream_mode(*settings.stream_mode).check();
  if (settings.init_camera) init_camera().check();
  if (settings.debayer) set_debayer(*settings.debayer).check();
  if (settings.bits) set_bits(*settings.bits).check();
  if (settings.binning) set_binning(settings.binning->first, settings.binning->second).check();
  if (settings.region) set_region(*settings.region).check();
  for (const auto &[control, value] : settings.controls) set_control(control, value).check();
}

// ---- frames -------------------------------------------------------------------------

FrameGeometry CameraSession::requested_frame() const {
  std::lock_guard lock(mutex_);
  return requested_frame_locked();
}

FrameGeometry CameraSession::requested_frame_locked() const {
  FrameGeometry g;
  if (region_) {
    g.width = region_->width;
    g.height = region_->height;
  } else {
    g.width = chip_.image_width / bin_x_;
    g.height = chip_.image_height / bin_y_;
  }
  g.bits_per_pixel = bits_;
  g.channels = debayered_ ? 3 : 1;
  return g;
}

BufferSize CameraSession::frame_buffer_size() {
  std::lock_guard lock(mutex_);
  return frame_buffer_size_locked();
}

BufferSize CameraSession::frame_buffer_size_locked() {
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

CallStatus CameraSession::expose() {
  std::lock_guard lock(mutex_);
  return MORVAX_CLIENT_CALL(C_ExpMORVAXSingleFrame, require_open("C_ExpMORVAXSingleFrame"));
}

CallStatus CameraSession::start_live() {
  std::lock_guard lock(mutex_);
  const CallStatus call = MORVAX_CLIENT_CALL(C_BeginMORVAXLive, require_open("C_BeginMORVAXLive"));
  // Owed a stop even when the start failed: the camera may be live anyway.
  live_ = true;
  return call;
}

FrameRead CameraSession::read_single_frame(std::span<std::uint8_t> buffer) {
  return read_frame(false, buffer);
}

FrameRead CameraSession::read_live_frame(std::span<std::uint8_t> buffer) {
  return read_frame(true, buffer);
}

FrameRead CameraSession::read_frame(bool live, std::span<std::uint8_t> buffer) {
  FrameRead read;
  std::unique_lock lock(mutex_);
  if (handle_ == nullptr || closing_) return read;
  read.requested = requested_frame_locked();
  read.buffer = frame_buffer_size_locked();
  if (!read.buffer.ok()) {
    read.outcome = ReadOutcome::buffer_refused;
    return read;
  }
  if (buffer.size() < read.buffer.bytes) {
    read.outcome = ReadOutcome::buffer_too_small;
    return read;
  }
  MORVAX_HANDLE h = handle_;
  ++reading_;
  lock.unlock();
  FrameGeometry &g = read.reported;
  read.call = live ? MORVAX_CLIENT_CALL(C_GetMORVAXLiveFrame, h, &g.width, &g.height,
                                        &g.bits_per_pixel, &g.channels, buffer.data())
                   : MORVAX_CLIENT_CALL(C_GetMORVAXSingleFrame, h, &g.width, &g.height,
                                        &g.bits_per_pixel, &g.channels, buffer.data());
  lock.lock();
  --reading_;
  read_done_.notify_all();
  lock.unlock();
  if (!read.call.ok()) {
    read.outcome = ReadOutcome::sdk_failed;
    return read;
  }
  switch (check_frame(read.requested, g, buffer.size())) {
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

CallStatus CameraSession::cancel() {
  std::unique_lock lock(mutex_);
  MORVAX_HANDLE h = handle_;
  lock.unlock();
  if (h == nullptr) return {"C_CancelMORVAXExposingAndReadout", 0};
  return MORVAX_CLIENT_CALL(C_CancelMORVAXExposingAndReadout, h);
}

CallStatus CameraSession::stop_live() {
  std::unique_lock lock(mutex_);
  MORVAX_HANDLE h = handle_;
  if (h == nullptr) return {"C_StopMORVAXLive", 0};
  live_ = false;
  lock.unlock();
  return MORVAX_CLIENT_CALL(C_StopMORVAXLive, h);
}

CallStatus CameraSession::close() {
  std::unique_lock lock(mutex_);
  if (handle_ == nullptr || closing_) return {"C_CloseMORVAX", 0};
  closing_ = true;
  MORVAX_HANDLE h = handle_;
  if (reading_ > 0) {
    // Out of the read first: the handle must outlive every call made with it.
    const bool live = live_;
    lock.unlock();
    if (live)
      static_cast<void>(MORVAX_CLIENT_CALL(C_StopMORVAXLive, h));
    else
      static_cast<void>(MORVAX_CLIENT_CALL(C_CancelMORVAXExposingAndReadout, h));
    lock.lock();
    if (live) live_ = false;
    read_done_.wait(lock, [this] { return reading_ == 0; });
  }
  if (live_) {
    static_cast<void>(MORVAX_CLIENT_CALL(C_StopMORVAXLive, h));
    live_ = false;
  }
  const CallStatus call = MORVAX_CLIENT_CALL(C_CloseMORVAX, h);
  handle_ = nullptr;
  closing_ = false;
  return call;
}

void CameraSession::end() noexcept {
  static_cast<void>(close());
  static_cast<void>(release_sdk());
}

void CameraSession::abandon() noexcept {
  std::lock_guard lock(mutex_);
  handle_ = nullptr;
  live_ = false;
  std::lock_guard sdk(sdk_mutex);
  if (holds_sdk_) {
    holds_sdk_ = false;
    --sdk_holders;
  }
}

bool CameraSession::is_open() const {
  std::lock_guard lock(mutex_);
  return handle_ != nullptr;
}

int CameraSession::reads_under_way() const {
  std::lock_guard lock(mutex_);
  return reading_;
}

bool CameraSession::is_live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

MORVAX_HANDLE CameraSession::handle() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

}  // namespace morvax::client

#include "morvax_ccd.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "morvax/client/reconnect.h"

namespace {

namespace client = morvax::client;

constexpr double kExposureTickSeconds = 1.0;
// Waits on the ways out: a read ends at a cancel, a stream at its next frame.
constexpr std::chrono::milliseconds kExitWait{3000};

// Never destroyed: at exit INDI's stream manager would join its own thread,
// which may wait for ever, and the camera is shut down by then anyway.
MorvaxCCD *const driver = new MorvaxCCD();

// Byte values on the wake pipe.
constexpr char kFrameReadByte = 1, kShutdownByte = 2, kReadBegunByte = 3;
int shutdown_pipe_fd = -1;

// Ctrl-C in indiserver's terminal reaches the driver too: the camera is
// stopped and released on the event loop before the driver ends.
void request_shutdown(int) {
  const char byte = kShutdownByte;
  [[maybe_unused]] const auto written = write(shutdown_pipe_fd, &byte, 1);
}

// At exit the server is gone, and libindi's next write to it would fail and
// call exit() again from inside the camera's end, which the process would
// then not finish: what the driver still writes goes to memory instead.
void discard_output() {
  const int fd = memfd_create("discarded output", MFD_CLOEXEC);
  if (fd < 0) return;
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

// The number properties that hold the contract's controls, in the order
// they are defined (the FITS keywords take gain and offset from the first
// two).  colour: defined on a colour sensor only.
struct GroupName {
  const char *name, *label;
  bool colour;
};
constexpr GroupName kGain{"CCD_GAIN", "Gain", false}, kOffset{"CCD_OFFSET", "Offset", false},
    kControls{"CCD_CONTROLS", "Controls", false},
    kWhiteBalance{"CCD_WHITE_BALANCE", "White balance", true},
    kColourControls{"CCD_COLOUR_CONTROLS", "Colour controls", true};
constexpr const GroupName *kGroupOrder[] = {&kGain, &kOffset, &kControls, &kWhiteBalance,
                                            &kColourControls};

// Controls under the names INDI clients know; the others go to
// CCD_CONTROLS (CCD_COLOUR_CONTROLS if colour only) under their key in
// capitals, after these.
struct Placement {
  client::Control control;
  const GroupName *group;
  const char *element, *label;
};
const Placement kPlacements[] = {
    {client::Control::gain, &kGain, "GAIN", "Gain"},
    {client::Control::offset, &kOffset, "OFFSET", "Offset"},
    {client::Control::traffic, &kControls, "TRAFFIC", "USB traffic"},
    {client::Control::wb_red, &kWhiteBalance, "WB_R", "Red"},
    {client::Control::wb_green, &kWhiteBalance, "WB_G", "Green"},
    {client::Control::wb_blue, &kWhiteBalance, "WB_B", "Blue"},
};
// Controls the driver shows through INDI's own properties: the exposure,
// the capture format's bits, and the cooler's.
constexpr client::Control kShownElsewhere[] = {
    client::Control::exposure, client::Control::bits, client::Control::current_temperature,
    client::Control::target_temperature, client::Control::cooler_pwm};

}  // namespace

std::vector<MorvaxCCD::ControlGroup> MorvaxCCD::contract_control_groups() {
  std::vector<std::pair<const GroupName *, Control>> placed;
  for (const Placement &p : kPlacements)
    placed.push_back({p.group, {p.element, p.label, p.control, 1}});
  for (const client::ControlFacts &f : client::controls()) {
    const auto is = [&](client::Control c) { return c == f.control; };
    if (std::ranges::any_of(kShownElsewhere, is) ||
        std::ranges::any_of(kPlacements, [&](const Placement &p) { return is(p.control); }))
      continue;
    std::string element = f.key, label = f.name;
    std::ranges::transform(element, element.begin(),
                           [](unsigned char c) { return std::toupper(c); });
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    placed.push_back({f.colour_only ? &kColourControls : &kControls,
                      {element, label, f.control, f.whole_steps ? 1 : 0.1}});
  }
  std::vector<ControlGroup> groups;
  for (const GroupName *name : kGroupOrder) {
    std::vector<Control> controls;
    for (const auto &[in, control] : placed)
      if (in == name) controls.push_back(control);
    if (controls.empty()) continue;
    const std::size_t count = controls.size();
    groups.push_back(
        {name->name, name->label, name->colour, std::move(controls), INDI::PropertyNumber{count}});
  }
  return groups;
}

MorvaxCCD::MorvaxCCD() {
  setVersion(MORVAX_WRAPPER_VERSION_MAJOR, MORVAX_WRAPPER_VERSION_MINOR);  // project(VERSION)
  control_groups_ = contract_control_groups();

  // Frames of every size come and go many times a second (INDI copies each
  // one it queues): big blocks stay in the heap for the next frame instead
  // of fresh pages mapped and zeroed for each.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // Frame reads finish on the event loop: the worker writes one byte.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    IEAddCallback(wake_pipe_[0], &MorvaxCCD::on_wake, this);
    shutdown_pipe_fd = wake_pipe_[1];
    struct sigaction action = {};
    action.sa_handler = request_shutdown;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
      sigaction(signal_number, &action, nullptr);
    // A write to a server that went away fails instead of ending the driver.
    signal(SIGPIPE, SIG_IGN);
  }
  exposure_timer_.setSingleShot(true);
  exposure_timer_.callOnTimeout([this] { exposure_tick(); });
}

MorvaxCCD::~MorvaxCCD() {
  shutdown_camera();
  if (worker_.joinable()) worker_.detach();
  for (int fd : wake_pipe_)
    if (fd >= 0) close(fd);
}

void MorvaxCCD::shutdown_camera() {
  {
    std::lock_guard job_lock(job_mutex_);
    quit_ = true;
  }
  job_cv_.notify_all();
  auto camera_lock = camera_.interrupt_lock();
  // An exposure is cancelled in the camera, and a read waiting for it ends
  // at the cancel; the session's close stops live capture and closes.
  if (InExposure && session_.is_open()) session_.cancel();
  camera_.wait_for_read_end(camera_lock, kExitWait);
  InExposure = false;
  session_.close();
  live_running_ = false;
  session_.release_sdk();
}

void MorvaxCCD::end_for_exit(bool on_event_loop) {
  // A signal's end on the event loop and libindi's exit() on one of its own
  // threads may come at once: one of them ends the camera, the other waits
  // for it to be done. On the same thread (a write to a server gone calls
  // exit() from inside this) the nested call ends the camera itself: the
  // outer one never resumes.
  static std::recursive_mutex ending;
  static bool ended = false;
  std::lock_guard ending_lock(ending);
  if (ended) return;
  if (isConnected() && Streamer) {
    if (on_event_loop) {
      end_stream(true);
    } else {
      // exit(): libindi calls it where a write to the server fails or its
      // input ends, on any of its threads. No frame is written after the
      // loop ends; the file is closed under the recording's lock, never in
      // the middle of a frame's write.
      if (std::this_thread::get_id() != worker_.get_id()) stop_live_loop(kExitWait, true);
      stop_recording(true, IPS_IDLE);
    }
  }
  shutdown_camera();
  ended = true;
}

bool MorvaxCCD::reconnect_camera(const std::string &what) {
  const double timeout = reconnect_timeout_s_;
  LOGF_WARN("%s; waiting up to %g s for it to open again", what.c_str(), timeout);
  try {
    const client::Reconnection back =
        client::reconnect(session_, std::chrono::duration<double>(timeout));
    LOGF_INFO("%s; what was under way is lost", back.message().c_str());
    return true;
  } catch (const client::ReconnectError &e) {
    LOGF_ERROR("%s: disconnect and connect again", e.what());
    return false;
  }
}

bool MorvaxCCD::reconnect_stream(const client::FrameRead &failed) {
  std::vector<std::pair<bool, std::string>> said;
  bool back = false;
  {
    auto camera_lock = camera_.lock();
    if (!session_.is_open() || session_.camera_listed()) return false;
    const double timeout = reconnect_timeout_s_;
    char waiting[64];
    std::snprintf(waiting, sizeof waiting, "; waiting up to %g s for it to open again", timeout);
    said.emplace_back(false, std::string(failed.call.export_name) + " gave " +
                                 client::status_name(failed.call.status) +
                                 ": the camera is gone from the bus" + waiting);
    try {
      const client::Reconnection r =
          client::reconnect(session_, std::chrono::duration<double>(timeout));
      const client::CallStatus started = session_.start_live();
      back = started.ok();
      said.emplace_back(back,
                        r.message() + (back ? "; the stream goes on" : "; " + started.message()));
    } catch (const client::ReconnectError &e) {
      said.emplace_back(false, std::string(e.what()) + ": disconnect and connect again");
    }
  }
  {
    std::lock_guard job_lock(job_mutex_);
    stream_reconnection_.insert(stream_reconnection_.end(), said.begin(), said.end());
  }
  [[maybe_unused]] const auto written = write(wake_pipe_[1], &kFrameReadByte, 1);
  return back;
}

bool MorvaxCCD::report(const client::CallStatus &call, INDI::Logger::VerbosityLevel level) {
  if (call.ok()) return true;
  DEBUGF(level, "%s", call.message().c_str());
  return false;
}

bool MorvaxCCD::set_control(client::Control control, double value) {
  const client::CallStatus call = session_.set_control(control, value);
  std::erase_if(refused_, [control](const Refusal &r) { return r.control == control; });
  if (call.ok()) return true;
  // A value the contract refuses never reached the camera.
  if (!call.called()) return report(call);
  const char *name = client::control_facts(control).name;
  const std::optional<double> held = session_.held(control);
  refused_.push_back({control, value, held, call.message()});
  if (held)
    LOGF_WARN(
        "%s: %s %g not taken; the camera holds %s %g, the last value it accepted, and the "
        "frames say so",
        call.message().c_str(), name, value, name, *held);
  else
    LOGF_WARN(
        "%s: %s %g not taken; what the camera holds of %s is not known (a read-mode or "
        "bit-depth change may have put it back), and the frames say no %s",
        call.message().c_str(), name, value, name, name);
  return false;
}

MorvaxCCD::FrameLabels MorvaxCCD::frame_labels() const {
  FrameLabels labels{
      session_.held(client::Control::gain), session_.held(client::Control::offset), {}};
  for (const Refusal &r : refused_) {
    char asked[32], held[32];
    std::snprintf(asked, sizeof asked, "%g", r.asked);
    if (r.held) std::snprintf(held, sizeof held, "%g", *r.held);
    labels.history.push_back(std::string(client::control_facts(r.control).name) + " " + asked +
                             " was refused (" + r.call + "): " +
                             (r.held ? std::string("the camera held ") + held
                                     : std::string("what the camera held is not known")));
  }
  return labels;
}

double MorvaxCCD::asked(client::Control control) const {
  if (control == client::Control::exposure) return exposure_us_;
  for (const auto &group : control_groups_)
    for (size_t i = 0; i < group.controls.size(); ++i)
      if (group.controls[i].control == control) return group.property[i].getValue();
  return client::control_facts(control).initial;
}

void MorvaxCCD::reapply_after_mode_change() {
  for (const client::Control control : client::reset_by_mode_change)
    set_control(control, asked(control));
}

bool MorvaxCCD::Connect() {
  auto camera_lock = camera_.lock();
  if (!start_sdk()) return false;
  const std::optional<OpenedCamera> opened = open_chosen_camera();
  if (!opened || !take_camera(*opened)) {
    close_camera();
    return false;
  }
  show_camera_choice(*opened);
  start_worker();
  return true;
}

bool MorvaxCCD::start_sdk() {
  if (!report(session_.start_sdk())) {
    LOG_ERROR("The camera SDK did not start");
    session_.abandon();
    return false;
  }
  // Registered after the SDK started, so it runs before the SDK's own
  // objects go at exit (libindi ends the driver with exit() when indiserver
  // goes away). Twice: when two of libindi's threads call exit() at once
  // (the event loop at its input's end, the stream's at a failed write),
  // each takes one, and the second waits in it for the camera to be ended
  // instead of running on to the SDK's objects and the process's end.
  static std::once_flag at_exit_registered;
  std::call_once(at_exit_registered, [] {
    for (int k = 0; k < 2; ++k) std::atexit(MorvaxCCD::end_before_exit);
  });
  return true;
}

void MorvaxCCD::end_before_exit() {
  discard_output();
  if (driver != nullptr) driver->end_for_exit(false);
}

std::optional<MorvaxCCD::OpenedCamera> MorvaxCCD::open_chosen_camera() {
  const uint32_t count = session_.scan();
  if (count == 0) {
    LOG_ERROR("No camera found");
    return std::nullopt;
  }
  client::SdkText id;
  uint32_t index = 0;
  const char *chosen = CameraIdTP[0].getText();
  if (const std::string_view wanted = chosen != nullptr ? chosen : ""; !wanted.empty()) {
    const std::optional<uint32_t> found = session_.find_camera(wanted, count, id);
    if (!found) {
      std::string ids;
      // The SDK's count is outside input: a few are enough to choose from.
      for (uint32_t i = 0; i < std::min<uint32_t>(count, 16); ++i)
        if (session_.camera_id(i, id).ok())
          ids.append(" ").append(morvax_indi::xml_safe(id.view()));
      LOGF_ERROR("No camera has the identifier %s chosen (CAMERA_ID); the cameras found:%s",
                 morvax_indi::xml_safe(wanted).c_str(),
                 ids.empty() ? " none readable" : ids.c_str());
      return std::nullopt;
    }
    index = *found;
  } else {
    index = static_cast<uint32_t>(CameraIndexNP[0].getValue());
    if (index >= count) {
      LOGF_ERROR("Camera %u selected, but %u camera(s) found (indices 0 to %u)", index, count,
                 count - 1);
      return std::nullopt;
    }
    if (!report(session_.camera_id(index, id))) return std::nullopt;
  }
  const std::string shown_id = morvax_indi::xml_safe(id.view());
  if (!session_.open(id)) {
    LOGF_ERROR("C_OpenMORVAX returned no camera for camera %u (%s)", index, shown_id.c_str());
    return std::nullopt;
  }
  return OpenedCamera{index, shown_id, shown_id == id.view()};
}

void MorvaxCCD::show_camera_choice(const OpenedCamera &opened) {
  CameraIndexNP[0].setValue(opened.index);
  CameraIndexNP.setState(IPS_OK);
  CameraIndexNP.apply();
  // An identifier XML would change cannot be chosen by: the index stays the choice.
  if (!opened.id_exact) return;
  CameraIdTP[0].setText(opened.id);
  CameraIdTP.setState(IPS_OK);
  CameraIdTP.apply();
}

bool MorvaxCCD::take_camera(const OpenedCamera &opened) {
  refused_.clear();  // the camera starts at its start values
  define_read_modes();
  // Frames stay raw; a colour sensor's keep their mosaic.
  if (!configure_camera(0) || !report(session_.probe_colour(colour_sensor_)) || !take_chip(opened))
    return false;
  if (!apply_settings()) return false;
  // The cooler is off: the chip is at ambient, which the holding power is
  // reckoned from (a target set before the first poll would find none).
  if (const double ambient = session_.read_control(client::Control::current_temperature);
      std::isfinite(ambient))
    ambient_temperature_ = ambient;
  // A buffer the camera's answer does not allow fails each exposure, said
  // then; other settings may allow one.
  if (!resize_buffers()) read_buffer_.clear();
  return true;
}

bool MorvaxCCD::take_chip(const OpenedCamera &opened) {
  client::ChipInfo chip;
  if (!report(session_.chip_info(chip))) return false;
  const uint32_t width = chip.image_width, height = chip.image_height,
                 adc_bits = chip.bits_per_pixel;
  double pixel_w = chip.pixel_width_um, pixel_h = chip.pixel_height_um;
  if (width == 0 || height == 0 || width > morvax_indi::kMaxChipSide ||
      height > morvax_indi::kMaxChipSide ||
      morvax_indi::frame_bytes(width, height, 16) > client::max_read_bytes) {
    LOGF_ERROR("The camera reports a chip of %u x %u pixels, which the driver cannot take", width,
               height);
    return false;
  }
  if (!std::isfinite(pixel_w) || pixel_w < 0) pixel_w = 0;
  if (!std::isfinite(pixel_h) || pixel_h < 0) pixel_h = 0;
  chip_width_ = width;
  chip_height_ = height;
  pixel_width_ = pixel_w;
  pixel_height_ = pixel_h;
  // The properties take these once defined (updateProperties()).
  bin_x_ = bin_y_ = 1;
  frame_ = {0, 0, width, height};
  // A colour sensor starts with its mosaic; the camera does not report it.
  if (!bayer_chosen_) {
    BayerPatternSP.reset();
    BayerPatternSP[colour_sensor_ ? 1 : 0].setState(ISS_ON);
  }
  regulating_ = false;
  manual_pwm_ = 0;
  ambient_temperature_.reset();
  LOGF_INFO("Camera %u (%s): %u x %u pixels of %.2f x %.2f um, %u-bit ADC, %s sensor", opened.index,
            opened.id.c_str(), width, height, pixel_w, pixel_h, adc_bits,
            colour_sensor_ ? "colour" : "monochrome");
  return true;
}

void MorvaxCCD::start_worker() {
  {
    std::lock_guard job_lock(job_mutex_);
    quit_ = false;
    job_ = Job::Idle;
  }
  worker_ = std::thread(&MorvaxCCD::worker_main, this);
}

void MorvaxCCD::close_camera() {
  if (session_.is_open()) report(session_.close());
  chip_width_ = chip_height_ = 0;
  report(session_.release_sdk());
}

bool MorvaxCCD::Disconnect() {
  end_stream(false);
  if (InExposure) AbortExposure();
  {
    std::lock_guard job_lock(job_mutex_);
    quit_ = true;
  }
  job_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  auto camera_lock = camera_.lock();
  close_camera();
  return true;
}

bool MorvaxCCD::stop_live_loop(std::chrono::milliseconds limit, bool quit) {
  std::unique_lock job_lock(job_mutex_);
  if (job_ == Job::Live) job_ = Job::Idle;
  // Quitting, the loop stops live capture and sends nothing.
  if (quit) quit_ = true;
  job_cv_.notify_all();
  return job_cv_.wait_for(job_lock, limit, [this] { return !live_.in_loop(); });
}

void MorvaxCCD::end_stream(bool for_exit) {
  if (!Streamer) return;
  // No frame from the camera after this: the file holds every frame read.
  stop_live_loop(for_exit ? kExitWait : std::chrono::hours(1), for_exit);
  stop_recording(for_exit, IPS_IDLE);
  if (!for_exit) {
    if (Streamer->isStreaming()) Streamer->setStream(false);
    StopStreaming();
    report_live_faults(false);
  }
  // At the end INDI's stream is left as it is: its stop waits for INDI's
  // stream thread, which may itself be in exit() (a write to a server gone)
  // and there waits for this end.
}

bool MorvaxCCD::live_active() {
  std::lock_guard job_lock(job_mutex_);
  return job_ == Job::Live || live_.in_loop();
}

void MorvaxCCD::show_recording_off(IPState state) {
  auto property = getSwitch("RECORD_STREAM");
  if (!property.isValid()) return;
  property.reset();
  if (auto *off = property.findWidgetByName("RECORD_OFF")) off->setState(ISS_ON);
  property.setState(state);
  property.apply();
}

void MorvaxCCD::start_recording(const char *on) {
  auto property = getSwitch("RECORD_STREAM");
  const auto refuse = [&](const std::string &why) {
    LOGF_ERROR("%s: no recording", why.c_str());
    show_recording_off(IPS_ALERT);
  };
  if (InExposure) return refuse("An exposure runs");
  auto file = getText("RECORD_FILE");
  auto options = getNumber("RECORD_OPTIONS");
  const auto *dir_text = file.findWidgetByName("RECORD_FILE_DIR");
  const auto *name_text = file.findWidgetByName("RECORD_FILE_NAME");
  if (dir_text == nullptr || name_text == nullptr || !options.isValid())
    return refuse("INDI's recording properties are missing");
  const auto option = [&](const char *element) -> std::optional<double> {
    const auto *widget = options.findWidgetByName(element);
    if (widget == nullptr) return std::nullopt;
    return widget->getValue();
  };
  const auto limit =
      morvax_indi::record_limit(on, option("RECORD_FRAME_TOTAL"), option("RECORD_DURATION"));
  if (const auto *why = std::get_if<std::string>(&limit)) return refuse(*why);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::string filter;
  if (CurrentFilterSlot >= 1 && static_cast<size_t>(CurrentFilterSlot) <= FilterNames.size())
    filter = FilterNames[static_cast<size_t>(CurrentFilterSlot) - 1];
  const morvax_indi::RecordFormat format{stored_pixel_format(), static_cast<uint8_t>(bits_),
                                         static_cast<uint16_t>(binned_region_.width),
                                         static_cast<uint16_t>(binned_region_.height)};
  if (const auto why =
          recording_.open(morvax_indi::expand_record_name(dir_text->getText(), utc, filter),
                          morvax_indi::expand_record_name(name_text->getText(), utc, filter),
                          format, std::get<morvax_indi::RecordLimit>(limit)))
    return refuse(*why);
  if (!live_active() && !start_live()) {
    stop_recording(false, IPS_ALERT);
    return;
  }
  property.reset();
  if (auto *chosen = property.findWidgetByName(on)) chosen->setState(ISS_ON);
  property.setState(IPS_BUSY);
  property.apply();
  LOGF_INFO("Recording to %s", recording_.path().c_str());
}

void MorvaxCCD::stop_recording(bool for_exit, IPState shown) {
  // At the end a write held up does not hold up the driver's end.
  const auto ended = recording_.close(for_exit ? std::optional(kExitWait) : std::nullopt);
  if (ended && !for_exit) report_recording_end(*ended, shown);
}

void MorvaxCCD::report_recording_end(const morvax_indi::Recording::Ended &ended, IPState shown) {
  if (ended.frames == 0)
    LOGF_WARN("The recording ended before its first frame: %s removed", ended.path.c_str());
  else
    LOGF_INFO("Recording ended: %llu frame(s) in %s", static_cast<unsigned long long>(ended.frames),
              ended.path.c_str());
  show_recording_off(shown);
}

bool MorvaxCCD::configure_camera(uint32_t stream_mode) {
  if (!read_mode_switches_.empty() && !report(session_.set_read_mode(read_mode_))) return false;
  if (!report(session_.set_stream_mode(stream_mode != 0 ? client::StreamMode::live
                                                        : client::StreamMode::single_frame)))
    return false;
  if (!report(session_.init_camera())) return false;
  // The camera starts over at initialisation: whole chip, its own settings.
  if (chip_width_ == 0) return true;
  return report(session_.set_debayer(false)) && apply_settings();
}

bool MorvaxCCD::apply_settings() {
  if (!report(session_.set_bits(bits_)) || !apply_frame()) return false;
  std::vector<std::pair<client::Control, double>> controls{
      {client::Control::exposure, exposure_us_}};
  for (auto &group : control_groups_) {
    if (group.colour_only && !colour_sensor_) continue;
    for (size_t i = 0; i < group.controls.size(); ++i)
      controls.emplace_back(group.controls[i].control, group.property[i].getValue());
  }
  // After the bits (which may put gain and offset back), in the camera's order.
  client::sort_for_camera(controls);
  // A control the camera refuses is reported and leaves the camera usable;
  // without its exposure it takes no frame.
  for (const auto &[control, value] : controls)
    if (!set_control(control, value) && control == client::Control::exposure) return false;
  return true;
}

bool MorvaxCCD::apply_frame() {
  const auto plan = morvax_indi::plan_frame(chip_width_, chip_height_, bin_x_, bin_y_, frame_.x,
                                            frame_.y, frame_.width, frame_.height);
  if (!plan) {
    LOG_ERROR("The frame is not on the chip");
    return false;
  }
  if (!report(session_.set_binning(bin_x_, bin_y_)) ||
      !report(session_.set_region(
          {plan->binned.x, plan->binned.y, plan->binned.width, plan->binned.height})))
    return false;
  binned_region_ = plan->binned;
  update_stored_pattern();  // the mosaic starts at the region's origin
  return true;
}

std::optional<uint64_t> MorvaxCCD::read_size() {
  // The client layer's one rule: the larger of C_GetMORVAXMemLength and the
  // settings' frame, never more than the chip can give.
  const client::BufferSize size = session_.frame_buffer_size();
  if (!size.ok()) {
    LOGF_ERROR("C_GetMORVAXMemLength and a frame of %u x %u at %u bits give no buffer: %s",
               binned_region_.width, binned_region_.height, bits_,
               size.fault == client::BufferFault::empty_frame ? "the frame is empty"
                                                              : "more than the chip can give");
    return std::nullopt;
  }
  return size.bytes;
}

bool MorvaxCCD::size_read_buffer() {
  const std::optional<uint64_t> bytes = read_size();
  if (!bytes) return false;
  // The same buffer for every read of this size: no fresh pages per frame.
  read_buffer_.resize(*bytes);
  return true;
}

uint64_t MorvaxCCD::image_bytes() const {
  return morvax_indi::frame_bytes(binned_region_.width, binned_region_.height, bits_);
}

bool MorvaxCCD::size_frame_buffer(uint64_t memory, uint64_t image) {
  std::lock_guard buffer_lock(ccdBufferLock);
  if (memory > frame_buffer_memory_) {
    // INDI reallocates only for a size other than the one it holds.
    PrimaryCCD.setFrameBufferSize(0, false);
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(memory));
    frame_buffer_memory_ = PrimaryCCD.getFrameBuffer() != nullptr ? memory : 0;
  }
  // What INDI encodes and sends of it: the image.
  PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(image), false);
  return frame_buffer_memory_ >= memory;
}

bool MorvaxCCD::resize_buffers() {
  if (!size_read_buffer()) return false;
  if (!properties_defined_) return true;  // updateProperties() sizes the rest
  // An exposure sizes it for its read again, and says when INDI has no memory.
  size_frame_buffer(image_bytes(), image_bytes());
  update_stream_format();
  return true;
}

void MorvaxCCD::update_stream_format() {
  if (!Streamer || !properties_defined_) return;
  Streamer->setSize(static_cast<uint16_t>(binned_region_.width),
                    static_cast<uint16_t>(binned_region_.height));
  // The stream is for the eye: 8 bits, stretched.
  Streamer->setPixelFormat(stored_pixel_format(), 8);
}

bool MorvaxCCD::SetCaptureFormat(uint8_t index) {
  if (index >= m_CaptureFormats.size()) return false;
  const uint32_t bits = m_CaptureFormats[index].bitsPerPixel;
  if (!isConnected()) {
    bits_ = bits;
    return true;
  }
  if (InExposure || (Streamer && live_active())) {
    LOG_WARN("The bit depth changes when no exposure or stream runs");
    return false;
  }
  auto camera_lock = camera_.lock();
  if (!report(session_.set_bits(bits))) return false;
  reapply_after_mode_change();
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
  const uint32_t old_x = bin_x_, old_y = bin_y_;
  bin_x_ = static_cast<uint32_t>(hor);
  bin_y_ = static_cast<uint32_t>(ver);
  PrimaryCCD.setBin(static_cast<uint8_t>(hor), static_cast<uint8_t>(ver));
  if (UpdateCCDFrame(static_cast<int>(frame_.x), static_cast<int>(frame_.y),
                     static_cast<int>(frame_.width), static_cast<int>(frame_.height)))
    return true;
  bin_x_ = old_x;
  bin_y_ = old_y;
  PrimaryCCD.setBin(static_cast<uint8_t>(old_x), static_cast<uint8_t>(old_y));
  return false;
}

bool MorvaxCCD::UpdateCCDFrame(int x, int y, int w, int h) {
  if (InExposure || (Streamer && live_active())) {
    LOG_WARN("The frame and binning change when no exposure or stream runs");
    return false;
  }
  const auto plan = morvax_indi::plan_frame(chip_width_, chip_height_, bin_x_, bin_y_, x, y, w, h);
  if (!plan) {
    LOGF_ERROR("Frame %d, %d, %d x %d at binning %u x %u is not on the %u x %u chip", x, y, w, h,
               bin_x_, bin_y_, chip_width_, chip_height_);
    return false;
  }
  if (plan->adjusted)
    LOGF_INFO("Frame %d, %d, %d x %d taken as %u, %u, %u x %u (whole bins on the chip)", x, y, w, h,
              plan->unbinned.x, plan->unbinned.y, plan->unbinned.width, plan->unbinned.height);
  const morvax_indi::Region previous = frame_;
  frame_ = plan->unbinned;
  auto camera_lock = camera_.lock();
  if (apply_frame() && resize_buffers()) {
    if (HasBayer()) IDSetText(&BayerTP, nullptr);
    return true;
  }
  frame_ = previous;
  apply_frame();
  resize_buffers();
  return false;
}

bool MorvaxCCD::StartExposure(float duration) {
  if (Streamer && live_active()) {
    LOG_ERROR("Stop the video stream before an exposure");
    return false;
  }
  const double microseconds = std::round(static_cast<double>(duration) * 1e6);
  {
    auto camera_lock = camera_.lock();
    // The buffer is sized again before every read.
    const auto size_buffer = [&] {
      const std::optional<uint64_t> read_bytes = read_size();
      if (!read_bytes) return false;
      if (!size_frame_buffer(*read_bytes, image_bytes())) {
        LOGF_ERROR("INDI gave no frame buffer of %llu bytes",
                   static_cast<unsigned long long>(*read_bytes));
        return false;
      }
      return true;
    };
    const auto start = [&] {
      return size_buffer() && set_control(client::Control::exposure, microseconds) &&
             report(session_.expose());
    };
    // First without a word: a camera gone from the bus is opened again, said
    // as a warning, and the exposure started on it; any other failure is
    // said as the error it is.
    if (!size_buffer()) return false;
    client::CallStatus failed{nullptr, 0};
    try {
      failed = session_.set_control(client::Control::exposure, microseconds);
      if (failed.ok()) failed = session_.expose();
    } catch (const client::SettingError &refused) {
      LOGF_ERROR("%s: not set", refused.what());
      return false;
    }
    bool started = failed.ok();
    if (!started && failed.called() && session_.is_open() && !session_.camera_listed())
      started = reconnect_camera(std::string(failed.export_name) + " gave " +
                                 client::status_name(failed.status) +
                                 ": the camera is gone from the bus") &&
                start();
    else if (!started)
      report(failed);
    if (!started) return false;
    // The camera keeps for the frame what it held when the exposure began.
    exposure_labels_ = frame_labels();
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
  // Exposed: the worker waits for the readout, and shows time left 0 once
  // it reads (on_wake()).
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
    // Gets through while a read waits for the camera: the cancel ends it.
    auto camera_lock = camera_.interrupt_lock();
    cancelled = report(session_.cancel());
  }
  // The read ends at the cancel (a read taken but not begun fails at once);
  // the buffers stay as they are until it ends.
  std::unique_lock job_lock(job_mutex_);
  job_cv_.wait(job_lock, [this] { return !reading_; });
  return cancelled;
}

void MorvaxCCD::on_wake(int fd, void *self) {
  char bytes[16];
  bool shutdown = false, read_begun = false;
  for (ssize_t n; (n = read(fd, bytes, sizeof bytes)) > 0;) {
    shutdown = shutdown || std::memchr(bytes, kShutdownByte, static_cast<size_t>(n));
    read_begun = read_begun || std::memchr(bytes, kReadBegunByte, static_cast<size_t>(n));
  }
  auto *ccd = static_cast<MorvaxCCD *>(self);
  if (shutdown) {
    ccd->end_for_exit(true);
    // The last messages (the recording's end) reach the clients first.
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Time left 0: the worker reads the frame (an abort now cancels the read).
  if (read_begun && ccd->InExposure && ccd->frame_requested_) ccd->PrimaryCCD.setExposureLeft(0);
  ccd->finish_exposure();
  ccd->live_events();
}

void MorvaxCCD::live_events() {
  bool live_failed, live_ended;
  std::vector<std::pair<bool, std::string>> reconnection;
  {
    std::lock_guard job_lock(job_mutex_);
    live_failed = live_.failed();
    live_ended = job_ != Job::Live && !live_.in_loop();
    reconnection.swap(stream_reconnection_);
  }
  // Said here, on the event loop: the worker made the reconnection.
  for (const auto &[good, text] : reconnection) {
    if (good)
      LOGF_INFO("%s", text.c_str());
    else
      LOGF_WARN("%s", text.c_str());
  }
  if (const auto done = recording_.take_done()) {
    // The recording reached its frame count or duration on the worker.
    report_recording_end(*done, IPS_IDLE);
    bool loop_ending;
    {
      std::lock_guard job_lock(job_mutex_);
      loop_ending = job_ != Job::Live;
    }
    if (!Streamer->isStreaming()) {
      end_stream(false);
    } else if (loop_ending) {
      // The stream came on as the recording's last frame ended the loop.
      stop_live_loop(std::chrono::hours(1), false);
      start_live();
    }
  }
  // The live loop ended at a failed read: the stream and a recording end,
  // and show it.
  if (live_failed && live_ended && (Streamer->isStreaming() || recording())) {
    const bool streaming = Streamer->isStreaming();
    stop_recording(false, IPS_ALERT);
    end_stream(false);
    if (streaming) {
      auto property = getSwitch("CCD_VIDEO_STREAM");
      property.setState(IPS_ALERT);
      property.apply();
    }
  } else {
    report_live_faults(false);
  }
}

void MorvaxCCD::finish_exposure() {
  FrameRead result;
  {
    std::lock_guard job_lock(job_mutex_);
    result = frame_read_;
  }
  if (!InExposure || result.exposure_id != exposure_id_) return;
  InExposure = false;
  const client::FrameRead &read = result.read;
  if (read.outcome == client::ReadOutcome::sdk_failed ||
      read.outcome == client::ReadOutcome::not_open) {
    LOGF_ERROR("%s", read.message().c_str());
    LOG_ERROR("The exposure's frame was not read: nothing is sent");
    auto camera_lock = camera_.lock();
    if (result.stuck) {
      reconnect_camera(
          "The frame's read did not return by exposure, readout and a margin: "
          "it was cancelled");
    } else if (session_.is_open() && !session_.camera_listed()) {
      reconnect_camera("The camera is gone from the bus");
    } else if (session_.is_open()) {
      // The camera may still hold the exposure; the next one starts clean.
      report(session_.cancel());
    }
    PrimaryCCD.setExposureFailed();
    return;
  }
  // The session checked the frame against the request and its buffer.
  if (!read.ok() || read.bytes() > static_cast<uint64_t>(PrimaryCCD.getFrameBufferSize())) {
    LOGF_ERROR("Frame not sent: %s", read.message().c_str());
    PrimaryCCD.setExposureFailed();
    return;
  }
  frame_temperature_ = result.temperature;  // for addFITSKeywords()
  if (!std::isfinite(frame_temperature_))
    LOG_WARN(
        "C_GetMORVAXParam_CurTempture gave no temperature for the frame: its header says none");
  // For addFITSKeywords, which ExposureComplete calls.
  exposure_time_ = read.time;
  ExposureComplete(&PrimaryCCD);
  using milliseconds = std::chrono::duration<double, std::milli>;
  const auto exposure_end =
      exposure_started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(exposure_seconds_));
  LOGF_DEBUG("Frame of %u x %u read %.1f ms after the exposure's end, handed on %.1f ms later",
             read.reported.width, read.reported.height,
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
    [[maybe_unused]] const auto begun = write(wake_pipe_[1], &kReadBegunByte, 1);
    FrameRead result;
    result.exposure_id = id;
    // Outside the gate's lock: an abort or the driver's end cancels it.
    // Straight into INDI's frame buffer, under INDI's lock for it (INDI's
    // FITS thread reads it): no copy between the camera and the upload.
    // Bounded: a read not back after exposure, readout and the margin is
    // cancelled.
    result.read =
        camera_
            .read([this] { return session_.is_open(); },
                  [this, &result] {
                    client::ReadWatch watch(
                        session_, std::chrono::duration<double>(client::read_bound_s(
                                      exposure_us_ / 1e6, frame_buffer_memory_, read_margin_s_)));
                    std::lock_guard buffer_lock(ccdBufferLock);
                    client::FrameRead read = session_.read_single_frame(
                        {PrimaryCCD.getFrameBuffer(), frame_buffer_memory_});
                    result.stuck = watch.fired();
                    return read;
                  })
            .value_or(client::FrameRead{});
    result.read_at = std::chrono::steady_clock::now();
    if (result.read.ok()) {
      auto camera_lock = camera_.lock();
      if (session_.is_open())
        result.temperature = session_.read_control(client::Control::current_temperature);
    }
    job_lock.lock();
    frame_read_ = result;
    reading_ = false;
    job_cv_.notify_all();
    [[maybe_unused]] const auto written = write(wake_pipe_[1], &kFrameReadByte, 1);
  }
}

double MorvaxCCD::preview_interval_seconds() {
  // INDI's preview cap (LIMITS_PREVIEW_FPS); none or not positive: no cap.
  auto limits = getNumber("LIMITS");
  if (!limits.isValid()) return 0;
  auto *cap = limits.findWidgetByName("LIMITS_PREVIEW_FPS");
  if (cap == nullptr || !(cap->getValue() > 0)) return 0;
  return 1.0 / cap->getValue();
}

morvax_indi::LiveStream::Port MorvaxCCD::live_port() {
  morvax_indi::LiveStream::Port port;
  port.go_on = [this] { return job_ == Job::Live && !quit_; };
  port.read = [this] {
    // Outside the gate's lock: the driver's end stops and closes meanwhile.
    client::FrameRead read = camera_
                                 .read([this] { return session_.is_open(); },
                                       [this] { return session_.read_live_frame(read_buffer_); })
                                 .value_or(client::FrameRead{});
    // A camera gone from the bus: back, the loop reads on as after a read
    // that found no frame yet.
    if (read.outcome == client::ReadOutcome::sdk_failed &&
        read.call.status != morvax_indi::LiveStream::kNoFrameStatus && reconnect_stream(read))
      read.call.status = morvax_indi::LiveStream::kNoFrameStatus;
    return morvax_indi::LiveStream::Frame{read, read_buffer_.data()};
  };
  port.record = [this](const morvax_indi::LiveStream::Frame &frame) {
    const client::FrameTime &time = frame.read.time;
    if (!recording_.write(frame.data, static_cast<uint32_t>(frame.read.bytes()),
                          morvax_indi::Recording::Clock::now(),
                          time.known() ? std::optional<int64_t>(time.start_us) : std::nullopt))
      return false;
    [[maybe_unused]] const auto written = write(wake_pipe_[1], &kFrameReadByte, 1);
    return true;
  };
  port.watched = [this] { return Streamer->isStreaming(); };
  port.hand_off = [this](const std::vector<uint8_t> &preview) {
    std::lock_guard buffer_lock(ccdBufferLock);
    Streamer->newFrame(preview.data(), static_cast<uint32_t>(preview.size()));
  };
  return port;
}

void MorvaxCCD::live_loop(std::unique_lock<std::mutex> &job_lock) {
  live_.run(job_lock, job_cv_, live_port());
  if (job_ == Job::Live) job_ = Job::Idle;
  const bool shutting_down = quit_;
  job_lock.unlock();
  bool stopped;
  {
    auto camera_lock = camera_.lock();
    if (!session_.is_open()) {
      stopped = false;
    } else if (shutting_down) {
      stopped = session_.stop_live().ok();  // no messages: the driver is ending
      live_running_ = false;
    } else {
      stopped = report(session_.stop_live());
      live_running_ = false;
      stopped = configure_camera(0) && resize_buffers() && stopped;
    }
  }
  job_lock.lock();
  live_.ended(stopped);
  job_cv_.notify_all();
  [[maybe_unused]] const auto written = write(wake_pipe_[1], &kFrameReadByte, 1);
}

bool MorvaxCCD::StartStreaming() {
  // A recording runs the camera already: its frames are shown from now on.
  if (live_active()) return true;
  return start_live();
}

bool MorvaxCCD::start_live() {
  if (InExposure) {
    LOG_ERROR("Wait for the exposure to end or abort it before streaming");
    return false;
  }
  const double exposure = Streamer->getTargetExposure();
  if (!(exposure >= 0.000032 && exposure <= 3600)) {
    LOGF_ERROR("Streaming exposure %g s is outside 0.000032 to 3600 s: the stream does not start",
               exposure);
    return false;
  }
  {
    auto camera_lock = camera_.lock();
    const uint32_t single_frame_exposure = exposure_us_;
    exposure_us_ = static_cast<uint32_t>(std::round(exposure * 1e6));
    const bool ready = configure_camera(1) && resize_buffers();
    exposure_us_ = single_frame_exposure;
    if (!ready || !report(session_.start_live())) {
      configure_camera(0);
      return false;
    }
    live_running_ = true;
  }
  const double interval = preview_interval_seconds();
  {
    std::lock_guard job_lock(job_mutex_);
    live_.begin(interval, static_cast<uint32_t>(std::round(exposure * 1e6)));
    job_ = Job::Live;
  }
  StreamStatsNP[0].setValue(0);
  StreamStatsNP[1].setValue(0);
  StreamStatsNP.setState(IPS_BUSY);
  StreamStatsNP.apply();
  job_cv_.notify_all();
  return true;
}

bool MorvaxCCD::StopStreaming() {
  // The recording goes on; the stream manager sends no more frames.
  if (recording()) return true;
  std::unique_lock job_lock(job_mutex_);
  if (job_ != Job::Live && !live_.in_loop()) return live_.stopped_ok();  // not streaming
  if (job_ == Job::Live) job_ = Job::Idle;
  job_cv_.notify_all();
  // At the driver's end the wait is bounded: a worker held up in INDI
  // (which may itself be ending the process) must not keep the camera from
  // being stopped and released.
  if (quit_)
    job_cv_.wait_for(job_lock, kExitWait, [this] { return !live_.in_loop(); });
  else
    job_cv_.wait(job_lock, [this] { return !live_.in_loop(); });
  const bool ok = live_.stopped_ok();
  job_lock.unlock();
  report_live_faults(true);
  return ok;
}

void MorvaxCCD::report_live_faults(bool final_summary) {
  morvax_indi::LiveStream::Report report;
  {
    std::lock_guard job_lock(job_mutex_);
    report = live_.take_report(final_summary);
  }
  if (!report.rejected.empty()) LOGF_ERROR("%s", report.rejected.c_str());
  if (properties_defined_ && (StreamStatsNP[0].getValue() != report.frames ||
                              StreamStatsNP[1].getValue() != report.dropped)) {
    StreamStatsNP[0].setValue(static_cast<double>(report.frames));
    StreamStatsNP[1].setValue(static_cast<double>(report.dropped));
    StreamStatsNP.apply();
  }
  if (!report.summary) return;
  if (!report.failure.empty()) LOGF_ERROR("%s", report.failure.c_str());
  LOGF_INFO("%s", report.info.c_str());
  LOGF_DEBUG("%s", report.reads.c_str());
  LOGF_DEBUG("%s", report.pacing.c_str());
  if (properties_defined_) {
    StreamStatsNP.setState(!report.failure.empty() ? IPS_ALERT : IPS_IDLE);
    StreamStatsNP.apply();
  }
}

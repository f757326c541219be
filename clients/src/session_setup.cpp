// The whole way in: the helpers that throw at the first failure.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvax/client/camera_session.h"

namespace morvax::client {

// The index counts within the scan made here, so it must be below that scan's count: with two
// cameras, 0 and 1 are accepted.
void CameraSession::open_index(std::uint32_t index) {
  if (is_open()) throw SessionError("a camera is open in this session already");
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

// Reads ids after a new scan and opens the first exact match. An id that could not be read matters
// only when nothing matched: its error is then thrown in place of "no camera".
void CameraSession::open_id(std::string_view wanted) {
  if (is_open()) throw SessionError("a camera is open in this session already");
  start_sdk().check();
  const std::uint32_t count = scan();
  SdkText id;
  CallStatus unreadable{nullptr, 0};
  if (find_camera(wanted, count, id, &unreadable)) {
    if (!open(id))
      throw SessionError("C_OpenMORVAX gave no handle for camera " +
                         std::string(printable(id).c_str()));
    ChipInfo info;
    chip_info(info).check();
    return;
  }
  unreadable.check();  // it may have been that one
  throw SessionError("no camera " + std::string(printable(SdkText(wanted)).c_str()) + " among " +
                     std::to_string(count));
}

// On a match, id holds the matching text for open(); on a miss, its content is not a result. Only
// the first failure is kept, and only if *unreadable starts as a success: if cameras 1 and 2 both
// fail, camera 1's status is reported.
std::optional<std::uint32_t> CameraSession::find_camera(std::string_view wanted,
                                                        std::uint32_t count, SdkText &id,
                                                        CallStatus *unreadable) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const CallStatus call = camera_id(i, id);
    if (call.ok() && id.view() == wanted) return i;
    if (!call.ok() && unreadable != nullptr && unreadable->ok()) *unreadable = call;
  }
  return std::nullopt;
}

namespace {

// A control missing from camera_order gets the array's size, which sorts it after those listed
// there.
std::size_t rank(Control control) {
  std::size_t r = 0;
  while (r < std::size(camera_order) && camera_order[r] != control) ++r;
  return r;
}

bool listed(const std::vector<std::pair<Control, double>> &controls, Control control) {
  return std::any_of(controls.begin(), controls.end(),
                     [control](const auto &c) { return c.first == control; });
}

}  // namespace

// Stable, so entries of equal rank keep their order: if a control is given twice, the later value
// is still sent last.
void sort_for_camera(std::vector<std::pair<Control, double>> &controls) {
  std::stable_sort(controls.begin(), controls.end(),
                   [](const auto &a, const auto &b) { return rank(a.first) < rank(b.first); });
}

// Sends the modes first, then the frame layout, then the controls. The first failure throws and
// nothing is rolled back, so the steps before it stay applied.
void CameraSession::apply(const Settings &settings) {
  std::vector<std::pair<Control, double>> controls = settings.controls;
  // Before a mode change can put them back: what this session set them to.
  if (settings.read_mode || settings.bits)
    for (const Control control : reset_by_mode_change) {
      const std::optional<double> asked = requested(control);
      // A value the caller gave wins over the remembered one. Otherwise the held value is used, or
      // the requested one when none is held: asked 100 and held 98 adds 98.
      if (asked && !listed(controls, control))
        controls.emplace_back(control, held(control).value_or(*asked));
    }
  // Sorted only now, so that the controls added above take their place in the order too.
  sort_for_camera(controls);

  if (settings.read_mode) set_read_mode(*settings.read_mode).check();
  if (settings.stream_mode) set_stream_mode(*settings.stream_mode).check();
  if (settings.init_camera) init_camera().check();
  if (settings.debayer) set_debayer(*settings.debayer).check();
  if (settings.bits) set_bits(*settings.bits).check();
  if (settings.binning) set_binning(settings.binning->first, settings.binning->second).check();
  if (settings.region) set_region(*settings.region).check();
  for (const auto &[control, value] : controls) {
    // A value that fails the check is not sent to the camera, though controls earlier in the order
    // have been set by then.
    const ControlValue checked = check_control_value(control, value);
    if (!checked.ok()) throw SettingError(describe(control, checked));
    set_control(control, value).check();
  }
}

}  // namespace morvax::client

namespace morvax::client {

// Builds what apply() needs to repeat this session's setup, under one lock so the fields belong
// together. What the session did not set stays empty, and apply() then leaves it alone.
Settings CameraSession::settings_made() const {
  detail::Guard lock(mutex_);
  Settings s;
  s.read_mode = read_mode_made_;
  s.stream_mode = stream_mode_made_;
  s.init_camera = init_made_;
  s.debayer = debayer_made_;
  // Bits go in their own field, which apply() sends before binning and region. The loop below
  // skips them so they are not set a second time as a control.
  if (requested_[control_index(Control::bits)]) s.bits = bits_;
  if (binning_made_) s.binning = std::pair(bin_x_, bin_y_);
  s.region = region_;
  // What the camera held, as it was (a value it refused is not asked
  // again); what a mode change may have put back, as it was asked.
  for (const ControlFacts &f : controls()) {
    const std::size_t i = control_index(f.control);
    if (f.control != Control::bits && requested_[i])
      s.controls.emplace_back(f.control, held_[i].value_or(*requested_[i]));
  }
  return s;
}

}  // namespace morvax::client

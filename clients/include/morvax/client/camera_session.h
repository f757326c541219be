// A camera session: the SDK started, one camera opened, configured, read,
// and on every way out (an error, an exception, destruction, a signal that
// ends the program's loop) live capture stopped, the camera closed and the
// SDK released when no other session holds it.
//
// Threads: one thread drives a session; cancel(), stop_live() and close()
// may also come from any other thread, and get through while that thread
// waits in a frame read (no lock is held across the read: close() cancels
// the read, waits for it to return, and closes; should the cancel fail, it
// closes at once, which ends the read).
//
// Failures: each call returns its CallStatus; a call the session refuses
// (no camera open, a value the contract refuses) is not made and says why
// (CallStatus::called(), .why). check() turns any of them into an
// exception. The whole-way-in helpers (open_index, open_id, apply) throw.
// The calls themselves never throw and allocate nothing, so that the
// demos keep their one allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvax/client/call_error.h"
#include "morvax/client/contract.h"
#include "morvax/client/detail/lock.h"
#include "morvax/client/frame_buffer.h"
#include "morvax/client/frame_time.h"
#include "morvax/client/sdk_text.h"
#include "morvax_wrapper.h"

namespace morvax::client {

enum class StreamMode : std::uint32_t {
  single_frame = MORVAX_STREAM_SINGLE_FRAME,
  live = MORVAX_STREAM_LIVE
};

// C_GetMORVAXChipInfo's seven outputs.
struct ChipInfo {
  double chip_width_mm = 0, chip_height_mm = 0;
  std::uint32_t image_width = 0, image_height = 0;
  double pixel_width_um = 0, pixel_height_um = 0;
  std::uint32_t bits_per_pixel = 0;
};

// A region of the binned chip.
struct Region {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Region &) const = default;
};

// "gain 700 is above its range, 0 to 600"; empty when the value is good.
std::string describe(Control control, const ControlValue &checked);

// The controls cameras put back to their start values when the read mode
// or the bit depth changes: apply() sets them again after such a change.
inline constexpr Control reset_by_mode_change[] = {Control::gain, Control::offset};

// The controls cameras need first after the region, in this order.
inline constexpr Control camera_order[] = {Control::gain, Control::offset, Control::exposure,
                                           Control::traffic};
// `controls` in the camera's order: those of camera_order first, in its
// order, then the others as they are given.
void sort_for_camera(std::vector<std::pair<Control, double>> &controls);

// What apply() sets, in the order the camera needs it; what is empty is
// left as it is.
struct Settings {
  std::optional<std::uint32_t> read_mode;
  std::optional<StreamMode> stream_mode;  // with read_mode, before C_InitMORVAX
  bool init_camera = true;                // C_InitMORVAX after the modes
  std::optional<bool> debayer;
  std::optional<std::uint32_t> bits;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> binning;
  std::optional<Region> region;  // of the binned chip
  // The controls: set after the region, gain, offset, exposure and traffic
  // first (in that order, wherever they are listed), then the others in
  // their order here (white balance, cooler, ...).
  std::vector<std::pair<Control, double>> controls;
};

// Who answers for a frame read's buffer size.
enum class BufferSizing {
  by_rule,   // the session: the frame-buffer rule for the current settings
  by_caller  // the caller, who sized it by a rule of its own
};

// The outcome of one frame read.
enum class ReadOutcome {
  frame,             // read, and its geometry is the one asked for
  sdk_failed,        // the read's status was not 0 (live: no new frame yet, among others)
  other_geometry,    // read, but width, height, bits or channels differ
  beyond_buffer,     // read, but its bytes would not fit the buffer
  buffer_refused,    // not read: the rule gives no buffer (see buffer.fault)
  buffer_too_small,  // not read: the caller's buffer is smaller than the rule's
  not_open           // not read: no camera open, or it is closing
};

struct FrameRead {
  ReadOutcome outcome = ReadOutcome::not_open;
  CallStatus call{nullptr, 0};  // the read's own, when made (export_name set)
  FrameGeometry reported;       // as the read wrote it; zeros it left unwritten
  FrameGeometry requested;      // what the settings give
  BufferSize buffer;            // the rule's size for this read (by_caller: the caller's)
  // When its light fell (see frame_time.h); known when the read delivered.
  FrameTime time;
  bool ok() const { return outcome == ReadOutcome::frame; }
  bool called() const { return call.export_name != nullptr; }
  std::uint64_t bytes() const { return ok() ? frame_bytes(reported) : 0; }
  // "C_GetMORVAXSingleFrame gave 1000 x 2048, 16 bits, 1 channel for 3072 x 2048, 16 bits, 1
  // channel"
  std::string message() const;
  // Throws CallError (a failed read) or FrameError (the rest) unless ok().
  const FrameRead &check() const;
};

class FrameError : public std::runtime_error {
 public:
  explicit FrameError(const FrameRead &read);
  ReadOutcome outcome() const { return outcome_; }

 private:
  ReadOutcome outcome_;
};

class CameraSession {
 public:
  CameraSession() = default;
  ~CameraSession();
  CameraSession(const CameraSession &) = delete;
  CameraSession &operator=(const CameraSession &) = delete;

  // ---- the SDK and the camera; each is one call, its status returned ----

  // C_InitMORVAXResource, made by the first session that holds the SDK;
  // later sessions get that call's status without a call.
  CallStatus start_sdk();
  // C_ScanMORVAX: the camera count (0 also when it fails).
  std::uint32_t scan();
  CallStatus camera_id(std::uint32_t index, SdkText &id);
  // C_OpenMORVAX: false when it gave no handle (or, without a call, when a
  // camera is open in this session already).
  bool open(SdkText &id);
  // Where the scan of `count` cameras lists the one whose identifier is
  // `wanted`, its identifier left in `id`: the choice that stays with the
  // camera whatever order a scan lists them in. None when no camera has it
  // (an identifier that cannot be read matches nothing: the first such
  // call is left in `unreadable`, when given).
  std::optional<std::uint32_t> find_camera(std::string_view wanted, std::uint32_t count,
                                           SdkText &id, CallStatus *unreadable = nullptr);

  // The whole way in, throwing CallError or SessionError: start the SDK,
  // scan, open camera `index` (or the one named `id`), read the chip.
  void open_index(std::uint32_t index);
  void open_id(std::string_view id);

  CallStatus read_mode_count(std::uint32_t &count);
  CallStatus read_mode_name(std::uint32_t index, SdkText &name);
  CallStatus set_read_mode(std::uint32_t index);
  CallStatus set_stream_mode(StreamMode mode);
  CallStatus init_camera();
  CallStatus set_debayer(bool on);
  // Whether the sensor is a colour one, which the SDK does not say: one that
  // takes debayering. A refusal is asked again, so that one failed call does
  // not pass for a monochrome sensor (which refuses both). Leaves debayering
  // off; the result is that last call's.
  CallStatus probe_colour(bool &colour);
  // 8 or 16, else refused.
  CallStatus set_bits(std::uint32_t bits);
  // Also kept as the chip the frame-buffer rule measures against.
  CallStatus chip_info(ChipInfo &info);
  // Factors of at least 1, else refused; selects the whole binned chip.
  CallStatus set_binning(std::uint32_t bin_x, std::uint32_t bin_y);
  CallStatus set_region(const Region &region);
  // Checked against the contract's range first (refused outside it;
  // whole-step controls rounded as the camera rounds them), then set by its
  // export.
  CallStatus set_control(Control control, double value);
  // The control's getter (C_GetMORVAXParam_CurTempture, ...): NaN when the
  // control has none or no camera is open.
  double read_control(Control control);

  // What the session knows the camera holds of a control: the last value
  // it accepted through this session, the contract's start value once
  // opened (a failed call leaves the value held). None with no camera
  // open, for a read-only control, and for the controls of
  // reset_by_mode_change after a read-mode or bit-depth change the camera
  // took, until they are set again (unless they were at their start
  // values, where a reset leaves them).
  std::optional<double> held(Control control) const;
  // The last value asked for through set_control since the camera was
  // opened, as the camera rounds it; none when none was.
  std::optional<double> requested(Control control) const;

  // Each setting in `settings`, in the camera's order (see Settings);
  // after a read-mode or bit-depth change, gain and offset are set again
  // to what the camera held before it (or, unknown, to what was asked)
  // when this session set them and `settings` does not. SettingError or
  // CallError at the first failure.
  void apply(const Settings &settings);

  // ---- frames ------------------------------------------------------------

  // The frame the settings give (the region, bits, channels set).
  FrameGeometry requested_frame() const;
  // The frame-buffer rule for the current settings: C_GetMORVAXMemLength is
  // asked once after each change of a setting that sizes the frame.
  BufferSize frame_buffer_size();

  // C_ExpMORVAXSingleFrame. Each frame read that delivers carries its
  // exposure's times (FrameRead::time), bracketed by the calls as
  // frame_time.h says; a change of exposure or traffic while live counts
  // as a new start of the stream.
  CallStatus expose();
  // By default a read checks `buffer` against the rule first and the
  // frame's geometry after. With BufferSizing::by_caller the caller has
  // sized `buffer` by a rule of its own and answers for it (the demos:
  // image width x image height x 2 bytes of the chip information): the
  // read is made with it as it is, with no C_GetMORVAXMemLength and no
  // refusal before the call; the outcome still tells whether the frame is
  // the one asked for and fits.
  FrameRead read_single_frame(std::span<std::uint8_t> buffer,
                              BufferSizing sizing = BufferSizing::by_rule);
  CallStatus start_live();  // C_BeginMORVAXLive
  FrameRead read_live_frame(std::span<std::uint8_t> buffer,
                            BufferSizing sizing = BufferSizing::by_rule);

  // From any thread. With no camera open there is nothing to do: status 0,
  // no call.
  CallStatus cancel();     // C_CancelMORVAXExposingAndReadout
  CallStatus stop_live();  // C_StopMORVAXLive
  // Cancels a read under way (stops live capture), then C_CloseMORVAX; when
  // that cancel fails, closes while the read waits, which ends it.
  CallStatus close();
  // C_CloseMORVAX at once, under a read that waits (one its cancel did not
  // end), then waits for the read to return.
  CallStatus close_under_read();

  // ---- a camera that went ---------------------------------------------------

  // Whether a scan lists the identifier this session's camera opened with:
  // after a failed call, false says the camera has gone from the bus.
  bool camera_listed();
  // The identifier the camera opened with (empty before any open).
  std::string_view opened_id() const { return opened_id_.view(); }
  // Every setting this session made that the camera took (read mode, stream
  // mode, C_InitMORVAX, debayering, bits, binning, region) and each control
  // asked for, at the value the camera held (a refused value is not asked
  // again: the frames stay labelled as they were), as apply() sets them.
  Settings settings_made() const;

  // C_ReleaseMORVAXResource when this session held the SDK and was the
  // last to.
  CallStatus release_sdk();

  // What destruction does: stop live capture, close, release, as owed.
  void end() noexcept;
  // Forgets the camera and the SDK without a call (a program whose run
  // ends at once, as the demos' does when no camera is found).
  void abandon() noexcept;

  bool is_open() const;
  bool is_live() const;
  // Frame reads waiting in the SDK now (0 or 1; for tests and watchdogs).
  int reads_under_way() const;
  // Frame reads begun so far: tells one read under way from the next.
  std::uint64_t reads_begun() const;
  // For the exports the session does not wrap (trigger, burst); null when
  // no camera is open.
  MORVAX_HANDLE handle() const;
  const ChipInfo &chip() const { return chip_; }

 private:
  FrameRead read_frame(bool live, std::span<std::uint8_t> buffer, BufferSizing sizing);
  CallStatus close_camera(bool at_once);
  BufferSize frame_buffer_size_locked();
  FrameGeometry requested_frame_locked() const;
  void sizing_changed() { buffer_known_ = false; }
  void mode_changed();

  mutable detail::Mutex mutex_;
  detail::Condition read_done_;
  MORVAX_HANDLE handle_ = nullptr;
  bool holds_sdk_ = false;
  bool live_ = false;
  bool closing_ = false;
  int reading_ = 0;
  std::uint64_t reads_begun_ = 0;

  // What the session set: the frame-buffer rule's settings' frame.
  ChipInfo chip_;
  static std::uint32_t initial_bits();
  std::uint32_t bits_ = initial_bits();
  bool debayered_ = false;
  std::uint32_t bin_x_ = 1, bin_y_ = 1;
  std::optional<Region> region_;
  bool buffer_known_ = false;
  BufferSize buffer_;
  // By control_index(): what held() and requested() tell.
  std::array<std::optional<double>, control_count> held_{}, requested_{};
  FrameTimer timer_;
  double held_exposure_us() const;
  // What settings_made() tells, besides the above.
  SdkText opened_id_;
  std::optional<std::uint32_t> read_mode_made_;
  std::optional<StreamMode> stream_mode_made_;
  bool init_made_ = false;
  std::optional<bool> debayer_made_;
  bool binning_made_ = false;
};

}  // namespace morvax::client

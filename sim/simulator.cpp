/*
 * Simulates a camera SDK inside the process. An exported operation enters through the template
 * `call`, which locks the one mutex, checks that the SDK is started, counts the call, applies
 * scripted results, resolves the handle, blocks if the scenario says so, runs the operation's
 * `_body`, and journals the outcome after unlocking. The bodies share the scenario, clock, camera
 * table and lists of absent cameras, all guarded by that mutex, and waiting calls sleep on
 * `wake_`. The code needs an order: start the resources, scan, open, then either expose and read
 * single frames or select live mode, begin, read and stop. Frames leave through `deliver`, which
 * gives up the lock while it renders.
 */
#include "simulator.h"

#include "live_timeline.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
#include <type_traits>
#include <thread>

namespace morvax_sim {

// One open camera. The table holds it by shared pointer and so does a call in progress, so a
// camera closed during a wait stays valid for the waiter, which learns of it from `closed`.
struct Simulator::Camera {
  std::uint32_t index = 0;
  std::uint64_t handle = 0;
  std::string id;
  SensorProfile profile;
  CameraSettings settings;
  bool initialised = false;
  bool closed = false;
  // A single exposure takes its number when it starts, a live run when it stops, so numbers go on
  // rising across both modes until the camera is closed.
  std::uint32_t frames = 0;  // frame numbers used so far
  // For the scenario's vanish: calls on its handle and frames delivered
  // since it opened.
  std::uint64_t handle_calls = 0, frames_delivered = 0;
  // Cancels and live stops so far: what ends a blocked call.
  std::uint64_t cancels = 0;

  // Single frame: the exposure in progress or done and not yet read.
  bool exposing = false;
  bool cancelled = false;  // an exposure was cancelled and its read not yet told
  // Goes up with every exposure started. A read waiting for one exposure uses it to notice that
  // another has taken its place.
  std::uint64_t exposure_serial = 0;
  // When a read may complete: the end of the exposure plus the readout, so later than the end of
  // `exposure_span` by the readout time.
  Micros exposure_ready = 0;
  ExposureSpan exposure_span;
  std::uint32_t exposure_frame = 0;
  // Copied when the exposure starts, so settings changed before the read do not alter the pending
  // frame.
  FrameSettings exposure_settings;

  // Live: the run's frame k is the camera's frame live_base + k.
  bool live = false;
  std::uint32_t live_base = 0;
  LiveTimeline timeline;
  // Counts of the present live run, reset by BeginMORVAXLive and fed to the scripted live
  // failures. `frames_delivered` differs: it spans the whole time the camera is open.
  std::uint64_t delivered = 0, reads = 0;

  // The start time 0 is a placeholder; OpenMORVAX puts in a cooler that starts at the clock's
  // current time.
  Cooler cooler{0};
  TriggerBurst trigger_burst;

  // Shared so that a preparing thread or a read that is rendering without the lock can outlast the
  // camera.
  std::shared_ptr<FrameRenderer> renderer = std::make_shared<FrameRenderer>();
};

namespace {

// Bounds the listing positions that OpenMORVAX searches, not the number of handles: with ten
// cameras listed, those at positions 8 and 9 cannot be opened.
constexpr std::uint32_t max_open_cameras = 8;
constexpr std::uint64_t own_handle_base = 0x5a5a0000;

// The default error sink. The newline is joined on first, so that the whole line goes out in one
// write call.
void to_stderr(const std::string &line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// A scripted code in the operation's own result type. A pointer cannot carry a code, so any code
// gives null; a double or a count returns the code as its value, so 6 becomes 6.0 or a count of 6.
template <class R>
R scripted(std::uint32_t code) {
  if constexpr (std::is_same_v<R, double>)
    return static_cast<double>(code);
  else if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else
    return code;
}

// The overloads pick the journal's form from the result type, so `call` can record any operation
// the same way.
JournalValue result_value(std::uint32_t v) {
  return journal_number(v);
}
JournalValue result_value(double v) {
  return journal_real(v);
}
JournalValue result_value(MORVAX_HANDLE h) {
  return journal_handle(h);
}

bool live_mode(const CameraSettings &s) {
  return s.stream_mode == MORVAX_STREAM_LIVE;
}

// Starts preparing the renderer for frames of `frame` on a thread of its
// own, so that the work overlaps the exposure instead of delaying the read
// (which waits for it, or prepares itself should the thread not start).
// Small frames are prepared in no time by the read.
void prepare_ahead(const std::shared_ptr<FrameRenderer> &renderer, const FrameSettings &frame) {
  constexpr std::uint64_t worth_a_thread = std::uint64_t{1} << 20;
  // Frames beyond 4 GiB - 1 are refused by the reads, so preparing them would be wasted work.
  if (frame.bytes() < worth_a_thread || frame.bytes() > 0xFFFFFFFFu) return;
  try {
    // The captures are copies: the thread is detached and may still run when the camera is closed,
    // so it must refer to nothing the caller owns.
    std::thread([renderer, frame] {
      try {
        // An exception leaving a thread's function ends the process, hence the catch inside the
        // thread as well as the one around its start.
        renderer->prepare_for(frame);
      } catch (...) {
        // The read prepares again, and reports what fails.
      }
    }).detach();
  } catch (...) {
  }
}

}  // namespace

// Missing hooks get defaults once here, so later code can call both without testing them.
Simulator::Simulator(SimulatorOptions options) : options_(std::move(options)) {
  if (!options_.make_clock) options_.make_clock = clock_for_scale;
  if (!options_.report_error) options_.report_error = to_stderr;
}

// Calls still waiting are marked closed and woken, but the destructor does not wait for them to
// leave, so the owner must see to it that none is running.
Simulator::~Simulator() {
  std::lock_guard lock(mutex_);
  close_all();
}

// The language initialises a function's static once even when threads race, so concurrent first
// calls share one instance.
Simulator &Simulator::global() {
  // Never destroyed: a caller may still be inside an operation at exit.
  static Simulator *instance = new Simulator();
  return *instance;
}

namespace {

// A count (ScanMORVAX, GetMORVAXMemLength) is not a status: it fails with 0.
constexpr bool returns_count(Op op) {
  return result_kind(op) == ResultKind::count;
}
// Pins the classification at compile time: should the table's result kinds change for these
// operations, the build stops instead of a status being handed out as a count.
static_assert(returns_count(Op::ScanMORVAX) && returns_count(Op::GetMORVAXMemLength) &&
              !returns_count(Op::InitMORVAXResource));

// The result of a call that fails with `status` before its body runs.
template <class R>
R failure(Op op, std::uint32_t status) {
  // The failure value depends on what the caller can tell apart from data. A bad handle gives NaN
  // from GetMORVAXParam, null from an operation returning a pointer, 0 from GetMORVAXMemLength and
  // the status itself elsewhere.
  if constexpr (std::is_same_v<R, double>)
    return std::numeric_limits<double>::quiet_NaN();
  else if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else
    return returns_count(op) ? 0u : status;
}

// An argument as the journal shows it, by its type and the table's direction.
template <class T>
JournalValue journal_argument(Direction direction, T value) {
  // The handle is itself a pointer type, so it must be tested before the general pointer case. A
  // char pointer is read as text only when it is an input; an output buffer need not hold a
  // terminated text, so its address is shown.
  if constexpr (std::is_same_v<T, MORVAX_HANDLE>)
    return journal_handle(value);
  else if constexpr (std::is_same_v<T, char *>)
    return direction == Direction::text_in ? journal_text(value) : journal_pointer(value);
  else if constexpr (std::is_pointer_v<T>)
    return journal_pointer(value);
  else if constexpr (std::is_floating_point_v<T>)
    return journal_real(value);
  else
    return journal_number(value);
}

// Whether an argument is an output (or buffer) the call was handed as null.
template <class T>
bool null_output(Direction direction, T value) {
  // A null input text passes, and the body has to deal with it, as OpenMORVAX does with its
  // identifier.
  if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, MORVAX_HANDLE>)
    return value == nullptr && direction != Direction::text_in;
  else
    return false;
}

// Looks at the first parameter's type alone, so an operation on a camera must take its handle
// first. It cannot be asked for an empty list, which is why `call` tests the argument count
// beforehand.
template <class First, class... Rest>
constexpr bool takes_handle() {
  return std::is_same_v<First, MORVAX_HANDLE>;
}

}  // namespace

// The frame of every operation, the same for all: the SDK must be started
// (InitMORVAXResource starts it first); calls are counted; the scenario may
// script the result (the call then does nothing); the camera handle, when
// the operation takes one, must name an open camera; no output may be
// null; nothing thrown crosses the C boundary; the call is journaled with
// its arguments as the export table lists them. `body` is the operation's
// own logic.
template <class R, class... Args>
R Simulator::call(Op op, R (Simulator::*body)(Lock &, Camera *, Args...),
                  const Direction *directions, Args... args) {
  Lock lock(mutex_);
  bool started = false;
  // Leaves the start logic out of operations whose signature cannot be InitMORVAXResource; the
  // operation itself is still compared at run time.
  if constexpr (sizeof...(Args) == 0 && std::is_same_v<R, std::uint32_t>) {
    if (op == Op::InitMORVAXResource && !initialised_) {
      const std::uint32_t status = start_resources();
      // A failed start returns at once, neither counted nor journaled, and leaves the SDK stopped
      // so that the caller can try again.
      if (status != MORVAX_SIM_OK) return status;
      started = true;
    }
  }
  if (!initialised_) return failure<R>(op, MORVAX_SIM_NOT_INITIALISED);
  // Counted per operation from 1. Starting clears the counts before this line, so the
  // InitMORVAXResource that starts the SDK is its call number 1.
  const std::uint64_t call = ++calls_[op_index(op)];
  // Taken before the body runs, because ReleaseMORVAXResource drops the member; this copy keeps
  // the journal open until that call is recorded.
  std::shared_ptr<Journal> journal = journal_;
  R result;
  // Comes before the handle and null checks, so a scripted call answers with its code even for a
  // bad handle. It also skips the count towards a vanish.
  if (const auto code = scenario_.status[op_index(op)].status_of(call)) {
    result = scripted<R>(*code);
  } else {
    try {
      result = [&]() -> R {
        // Holds the camera until the body is done, even if another thread closes it during a wait.
        std::shared_ptr<Camera> camera;
        if constexpr (sizeof...(Args) > 0) {
          if constexpr (takes_handle<Args...>()) {
            const MORVAX_HANDLE h = std::get<0>(std::forward_as_tuple(args...));
            camera = find(h);
            // A handle whose camera dropped off the bus is told apart from one that was closed or
            // was never given out.
            if (!camera)
              return failure<R>(op, gone_handles_.count(reinterpret_cast<std::uintptr_t>(h)) != 0
                                        ? MORVAX_SIM_DISCONNECTED
                                        : MORVAX_SIM_BAD_HANDLE);
          }
          std::size_t i = 0;
          // The fold runs left to right and stops at the first null output, so `i` stays in step
          // with the arguments. Entry 0 describes the first argument, the handle included.
          if ((null_output(directions[i++], args) || ...))
            return failure<R>(op, MORVAX_SIM_NULL_POINTER);
        }
        // Passes the start to InitMORVAXResource's body under the same lock. It is written on each
        // call that gets this far, so a second InitMORVAXResource sees false.
        just_started_ = started;
        if (camera) {
          // Blocks after the arguments are checked and before the body, giving up the lock while
          // it waits. No value back means the time ran out, and the body then runs as usual.
          if (const auto &rule = scenario_.block[op_index(op)]; rule && rule->blocks(call))
            if (const auto ended = block(lock, *camera, *rule)) return failure<R>(op, *ended);
        }
        R r = (this->*body)(lock, camera.get(), args...);
        // Counted after the body, so the call that reaches the limit still returns its own result
        // and the camera goes afterwards. A failing body counts too; closing does not, as the
        // camera is gone by then.
        if (camera && op != Op::CloseMORVAX) {
          // The frame reads come back from `deliver` without the lock, and the counts and camera
          // table need it.
          if (!lock.owns_lock()) lock.lock();
          count_for_vanish(*camera);
        }
        return r;
      }();
    } catch (...) {
      // Only an allocation can fail here; nothing may cross the C boundary.
      result = failure<R>(op, MORVAX_SIM_NO_MEMORY);
    }
  }
  // Recording happens without the mutex, so that writing the journal does not hold up other
  // operations.
  if (lock.owns_lock()) lock.unlock();
  if (journal) {
    try {
      std::size_t i = 0;
      // A braced list is evaluated left to right, which keeps `i++` matched to the arguments;
      // ordinary function arguments would give no such order.
      journal->record(op, {journal_argument(directions[i++], args)...}, result_value(result),
                      lock.delivered ? &*lock.delivered : nullptr);
    } catch (const std::exception &) {
      // A journal that cannot be written must not fail the call.
    }
  }
  return result;
}

// Each operation is its frame around its body, generated from the export
// table: the parameters' directions come from there.
#define MORVAX_SIM_DIRECTION_(direction, type, name) , Direction::direction
// The comma leads, so each parameter appends itself to what stands before it and an operation
// without parameters adds nothing.
#define MORVAX_SIM_ARGUMENT_(direction, type, name)  , name
#define MORVAX_SIM_NOTHING_()
// Defines the public method of one operation. The table handed on starts one past the placeholder,
// so its entry 0 belongs to the first real parameter.
#define MORVAX_SIM_FRAME_(sdk_op, result, parameters)                                           \
  result Simulator::sdk_op MORVAX_DECLARATIONS(parameters) {                                    \
    /* The first entry is a placeholder, so that no list is empty. */                           \
    static constexpr Direction directions[] = {Direction::in MORVAX_EACH_PARAMETER(             \
        MORVAX_SIM_DIRECTION_, MORVAX_SIM_NOTHING_, parameters)};                               \
    return call(Op::sdk_op, &Simulator::sdk_op##_body,                                          \
                directions + 1 MORVAX_EACH_PARAMETER(MORVAX_SIM_ARGUMENT_, MORVAX_SIM_NOTHING_, \
                                                     parameters));                              \
  }
// Fits the export table's five columns to the three that the frame macro needs, dropping the
// exported name and the result kind.
#define MORVAX_SIM_FRAME_PASS_(export_name, sdk_op, result, result_kind, parameters) \
  MORVAX_SIM_FRAME_(sdk_op, result, parameters)
#define MORVAX_SIM_IGNORE_(...)
// The row kinds of the export table that are passed to the ignoring macro produce no method here;
// the operations of MORVAX_PARAM_OPS get their frames from the expansion that follows.
MORVAX_EXPORT_TABLE(MORVAX_SIM_FRAME_PASS_, MORVAX_SIM_IGNORE_, MORVAX_SIM_IGNORE_)
MORVAX_PARAM_OPS(MORVAX_SIM_FRAME_)
#undef MORVAX_SIM_FRAME_PASS_
#undef MORVAX_SIM_FRAME_
#undef MORVAX_SIM_IGNORE_
#undef MORVAX_SIM_ARGUMENT_
#undef MORVAX_SIM_DIRECTION_
#undef MORVAX_SIM_NOTHING_

std::shared_ptr<Simulator::Camera> Simulator::find(MORVAX_HANDLE handle) const {
  // The handle is only a key: it is never dereferenced.
  const auto it = cameras_.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == cameras_.end() ? nullptr : it->second;
}

// Turns a position in the present listing into a camera index; the position must be below the
// number of cameras listed. With four cameras and index 1 away, position 1 gives index 2.
// Reversed, the listing is 3, 2, 0, and position 2 steps over the absent camera to give index 0.
std::uint32_t Simulator::camera_at(std::uint32_t position) const {
  // The cameras away are not listed: the later ones move up. `away_` is
  // small (the openable cameras at most), walked in listing order.
  const auto natural = [this](std::uint32_t index) {
    // The mapping is its own inverse, so it serves both from index to position and back again.
    return scenario_.scan_reversed ? scenario_.camera_count - 1 - index : index;
  };
  std::set<std::uint32_t> away_positions;
  for (const auto &[index, _] : away_) away_positions.insert(natural(index));
  std::uint32_t p = position;
  // The set's rising order matters: with positions 1 and 2 away, position 1 moves to 2 and then to
  // 3. Tested the other way round it would stop at 2, an absent camera.
  for (const std::uint32_t a : away_positions)
    if (a <= p) ++p;
  return natural(p);
}

// Runs with the lock held after a call on the camera. With `after_calls` 3 the third call
// completes and then the camera goes. A camera goes at most once per start of the resources, even
// if it is opened again.
void Simulator::count_for_vanish(Camera &camera) {
  ++camera.handle_calls;
  const auto &v = scenario_.vanish;
  if (!v || camera.closed || vanished_once_.count(camera.index) != 0) return;
  if ((v->after_frames && camera.frames_delivered >= *v->after_frames) ||
      (v->after_calls && camera.handle_calls >= *v->after_calls))
    take_away(camera);
}

// Needs the lock. Erasing drops the table's share of the camera, but `call` still holds its own,
// so the reference stays good to the end.
void Simulator::take_away(Camera &camera) {
  vanished_once_.insert(camera.index);
  gone_handles_.insert(camera.handle);
  // Measured on the steady clock, so the scenario's time scale does not shorten or stretch the
  // absence.
  away_[camera.index] = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(scenario_.vanish->seconds));
  camera.closed = true;
  camera.live = false;
  camera.exposing = false;
  cameras_.erase(camera.handle);
  // Waiting calls recheck their conditions once the lock is free; they find the handle among the
  // gone ones and answer that the camera is disconnected.
  wake_.notify_all();
}

// No timer brings cameras back: scanning, asking for an identifier and opening call this first.
// Old handles remain gone, so the caller has to open the camera again.
void Simulator::bring_back() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = away_.begin(); it != away_.end();)
    it = it->second <= now ? away_.erase(it) : std::next(it);
}

// Returns the status that ends the call, or nothing when the rule's time passes first.
std::optional<std::uint32_t> Simulator::block(Lock &lock, Camera &camera, const BlockRule &rule) {
  // A count and not a flag: cancels from before the wait are ignored, and one that arrives during
  // it is noticed however late the thread wakes.
  const std::uint64_t cancels = camera.cancels;
  // A camera that goes is closed too.
  const auto ended = [&] { return !initialised_ || camera.closed || camera.cancels != cancels; };
  if (rule.seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(*rule.seconds));
    // False means the time was up and the condition still did not hold; a cancel found at the
    // deadline counts as a cancel.
    if (!wake_.wait_until(lock, until, ended)) return std::nullopt;  // late, and on
  } else {
    wake_.wait(lock, ended);
  }
  // The order of the tests matters. A release also closes the cameras and empties the gone
  // handles, and a camera that went is also marked closed, so the more specific cause has to be
  // asked first.
  if (!initialised_) return MORVAX_SIM_NOT_INITIALISED;
  if (gone_handles_.count(camera.handle) != 0) return MORVAX_SIM_DISCONNECTED;
  if (camera.closed) return MORVAX_SIM_BAD_HANDLE;
  // The cancel is this call's answer; a cancelled exposure is told here.
  camera.cancelled = false;
  return MORVAX_SIM_CANCELLED;
}

// Camera 0 may have a scripted identifier; the others are numbered from 1, so index 1 gives
// MVX-SIM-0002.
std::string Simulator::camera_id(std::uint32_t index) const {
  if (index == 0 && scenario_.camera_id) return *scenario_.camera_id;
  char text[32];
  std::snprintf(text, sizeof text, "MVX-SIM-%04lu", static_cast<unsigned long>(index) + 1);
  return text;
}

template <class T>
void Simulator::put(Op op, const char *output, T *to, T value) const {
  // An output the scenario leaves unwritten keeps whatever the caller had in it, while the call
  // still reports success.
  if (scenario_.writes(op, output)) *to = value;
}

// A text of 40 bytes or more is written as exactly 40, unterminated.
void Simulator::put_text(Op op, const char *output, char *to, const std::string &text) const {
  if (!scenario_.writes(op, output)) return;
  // A text of 39 bytes still fits with its terminator, 40 bytes in all; from 40 on there is no
  // room for one.
  if (text.size() >= MORVAX_TEXT_BUFFER_SIZE)
    std::memcpy(to, text.data(), MORVAX_TEXT_BUFFER_SIZE);
  else
    std::memcpy(to, text.c_str(), text.size() + 1);
}

// Needs the lock. The cameras are marked before the table is emptied, because calls that still
// hold one can see the close only through that mark.
void Simulator::close_all() {
  for (auto &[_, camera] : cameras_) camera->closed = true;
  cameras_.clear();
  gone_handles_.clear();
  away_.clear();
  vanished_once_.clear();
  wake_.notify_all();
}

// ---- resources and cameras ----------------------------------------------------

// Reads the scenario and starts the resources (InitMORVAXResource when not
// started); a scenario that cannot be used is said in one line.
std::uint32_t Simulator::start_resources() {
  std::optional<std::filesystem::path> file = options_.scenario_file;
  // A file given in the options wins; the environment is asked only if the options allow it, and
  // an empty variable counts as unset. With no file at all the default scenario applies.
  if (!file && options_.read_environment) {
    const char *env = std::getenv(MORVAX_SIM_SCENARIO_ENV);
    if (env != nullptr && *env != '\0') file = std::filesystem::path(env);
  }
  Scenario scenario;
  std::shared_ptr<Journal> journal;
  try {
    if (file) scenario = load_scenario(*file);
    if (scenario.journal)
      journal = std::make_shared<Journal>(*scenario.journal, file.value_or(std::filesystem::path()),
                                          options_.report_error);
  } catch (const std::exception &e) {
    // Building or reporting the message can itself throw, and the caller must still get a status.
    try {
      options_.report_error("morvax simulator: scenario file " +
                            (file ? file->string() : std::string("?")) + ": " + e.what());
    } catch (...) {
    }
    return MORVAX_SIM_BAD_SCENARIO;
  } catch (...) {
    return MORVAX_SIM_NO_MEMORY;
  }

  try {
    profile_ = make_profile(scenario);
    clock_ = options_.make_clock(scenario.time_scale);
  } catch (...) {
    return MORVAX_SIM_NO_MEMORY;
  }
  // Members that mark a running simulator change only after everything that can fail has
  // succeeded, with `initialised_` last. The caller holds the lock, so no other call sees a
  // half-made start.
  scenario_ = std::move(scenario);
  journal_ = journal;
  calls_.fill(0);
  scanned_ = false;
  initialised_ = true;
  return MORVAX_SIM_OK;
}

// ---- resources and cameras ----------------------------------------------------

// The frame starts the resources before it counts this call; a second
// start is out of order. A scripted status changes the result only.
std::uint32_t Simulator::InitMORVAXResource_body(Lock &, Camera *) {
  return just_started_ ? MORVAX_SIM_OK : MORVAX_SIM_OUT_OF_ORDER;
}

std::uint32_t Simulator::ReleaseMORVAXResource_body(Lock &, Camera *) {
  // Waiters are notified here, before `initialised_` turns false, but they cannot recheck until
  // this call gives up the lock, so they see the finished release.
  close_all();
  initialised_ = false;
  scanned_ = false;
  journal_.reset();  // closed once this call is journaled
  return MORVAX_SIM_OK;
}

// The count leaves out absent cameras: three with one away gives 2. Identifiers and opening are
// refused until a scan has been made.
std::uint32_t Simulator::ScanMORVAX_body(Lock &, Camera *) {
  scanned_ = true;
  bring_back();
  return scenario_.camera_count - static_cast<std::uint32_t>(away_.size());
}

std::uint32_t Simulator::GetMORVAXId_body(Lock &, Camera *, std::uint32_t index, char *id) {
  if (!scanned_) return MORVAX_SIM_OUT_OF_ORDER;
  // Cameras due back are listed again without a new scan, so a position may name another camera
  // than it did one call earlier.
  bring_back();
  if (index >= scenario_.camera_count - away_.size()) return MORVAX_SIM_OUT_OF_RANGE;
  put_text(Op::GetMORVAXId, "id", id, camera_id(camera_at(index)));
  return MORVAX_SIM_OK;
}

MORVAX_HANDLE Simulator::OpenMORVAX_body(Lock &, Camera *, char *id) {
  // The frame lets a null identifier through because it is an input, so it is caught here. An
  // operation returning a handle has null as its one way to fail.
  if (id == nullptr || !scanned_ || scenario_.open_returns_null) return nullptr;
  // At most the 40 bytes of an identifier buffer are read.
  std::size_t n = 0;
  while (n < MORVAX_TEXT_BUFFER_SIZE && id[n] != '\0') ++n;
  const std::string wanted(id, n);
  bring_back();
  const std::uint32_t openable =
      std::min(scenario_.camera_count - static_cast<std::uint32_t>(away_.size()), max_open_cameras);
  for (std::uint32_t position = 0; position < openable; ++position) {
    const std::uint32_t index = camera_at(position);
    std::string known = camera_id(index);
    // Cuts the known identifier as the caller's text was cut, at a null byte or at 40 bytes. A
    // scripted one of 45 bytes thus still matches the 40 that GetMORVAXId wrote.
    known = known.substr(0, std::min(known.find('\0'), std::size_t{MORVAX_TEXT_BUFFER_SIZE}));
    if (known != wanted) continue;
    // A camera can be open once at a time; a second open fails and leaves the first handle
    // working.
    for (const auto &[_, camera] : cameras_)
      if (camera->index == index) return nullptr;  // already open
    auto camera = std::make_shared<Camera>();
    camera->index = index;
    camera->id = camera_id(index);
    camera->profile = profile_;
    camera->settings = initial_settings(profile_);
    camera->cooler = Cooler(clock_->now());
    if (index == 0 && scenario_.handle) {
      camera->handle = *scenario_.handle;
    } else {
      // Skips handles in use and also the scripted one, even while camera 0 is closed, so that it
      // is free when that camera opens.
      do camera->handle = own_handle_base + next_serial_++;
      while (cameras_.count(camera->handle) != 0 || camera->handle == scenario_.handle);
    }
    cameras_[camera->handle] = camera;
    gone_handles_.erase(camera->handle);  // a scripted handle comes back with its camera
    return reinterpret_cast<MORVAX_HANDLE>(static_cast<std::uintptr_t>(camera->handle));
  }
  return nullptr;
}

// Puts the region back to the whole chip and keeps the other settings. A running live capture has
// to be stopped first.
std::uint32_t Simulator::InitMORVAX_body(Lock &, Camera *camera, MORVAX_HANDLE) {
  if (camera->live) return MORVAX_SIM_OUT_OF_ORDER;
  camera->initialised = true;
  select_whole_chip(camera->profile, camera->settings);
  return MORVAX_SIM_OK;
}

// The handle is not added to the gone ones, so later uses, and reads still waiting, get a bad
// handle and not a disconnect.
std::uint32_t Simulator::CloseMORVAX_body(Lock &, Camera *camera, MORVAX_HANDLE) {
  camera->closed = true;
  cameras_.erase(camera->handle);
  wake_.notify_all();
  return MORVAX_SIM_OK;
}

// ---- modes and region -----------------------------------------------------------

std::uint32_t Simulator::GetMORVAXNumberOfReadModes_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                         std::uint32_t *count) {
  put(Op::GetMORVAXNumberOfReadModes, "count", count,
      static_cast<std::uint32_t>(camera->profile.read_modes.size()));
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::GetMORVAXReadModeName_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                    std::uint32_t index, char *name) {
  if (index >= camera->profile.read_modes.size()) return MORVAX_SIM_OUT_OF_RANGE;
  put_text(Op::GetMORVAXReadModeName, "name", name, camera->profile.read_modes[index]);
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::SetMORVAXReadMode_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                std::uint32_t index) {
  if (index >= camera->profile.read_modes.size()) return MORVAX_SIM_OUT_OF_RANGE;
  if (camera->live) return MORVAX_SIM_OUT_OF_ORDER;
  camera->settings.read_mode = index;
  reset_on_mode_change(*camera);
  return MORVAX_SIM_OK;
}

// Each listed identifier must name a control that keeps its value in a settings member, since both
// the table entry and its member pointer are dereferenced.
void Simulator::reset_on_mode_change(Camera &camera) {
  for (const std::uint32_t id : scenario_.reset_on_mode_change) {
    const ControlSpec *spec = control_spec(id);
    camera.settings.*spec->setting = spec->initial;
  }
}

std::uint32_t Simulator::SetMORVAXStreamMode_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                  std::uint32_t mode) {
  if (mode != MORVAX_STREAM_SINGLE_FRAME && mode != MORVAX_STREAM_LIVE)
    return MORVAX_SIM_OUT_OF_RANGE;
  // Refusing the change while a frame is pending keeps an invariant: a camera in live mode has no
  // single exposure waiting.
  if (camera->live || camera->exposing) return MORVAX_SIM_OUT_OF_ORDER;
  camera->settings.stream_mode = mode;
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::SetMORVAXDebayerOnOff_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                    std::uint32_t on) {
  if (on > 1) return MORVAX_SIM_OUT_OF_RANGE;
  // Only turning debayering on needs a colour sensor; turning it off is accepted on a mono camera.
  if (on == 1 && camera->profile.kind != SensorKind::color) return MORVAX_SIM_UNSUPPORTED;
  if (camera->live) return MORVAX_SIM_OUT_OF_ORDER;
  camera->settings.debayer = on == 1;
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::SetMORVAXBinMode_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                               std::uint32_t bin_x, std::uint32_t bin_y) {
  if (bin_x < 1 || bin_x > max_bin || bin_y < 1 || bin_y > max_bin) return MORVAX_SIM_OUT_OF_RANGE;
  if (camera->live) return MORVAX_SIM_OUT_OF_ORDER;
  camera->settings.bin_x = bin_x;
  camera->settings.bin_y = bin_y;
  // The old region may not fit the new binned chip.
  select_whole_chip(camera->profile, camera->settings);
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::SetMORVAXResolution_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                  std::uint32_t x, std::uint32_t y,
                                                  std::uint32_t width, std::uint32_t height) {
  const CameraSettings &s = camera->settings;
  // The region is in binned pixels and may end exactly at the edge: on a width of 100, x 60 with
  // width 40 fits. The sum is made in 64 bits, because x 4294967295 plus width 2 would wrap to 1
  // in 32 bits and pass.
  if (width == 0 || height == 0 || std::uint64_t{x} + width > binned_width(camera->profile, s) ||
      std::uint64_t{y} + height > binned_height(camera->profile, s))
    return MORVAX_SIM_OUT_OF_RANGE;
  if (camera->live) return MORVAX_SIM_OUT_OF_ORDER;
  camera->settings.roi_x = x;
  camera->settings.roi_y = y;
  camera->settings.roi_width = width;
  camera->settings.roi_height = height;
  return MORVAX_SIM_OK;
}

// ---- parameters -------------------------------------------------------------------

std::uint32_t Simulator::SetMORVAXParam_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                             std::uint32_t control, double value) {
  const ControlSpec *spec = control_spec(control);
  // Infinities and NaN are refused here; NaN would slip through the range test below, where both
  // comparisons are false for it.
  if (spec == nullptr || !std::isfinite(value)) return MORVAX_SIM_OUT_OF_RANGE;
  if (spec->read_only) return MORVAX_SIM_UNSUPPORTED;
  if (spec->color_only && camera->profile.kind != SensorKind::color) return MORVAX_SIM_UNSUPPORTED;
  // Rounded before the range test, so for an integer control with maximum 10 the value 10.4 is
  // stored as 10, while 10.5 becomes 11 and is refused.
  const double v = spec->integer ? std::round(value) : value;
  if (v < spec->min || v > spec->max) return MORVAX_SIM_OUT_OF_RANGE;
  CameraSettings &s = camera->settings;
  const Micros now = clock_->now();
  // A control's value lives in one of three places: a named settings member, a numbered slot, or
  // the special cases of the switch. GetMORVAXParam asks in the same order, and the two must stay
  // in step.
  if (spec->setting != nullptr) {
    s.*spec->setting = v;
    // A new exposure or traffic during live capture applies from the next frame.
    if (camera->live && (control == MORVAX_CONTROL_EXPOSURE || control == MORVAX_CONTROL_TRAFFIC))
      restart_live_timeline(*camera, now);
    return MORVAX_SIM_OK;
  }
  if (spec->stored_at) {
    s.stored[*spec->stored_at] = v;
    return MORVAX_SIM_OK;
  }
  switch (control) {
    case MORVAX_CONTROL_BITS:
      if (v != 8 && v != 16) return MORVAX_SIM_OUT_OF_RANGE;
      // The sample depth sizes the frame, so it stays fixed during a live run, as binning and
      // region do.
      if (camera->live) return MORVAX_SIM_OUT_OF_ORDER;
      s.bits = static_cast<std::uint32_t>(v);
      reset_on_mode_change(*camera);
      return MORVAX_SIM_OK;
    case MORVAX_CONTROL_COOLER_PWM:
      camera->cooler.set_pwm(v, now);
      return MORVAX_SIM_OK;
    case MORVAX_CONTROL_TARGET_TEMPERATURE:
      camera->cooler.set_target(v, now);
      return MORVAX_SIM_OK;
  }
  assert(false && "a control of the table the switch does not know");
  return MORVAX_SIM_OUT_OF_RANGE;
}

double Simulator::GetMORVAXParam_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                      std::uint32_t control) {
  const ControlSpec *spec = control_spec(control);
  // This operation has no status to return, so NaN stands for failure.
  if (spec == nullptr) return std::numeric_limits<double>::quiet_NaN();  // an unknown control
  const CameraSettings &s = camera->settings;
  if (spec->setting != nullptr) return s.*spec->setting;
  if (spec->stored_at) return s.stored[*spec->stored_at];
  const Micros now = clock_->now();
  switch (control) {
    case MORVAX_CONTROL_BITS:
      return s.bits;
    case MORVAX_CONTROL_CURTEMP:
      // The cooler works out its state for the given time, so a reading can differ between calls
      // with no setting changed.
      return camera->cooler.temperature(now);
    case MORVAX_CONTROL_COOLER_PWM:
      return camera->cooler.pwm(now);
    case MORVAX_CONTROL_TARGET_TEMPERATURE:
      return camera->cooler.target();
  }
  assert(false && "a control of the table the switch does not know");
  return std::numeric_limits<double>::quiet_NaN();
}

// ---- geometry -------------------------------------------------------------------

std::uint32_t Simulator::GetMORVAXChipInfo_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                double *chip_width_mm, double *chip_height_mm,
                                                std::uint32_t *image_width,
                                                std::uint32_t *image_height, double *pixel_width_um,
                                                double *pixel_height_um,
                                                std::uint32_t *bits_per_pixel) {
  const SensorProfile &p = camera->profile;
  // The quoted names are the keys by which the scenario decides whether an output is written, so
  // they must match the names it uses.
  constexpr Op op = Op::GetMORVAXChipInfo;
  put(op, "chip_width_mm", chip_width_mm, p.chip_width_mm);
  put(op, "chip_height_mm", chip_height_mm, p.chip_height_mm);
  put(op, "image_width", image_width, p.image_width);
  put(op, "image_height", image_height, p.image_height);
  put(op, "pixel_width_um", pixel_width_um, p.pixel_width_um);
  put(op, "pixel_height_um", pixel_height_um, p.pixel_height_um);
  put(op, "bits_per_pixel", bits_per_pixel, p.bits_per_pixel);
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::GetMORVAXEffectiveArea_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                     std::uint32_t *start_x, std::uint32_t *start_y,
                                                     std::uint32_t *width, std::uint32_t *height) {
  // Sensor pixels: the image lies right of the optically black columns.
  const SensorProfile &p = camera->profile;
  constexpr Op op = Op::GetMORVAXEffectiveArea;
  put(op, "start_x", start_x, p.overscan_columns);
  put(op, "start_y", start_y, 0u);
  put(op, "width", width, p.image_width);
  put(op, "height", height, p.image_height);
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::GetMORVAXOverScanArea_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                    std::uint32_t *start_x, std::uint32_t *start_y,
                                                    std::uint32_t *width, std::uint32_t *height) {
  const SensorProfile &p = camera->profile;
  constexpr Op op = Op::GetMORVAXOverScanArea;
  // This area ends where the effective area begins: with 24 overscan columns it covers columns 0
  // to 23 and the image starts at 24.
  put(op, "start_x", start_x, 0u);
  put(op, "start_y", start_y, 0u);
  put(op, "width", width, p.overscan_columns);
  put(op, "height", height, p.image_height);
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::GetMORVAXMemLength_body(Lock &, Camera *camera, MORVAX_HANDLE) {
  // Computed from the current settings, not from those of a pending exposure. A size that does not
  // fit 32 bits gives 0, the same answer as a failure.
  const std::uint64_t bytes = frame_bytes(camera->profile, camera->settings);
  return bytes > 0xFFFFFFFFu ? 0u : static_cast<std::uint32_t>(bytes);
}

// ---- capture ----------------------------------------------------------------------

namespace {

// A frame read needs a frame of 1 byte to 4 GiB - 1: what a buffer sized
// by GetMORVAXMemLength can hold.
bool readable_size(std::uint64_t bytes) {
  return bytes > 0 && bytes <= 0xFFFFFFFFu;
}

}  // namespace

namespace {

// What the camera held for a frame, as the journal shows it: what sizes and
// labels the frame, and the sensor's temperature when it was delivered.
JournalFrame held_for(const FrameSettings &f, std::uint32_t number, double temperature,
                      const ExposureSpan &light, const SimClock &clock) {
  // Takes the labels from the control table, so the journal uses the names the scenario uses.
  const auto control = [](std::uint32_t id) { return control_spec(id)->scenario_name; };
  JournalFrame j;
  j.number = number;
  j.held = {
      {"ReadMode", journal_number(f.read_mode)},
      {control(MORVAX_CONTROL_BITS), journal_number(f.bits)},
      {"BinX", journal_number(f.bin_x)},
      {"BinY", journal_number(f.bin_y)},
      {"X", journal_number(f.x)},
      {"Y", journal_number(f.y)},
      {"Width", journal_number(f.width)},
      {"Height", journal_number(f.height)},
      {"Channels", journal_number(f.channels)},
      {control(MORVAX_CONTROL_GAIN), journal_real(f.gain)},
      {control(MORVAX_CONTROL_OFFSET), journal_real(f.offset)},
      {control(MORVAX_CONTROL_EXPOSURE), journal_real(f.exposure_us)},
  };
  if (f.kind == SensorKind::color) {
    j.held.emplace_back(control(MORVAX_CONTROL_WBR), journal_real(f.wb_r));
    j.held.emplace_back(control(MORVAX_CONTROL_WBG), journal_real(f.wb_g));
    j.held.emplace_back(control(MORVAX_CONTROL_WBB), journal_real(f.wb_b));
  }
  j.held.emplace_back(control(MORVAX_CONTROL_CURTEMP), journal_real(temperature));
  // The light's span is kept in simulated time and converted here to the clock's wall time.
  j.exposure_start_us = clock.wall_us(light.start);
  j.exposure_end_us = clock.wall_us(light.end);
  return j;
}

}  // namespace

// Must be entered with the lock held and returns with it released. Whatever is needed from the
// scenario and the camera is copied first, since another call may close the camera or restart the
// simulator during rendering.
void Simulator::deliver(Op op, Lock &lock, Camera &camera, const FrameSettings &frame,
                        std::uint32_t number, const ExposureSpan &light, std::uint32_t *width,
                        std::uint32_t *height, std::uint32_t *bits_per_pixel,
                        std::uint32_t *channels, std::uint8_t *data) {
  const FrameGeometryOverride &g = scenario_.frame_geometry;
  const bool write_data = scenario_.writes(op, "data");
  // An override changes the reported geometry alone; the pixels are still rendered at the frame's
  // real size, so the buffer must fit that size.
  const std::uint32_t w = g.width.value_or(frame.width), h = g.height.value_or(frame.height);
  const std::uint32_t b = g.bits_per_pixel.value_or(frame.bits),
                      c = g.channels.value_or(frame.channels);
  const bool put_w = scenario_.writes(op, "width"), put_h = scenario_.writes(op, "height");
  const bool put_b = scenario_.writes(op, "bits_per_pixel"),
             put_c = scenario_.writes(op, "channels");
  const std::shared_ptr<FrameRenderer> renderer = camera.renderer;
  // Left on the lock object for `call`, which records it with the journal line once the body has
  // returned.
  if (journal_)
    lock.delivered =
        held_for(frame, number, camera.cooler.temperature(clock_->now()), light, *clock_);
  ++camera.frames_delivered;
  // The frame is computed and copied without holding up other calls.
  lock.unlock();
  if (write_data) renderer->render(frame, number, data);
  if (put_w) *width = w;
  if (put_h) *height = h;
  if (put_b) *bits_per_pixel = b;
  if (put_c) *channels = c;
}

std::uint32_t Simulator::ExpMORVAXSingleFrame_body(Lock &, Camera *camera, MORVAX_HANDLE) {
  if (live_mode(camera->settings) || camera->exposing) return MORVAX_SIM_OUT_OF_ORDER;
  const Micros now = clock_->now();
  camera->exposing = true;
  // A cancel that no read has reported yet is forgotten when a new exposure starts.
  camera->cancelled = false;
  ++camera->exposure_serial;
  // The number is used up even if the exposure is cancelled: cancel frame 1 and the next exposure
  // is frame 2.
  camera->exposure_frame = ++camera->frames;
  camera->exposure_settings =
      frame_settings(camera->profile, camera->settings, scenario_.seed, scenario_.stamp);
  // With an exposure of 1000 and a readout of 500 microseconds, the light ends at now + 1000 and
  // the frame can be read from now + 1500.
  camera->exposure_span = {now, now + exposure_time(camera->settings)};
  camera->exposure_ready =
      camera->exposure_span.end + readout_time(camera->profile, camera->settings);
  prepare_ahead(camera->renderer, camera->exposure_settings);
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::GetMORVAXSingleFrame_body(Lock &lock, Camera *camera, MORVAX_HANDLE,
                                                   std::uint32_t *width, std::uint32_t *height,
                                                   std::uint32_t *bits_per_pixel,
                                                   std::uint32_t *channels, std::uint8_t *data) {
  // Tested before `exposing`, because a cancel clears that as well and the read would otherwise
  // report a wrong order. The cancel is told once; the read after it is out of order.
  if (camera->cancelled) {
    camera->cancelled = false;
    return MORVAX_SIM_CANCELLED;
  }
  if (!camera->exposing) return MORVAX_SIM_OUT_OF_ORDER;
  if (!readable_size(camera->exposure_settings.bytes())) {
    // Drops the exposure, so that the camera can start another after the settings are changed.
    camera->exposing = false;
    return MORVAX_SIM_OUT_OF_RANGE;
  }
  // Waits for the end of exposure and readout; a cancel, a close or
  // a release ends the wait early.
  const std::uint64_t serial = camera->exposure_serial;
  // The serial catches a cancel followed at once by a new exposure: `exposing` is true again by
  // the time this thread wakes, but the frame is not the one it waited for.
  const auto interrupted = [&] {
    return !initialised_ || camera->closed || !camera->exposing ||
           camera->exposure_serial != serial;
  };
  // The clock is held: a release and a new start meanwhile replace
  // clock_ while this wait still runs on the old one.
  const std::shared_ptr<SimClock> clock = clock_;
  clock->wait_until(lock, wake_, camera->exposure_ready, interrupted);
  // The lock was free during the wait, so everything is tested anew, the release first because it
  // also closes the cameras and clears the gone handles.
  if (!initialised_) return MORVAX_SIM_NOT_INITIALISED;
  if (camera->closed)
    return gone_handles_.count(camera->handle) != 0 ? MORVAX_SIM_DISCONNECTED
                                                    : MORVAX_SIM_BAD_HANDLE;
  if (camera->cancelled) {
    camera->cancelled = false;
    return MORVAX_SIM_CANCELLED;
  }
  // Another read took this frame meanwhile, or a newer exposure replaced it.
  if (!camera->exposing || camera->exposure_serial != serial) return MORVAX_SIM_OUT_OF_ORDER;
  // Cleared while the lock is still held, so that two reads waiting for one exposure cannot both
  // deliver it.
  camera->exposing = false;
  // A copy, because `deliver` renders without the lock and a new exposure may overwrite the
  // camera's settings for the next frame meanwhile.
  const FrameSettings frame = camera->exposure_settings;
  deliver(Op::GetMORVAXSingleFrame, lock, *camera, frame, camera->exposure_frame,
          camera->exposure_span, width, height, bits_per_pixel, channels, data);
  return MORVAX_SIM_OK;
}

// Passes the timeline the same four values as BeginMORVAXLive, taken from the current settings, so
// a change to one set of arguments belongs in the other too.
void Simulator::restart_live_timeline(Camera &camera, Micros now) {
  camera.timeline.restart(
      now, exposure_time(camera.settings) + readout_time(camera.profile, camera.settings),
      live_interval(camera.profile, camera.settings), exposure_time(camera.settings));
}

std::uint32_t Simulator::BeginMORVAXLive_body(Lock &, Camera *camera, MORVAX_HANDLE) {
  if (!live_mode(camera->settings) || camera->live) return MORVAX_SIM_OUT_OF_ORDER;
  camera->live = true;
  // The run's numbers follow on from those already used; `frames` itself stays put until the run
  // is stopped.
  camera->live_base = camera->frames;
  camera->delivered = 0;
  camera->reads = 0;
  camera->timeline.start(
      clock_->now(),
      exposure_time(camera->settings) + readout_time(camera->profile, camera->settings),
      live_interval(camera->profile, camera->settings), exposure_time(camera->settings));
  prepare_ahead(camera->renderer,
                frame_settings(camera->profile, camera->settings, scenario_.seed, scenario_.stamp));
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::GetMORVAXLiveFrame_body(Lock &lock, Camera *camera, MORVAX_HANDLE,
                                                 std::uint32_t *width, std::uint32_t *height,
                                                 std::uint32_t *bits_per_pixel,
                                                 std::uint32_t *channels, std::uint8_t *data) {
  if (!camera->live) return MORVAX_SIM_OUT_OF_ORDER;
  // Counted before the failure test, so the first read is number 1 and failed reads count as well.
  ++camera->reads;
  // A scripted failure returns before the timeline is touched, so it uses up no frame.
  if (scenario_.live_failures.fails(camera->reads, camera->delivered))
    return scenario_.live_failure_status;
  const FrameSettings frame =
      frame_settings(camera->profile, camera->settings, scenario_.seed, scenario_.stamp);
  if (!readable_size(frame.bytes())) return MORVAX_SIM_OUT_OF_RANGE;
  // Does not wait: when the timeline has nothing to hand over, the caller is told so and has to
  // ask again.
  const std::optional<std::uint64_t> newest = camera->timeline.take(clock_->now(), *clock_);
  if (!newest) return MORVAX_SIM_NO_NEW_FRAME;
  ++camera->delivered;
  // The number follows the timeline and not the count of reads: with a base of 10, the run's frame
  // 3 is number 13 even if it is the first one read.
  const auto number = static_cast<std::uint32_t>(camera->live_base + *newest);
  deliver(Op::GetMORVAXLiveFrame, lock, *camera, frame, number,
          camera->timeline.exposure_of(*newest), width, height, bits_per_pixel, channels, data);
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::StopMORVAXLive_body(Lock &, Camera *camera, MORVAX_HANDLE) {
  if (!camera->live) return MORVAX_SIM_OUT_OF_ORDER;
  // Ends a blocked call on this camera, which compares this count with the one it saw when it
  // began to wait.
  ++camera->cancels;
  wake_.notify_all();
  const std::uint64_t produced = camera->timeline.frames(clock_->now());
  // Frames the run produced use up their numbers whether read or not: with a base of 10 and 7
  // produced, the next single exposure is frame 18.
  camera->frames = static_cast<std::uint32_t>(camera->live_base + produced);
  camera->live = false;
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::CancelMORVAXExposingAndReadout_body(Lock &, Camera *camera,
                                                             MORVAX_HANDLE) {
  // Nothing to cancel is no fault: the exposure may have been read.
  ++camera->cancels;
  wake_.notify_all();
  // Only a pending exposure leaves a cancel for the next read to report. A live run goes on,
  // though blocked calls on the camera are ended.
  if (camera->exposing) {
    camera->exposing = false;
    camera->cancelled = true;
    wake_.notify_all();
  }
  return MORVAX_SIM_OK;
}

// ---- trigger and burst ----------------------------------------------------------------

std::uint32_t Simulator::GetMORVAXTrigerInterfaceNumber_body(Lock &, Camera *, MORVAX_HANDLE,
                                                             std::uint32_t *count) {
  put(Op::GetMORVAXTrigerInterfaceNumber, "count", count,
      static_cast<std::uint32_t>(trigger_interface_names().size()));
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::GetMORVAXTrigerInterfaceName_body(Lock &, Camera *, MORVAX_HANDLE,
                                                           std::uint32_t index, char *name) {
  if (index >= trigger_interface_names().size()) return MORVAX_SIM_OUT_OF_RANGE;
  put_text(Op::GetMORVAXTrigerInterfaceName, "name", name, trigger_interface_names()[index]);
  return MORVAX_SIM_OK;
}

// Trigger and burst settings are stored with the camera and shown by `snapshot`; the capture
// operations above do not consult them.
std::uint32_t Simulator::SetMORVAXTrigerInterface_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                       std::uint32_t index) {
  if (index >= trigger_interface_names().size()) return MORVAX_SIM_OUT_OF_RANGE;
  camera->trigger_burst.trigger_interface = index;
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::SetMORVAXTrigerFunction_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                      std::uint32_t on) {
  if (on > 1) return MORVAX_SIM_OUT_OF_RANGE;
  camera->trigger_burst.trigger_on = on == 1;
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::EnableMORVAXTrigerOut_body(Lock &, Camera *camera, MORVAX_HANDLE) {
  camera->trigger_burst.trigger_out = true;
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::EnableMORVAXBurstMode_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                    std::uint32_t on) {
  if (on > 1) return MORVAX_SIM_OUT_OF_RANGE;
  camera->trigger_burst.burst_on = on == 1;
  // Keeps the rule that idle implies burst mode on, so releasing the idle state after switching
  // burst off is out of order.
  if (!camera->trigger_burst.burst_on) camera->trigger_burst.burst_idle = false;
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::SetMORVAXBurstModeStartEnd_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                         std::uint32_t start_frame,
                                                         std::uint32_t end_frame) {
  // Equal numbers are accepted; only a start after the end is refused, and then the earlier range
  // stays.
  if (start_frame > end_frame) return MORVAX_SIM_OUT_OF_RANGE;
  camera->trigger_burst.burst_start = start_frame;
  camera->trigger_burst.burst_end = end_frame;
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::SetMORVAXBurstModePatchNumber_body(Lock &, Camera *camera, MORVAX_HANDLE,
                                                            std::uint32_t patch_number) {
  if (patch_number == 0) return MORVAX_SIM_OUT_OF_RANGE;
  camera->trigger_burst.burst_patch = patch_number;
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::SetMORVAXBurstIDLE_body(Lock &, Camera *camera, MORVAX_HANDLE) {
  // Idle needs burst mode on; asking for it twice is accepted, while releasing it twice is not.
  if (!camera->trigger_burst.burst_on) return MORVAX_SIM_OUT_OF_ORDER;
  camera->trigger_burst.burst_idle = true;
  return MORVAX_SIM_OK;
}

std::uint32_t Simulator::ReleaseMORVAXBurstIDLE_body(Lock &, Camera *camera, MORVAX_HANDLE) {
  if (!camera->trigger_burst.burst_idle) return MORVAX_SIM_OUT_OF_ORDER;
  camera->trigger_burst.burst_idle = false;
  return MORVAX_SIM_OK;
}

// ---- for tests ------------------------------------------------------------------------

std::optional<CameraSnapshot> Simulator::snapshot(MORVAX_HANDLE handle) {
  std::lock_guard lock(mutex_);
  const auto camera = find(handle);
  if (!camera) return std::nullopt;
  CameraSnapshot s;
  s.index = camera->index;
  s.id = camera->id;
  s.profile = camera->profile;
  s.settings = camera->settings;
  s.initialised = camera->initialised;
  s.live = camera->live;
  s.exposing = camera->exposing;
  s.frames = camera->frames;
  s.trigger_burst = camera->trigger_burst;
  return s;
}

// The caller shares ownership, so the clock it got stays usable after a new start has put another
// in its place.
std::shared_ptr<SimClock> Simulator::clock() {
  std::lock_guard lock(mutex_);
  return clock_;
}

}  // namespace morvax_sim

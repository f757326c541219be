/*
 * Turns the user's file name pattern and recording switch into a name and a limit, then keeps at
 * most one SER file open and feeds it frames. open() sets the limits, write() tests them after
 * each frame and closes the file once one is met, and close() ends a recording early. An end
 * reached in write() is left in done_ for take_done() to collect, while close() hands its own
 * result straight back. mutex_ guards the recorder and this state, so the calls may come from
 * different threads.
 */
#include "recording.h"

#include "morvax/imaging/utc_time.h"

#include <indibase.h>  // MAXRBUF, the size of an INDI error text

#include <filesystem>
#include <thread>
#include <utility>

namespace morvax_indi {

// One pass from left to right; inserted text is not scanned again, so a filter named "_D_" stays
// as it is. Markers cannot share an underscore: in "_D_H_" the date replaces "_D_" and "H_" is
// copied as plain text.
std::string expand_record_name(std::string_view pattern, const std::tm &when,
                               std::string_view filter) {
  char date[16], time[16];
  const size_t date_n = std::strftime(date, sizeof date, "%Y-%m-%d", &when);
  const size_t time_n = std::strftime(time, sizeof time, "%H-%M-%S", &when);
  const std::string day(date, date_n), hour(time, time_n);
  const std::pair<std::string_view, std::string> markers[] = {
      {"_D_", day}, {"_H_", hour}, {"_T_", day + "@" + hour}, {"_F_", std::string(filter)}};
  std::string name;
  for (size_t i = 0; i < pattern.size();) {
    bool replaced = false;
    for (const auto &[marker, text] : markers) {
      if (pattern.substr(i, marker.size()) != marker) continue;
      name += text;
      i += marker.size();
      replaced = true;
      break;
    }
    if (!replaced) name += pattern[i++];
  }
  return name;
}

std::variant<RecordLimit, std::string> record_limit(std::string_view on,
                                                    std::optional<double> frame_total,
                                                    std::optional<double> duration_s) {
  RecordLimit limit;
  if (on == "RECORD_FRAME_ON") {
    // Written as a negated range so that NaN is refused too. The lower bound keeps the truncating
    // cast from giving 0, which would mean no count: 2.7 becomes 2, 0.5 is refused.
    if (!frame_total || !(*frame_total >= 1 && *frame_total <= 1e12))
      return std::string("RECORD_FRAME_TOTAL is not a number of frames");
    limit.frames = static_cast<uint64_t>(*frame_total);
  } else if (on == "RECORD_DURATION_ON") {
    if (!duration_s || !(*duration_s > 0 && *duration_s <= 1e7))
      return std::string("RECORD_DURATION is not a number of seconds");
    limit.duration = std::chrono::duration<double>(*duration_s);
  } else if (on != "RECORD_ON") {
    return "RECORD_STREAM has no switch " + std::string(on);
  }
  return limit;
}

std::optional<std::string> Recording::open(const std::string &folder, const std::string &name,
                                           const RecordFormat &format, const RecordLimit &limit,
                                           Clock::time_point now) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return "Folder " + folder + ": " + error.message();
  // Taken only after the folder is made, so a slow disk there does not hold up write().
  std::lock_guard lock(mutex_);
  if (open_) return "A recording is open: " + path_;
  const std::string path = folder + "/" + name + recorder_.getExtension();
  recorder_.setStreamEnabled(true);  // frames come whole, of the region
  recorder_.setPixelFormat(format.pixel_format, format.bits);
  recorder_.setSize(format.width, format.height);
  char why[MAXRBUF] = {};
  // A failed open returns before any field changes, so an earlier recording's end can still be
  // taken.
  if (!recorder_.open(path.c_str(), why)) return path + ": " + why;
  open_ = true;
  // Drops an end not yet taken: call take_done() before opening the next recording.
  done_ = false;
  path_ = path;
  frames_ = 0;
  frame_limit_ = limit.frames;
  until_.reset();
  if (limit.duration) until_ = now + std::chrono::duration_cast<Clock::duration>(*limit.duration);
  return std::nullopt;
}

bool Recording::active() {
  std::lock_guard lock(mutex_);
  return open_;
}

std::string Recording::path() {
  std::lock_guard lock(mutex_);
  return path_;
}

bool StampedSerRecorder::write_stamped(const uint8_t *frame, uint32_t bytes,
                                       std::optional<uint64_t> stamp) {
  const std::size_t before = frameStamps.size();
  const bool written = writeFrame(frame, bytes);
  // Replaces the stamp only if writeFrame() added exactly one; otherwise the last entry would
  // belong to an earlier frame.
  if (stamp && frameStamps.size() == before + 1) frameStamps.back() = *stamp;
  return written;
}

bool Recording::write(const uint8_t *frame, uint32_t bytes, Clock::time_point now,
                      std::optional<int64_t> exposure_start_us) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  recorder_.write_stamped(
      frame, bytes,
      exposure_start_us
          ? std::optional<uint64_t>(morvax::imaging::ser_timestamp(*exposure_start_us))
          : std::nullopt);
  ++frames_;
  const bool full = frame_limit_ > 0 && frames_ >= frame_limit_;
  // Tested only when a frame arrives, after it is written: the frame that reaches the deadline is
  // kept.
  const bool over = until_ && now >= *until_;
  if (!full && !over) return false;
  // At its limit: closed here, at once; the event loop says so.
  recorder_.close();
  open_ = false;
  done_ = true;
  return true;
}

std::optional<Recording::Ended> Recording::close(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (limit) {
    const auto deadline = Clock::now() + *limit;
    // std::mutex has no timed lock, so it is polled each millisecond; a limit of zero still gets
    // one try.
    while (!lock.try_lock()) {
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    lock.lock();
  }
  if (!open_) return std::nullopt;
  recorder_.close();
  open_ = false;
  // A file with no frame is of no use to anyone: it goes.
  std::error_code ignored;
  if (frames_ == 0) std::filesystem::remove(path_, ignored);
  return Ended{path_, frames_};
}

std::optional<Recording::Ended> Recording::take_done() {
  std::lock_guard lock(mutex_);
  // Reads and clears the flag in one step under the lock, so an end is reported once.
  if (!std::exchange(done_, false)) return std::nullopt;
  return Ended{path_, frames_};
}

}  // namespace morvax_indi

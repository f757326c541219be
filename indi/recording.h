// A recording of the live stream: the camera's raw frames, each as the live
// loop reads it, in a SER file of the driver's own (INDI's SER writer), so
// that a stream a person watches (stretched, paced) never changes what is
// kept. It ends at its number of frames or its duration, or when closed; a
// file that holds no frame is removed. Frames are written on the worker;
// the file is opened and closed on the event loop, at the driver's end on
// any thread with a bounded wait.
#ifndef MORVAX_INDI_RECORDING_H
#define MORVAX_INDI_RECORDING_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <indibasetypes.h>
#include <stream/recorder/serrecorder.h>

namespace morvax_indi {

// A recording's file name (or folder) from the user's RECORD_FILE text, with
// INDI's recorder's markers replaced: _D_ the date (YYYY-MM-DD), _H_ the time
// (hh-mm-ss), _T_ both (YYYY-MM-DD@hh-mm-ss), _F_ the filter's name.
std::string expand_record_name(std::string_view pattern, const std::tm &when,
                               std::string_view filter);

// Where a recording ends by itself; neither set: when it is turned off.
struct RecordLimit {
  uint64_t frames = 0;  // 0: no count
  std::optional<std::chrono::duration<double>> duration;
  bool operator==(const RecordLimit &) const = default;
};

// The limit RECORD_STREAM's switch `on` (RECORD_ON, RECORD_FRAME_ON,
// RECORD_DURATION_ON) sets with RECORD_OPTIONS' RECORD_FRAME_TOTAL and
// RECORD_DURATION (nullopt: the element is missing), or why it sets none.
std::variant<RecordLimit, std::string> record_limit(std::string_view on,
                                                    std::optional<double> frame_total,
                                                    std::optional<double> duration_s);

// What the file holds: the frames as the camera sends them.
struct RecordFormat {
  INDI_PIXEL_FORMAT pixel_format = INDI_MONO;
  uint8_t bits = 16;
  uint16_t width = 0, height = 0;
};

// INDI's SER writer, whose frame timestamps are the moment each frame is
// written: each is the frame's exposure start instead when it is known.
class StampedSerRecorder : public INDI::SER_Recorder {
 public:
  bool write_stamped(const uint8_t *frame, uint32_t bytes, std::optional<uint64_t> stamp);
};

class Recording {
 public:
  using Clock = std::chrono::steady_clock;
  struct Ended {
    std::string path;
    uint64_t frames = 0;  // 0: the file was removed
  };

  // Makes `folder` (and its parents) and opens folder/name.ser; nullopt, or
  // the reason it did not. Not while one is open.
  std::optional<std::string> open(const std::string &folder, const std::string &name,
                                  const RecordFormat &format, const RecordLimit &limit,
                                  Clock::time_point now = Clock::now());
  bool active();
  std::string path();
  // Writes one frame of `bytes`; true when it was the last (the file is
  // closed then, and take_done() says so once). False, writing nothing,
  // when none is open.
  // `exposure_start_us`, when known, is the frame's SER timestamp.
  bool write(const uint8_t *frame, uint32_t bytes, Clock::time_point now = Clock::now(),
             std::optional<int64_t> exposure_start_us = std::nullopt);
  // Closes the open recording; nullopt when none is open, or when within
  // `limit` the lock stays taken (a write held up: the file stays as the
  // kernel has it).
  std::optional<Ended> close(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // A recording write() closed at its limit, once.
  std::optional<Ended> take_done();

 private:
  std::mutex mutex_;
  StampedSerRecorder recorder_;
  bool open_ = false;
  bool done_ = false;  // closed by write() at its limit, not yet taken
  std::string path_;
  uint64_t frames_ = 0, frame_limit_ = 0;
  std::optional<Clock::time_point> until_;
};

}  // namespace morvax_indi

#endif

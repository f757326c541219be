// The live stream: the loop on the driver's worker that reads the camera's
// live frames, gives each to a recording first, and hands the ones a person
// watches to INDI's stream, stretched to 8 bits and paced to INDI's preview
// cap (stream_pacer.h); with the counts and faults the driver reports. It
// reaches the camera, the recording and INDI only through its Port. Its
// state is guarded by the worker's job lock: the caller holds that lock for
// every call, and run() releases it around reads and hand-offs.
#ifndef MORVAX_INDI_LIVE_STREAM_H
#define MORVAX_INDI_LIVE_STREAM_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvax/client/camera_session.h"
#include "stream_pacer.h"

namespace morvax_indi {

class LiveStream {
 public:
  using Clock = StreamPacer::Clock;
  // The camera's live read status for "no new frame yet, poll again"; any
  // other failure ends the stream.
  static constexpr uint32_t kNoFrameStatus = 6;
  // Live reads that find no frame wait from 1 ms, doubling up to this.
  static constexpr std::chrono::milliseconds kBackoffLimit{4};
  // A preview frame handed to INDI this long after its slot counts as late
  // (the debug summary's figure).
  static constexpr std::chrono::milliseconds kPreviewLate{2};

  struct Frame {
    morvax::client::FrameRead read;
    const uint8_t *data = nullptr;  // read.bytes() of the frame when read.ok()
  };
  struct Port {
    // Under the job lock: the live job stands (not stopped, not quitting).
    std::function<bool()> go_on;
    // The rest without it. The camera's next live frame.
    std::function<Frame()> read;
    // Writes the frame to a recording; true when that ended the recording.
    std::function<bool(const Frame &)> record;
    // The stream is on: a person watches.
    std::function<bool()> watched;
    // An 8-bit preview frame to INDI's stream.
    std::function<void(const std::vector<uint8_t> &)> hand_off;
  };
  // Why run() returned.
  enum class End {
    asked,     // go_on() turned false
    recorded,  // the recording's last frame, and no one watches
    failed,    // a read failed, or frames stopped (failure() says which)
    closed,    // the camera closed
  };
  // What the event loop reports: new rejected frames, the stream's figures,
  // and after the loop's end (or at `final_summary`) its summary.
  struct Report {
    std::string rejected;  // "N live frame(s) not streamed: why"; empty: none new
    uint64_t frames = 0, dropped = 0;
    bool summary = false;
    std::string failure;  // "why: the stream stops"; empty: it did not fail
    std::string info, reads, pacing;
  };

  // A new stream: counts reset.
  void begin(double preview_interval_s, uint32_t exposure_us);
  void set_preview_interval(double seconds) { preview_interval_ = seconds; }
  // The stream's exposure, by which frames that stop are told apart.
  void set_exposure_us(uint32_t exposure_us) { exposure_us_ = exposure_us; }
  // How long the loop waits for a frame before it says frames stopped.
  Clock::duration silence_limit() const;

  End run(std::unique_lock<std::mutex> &job_lock, std::condition_variable &job_cv,
          const Port &port);
  // After run(): live capture stopped (`stopped_ok`: cleanly); a summary is due.
  void ended(bool stopped_ok);
  bool in_loop() const { return in_loop_; }
  bool stopped_ok() const { return stopped_ok_; }
  // The loop ended at a failure not yet reported.
  bool failed() const { return !failure_.empty() && !in_loop_; }
  Report take_report(bool final_summary);

 private:
  // Hands the frame just read to the stream while it is watched, paced.
  void stream_frame(const Frame &frame, bool fresh, std::unique_lock<std::mutex> &job_lock,
                    std::condition_variable &job_cv, const Port &port);
  // Hands the preview frame waiting for its slot to the stream.
  void send_preview(std::unique_lock<std::mutex> &job_lock, const Port &port);

  bool in_loop_ = false;
  bool stopped_ok_ = true;
  bool summary_pending_ = false;
  double preview_interval_ = 0.1;  // seconds between preview frames; 0: no cap
  uint32_t exposure_us_ = 0;
  // Counts, from begin() on.
  uint64_t frames_ = 0, empty_reads_ = 0, rejected_ = 0, rejected_reported_ = 0;
  uint64_t dropped_ = 0;  // not sent: the preview cap's slot was taken
  // Of those: left out before their stretch, or stretched and replaced.
  uint64_t preview_unprepared_ = 0, preview_replaced_ = 0;
  // Preview frames handed to INDI later than their slot, and by how much.
  uint64_t preview_late_ = 0;
  Clock::duration preview_lateness_{};
  uint32_t last_status_ = 0;
  std::string fault_;    // why the last rejected frame was left out
  std::string failure_;  // a live read's failure that ended the stream
  // The loop's own.
  std::optional<StreamPacer> pacer_;
  double pacer_interval_ = -1;
  std::vector<uint8_t> preview_;
  // preview_ holds a frame that waits for its slot until then.
  std::optional<Clock::time_point> preview_due_;
};

}  // namespace morvax_indi

#endif

#include "live_stream.h"

#include <algorithm>
#include <cstdio>

#include "morvax/client/live_wait.h"
#include "morvax/imaging/preview.h"

namespace morvax_indi {

namespace client = morvax::client;

void LiveStream::begin(double preview_interval_s, uint32_t exposure_us) {
  frames_ = empty_reads_ = rejected_ = rejected_reported_ = 0;
  dropped_ = preview_unprepared_ = preview_replaced_ = preview_late_ = 0;
  preview_lateness_ = {};
  last_status_ = 0;
  failure_.clear();
  fault_.clear();
  preview_interval_ = preview_interval_s;
  exposure_us_ = exposure_us;
}

LiveStream::Clock::duration LiveStream::silence_limit() const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(client::live_frame_timeout_s(exposure_us_ / 1e6)));
}

LiveStream::End LiveStream::run(std::unique_lock<std::mutex> &job_lock,
                                std::condition_variable &job_cv, const Port &port) {
  in_loop_ = true;
  pacer_.reset();
  const auto stopped = [&] { return !port.go_on(); };
  auto backoff = std::chrono::milliseconds(1);
  bool waited_for_frame = false;
  // How long a read that gets a frame takes (the frame's copy), cautiously.
  Clock::duration frame_read_time{};
  preview_due_.reset();
  // Frames that stop for good end the loop, after the capture tool's wait.
  auto last_frame_at = Clock::now();
  uint64_t frames_read = 0;
  while (port.go_on()) {
    if (preview_due_ && Clock::now() + frame_read_time >= *preview_due_) {
      // A read begun now could end after the slot: the held frame goes
      // first, and a frame the camera made meanwhile is read after it.
      const auto due = *preview_due_;
      if (!job_cv.wait_until(job_lock, due, stopped)) send_preview(job_lock, port);
      continue;
    }
    job_lock.unlock();
    const auto read_start = Clock::now();
    const Frame frame = port.read();
    job_lock.lock();
    const client::FrameRead &read = frame.read;
    using client::ReadOutcome;
    if (read.outcome == ReadOutcome::frame) {
      last_frame_at = Clock::now();
      const auto took = last_frame_at - read_start;
      frame_read_time = std::max(took, (frame_read_time * 3 + took) / 4);
      backoff = std::chrono::milliseconds(1);
      // Every frame read goes into a recording, before anything else.
      job_lock.unlock();
      const bool recorded_all = port.record(frame);
      job_lock.lock();
      // The recording alone ran the camera: no read after its last frame.
      if (recorded_all && !port.watched()) return End::recorded;
      ++frames_read;
      stream_frame(frame, waited_for_frame, job_lock, job_cv, port);
      waited_for_frame = false;
      continue;
    }
    if (read.outcome == ReadOutcome::other_geometry || read.outcome == ReadOutcome::beyond_buffer) {
      // A frame not as asked: left out and counted; the next may be whole.
      ++rejected_;
      fault_ = read.message();
      continue;
    }
    if (read.outcome == ReadOutcome::not_open) return End::closed;
    last_status_ = read.call.status;
    if (read.outcome != ReadOutcome::sdk_failed || read.call.status != kNoFrameStatus) {
      // A failure, not a frame still to come: the stream ends.
      failure_ = read.message();
      return End::failed;
    }
    if (Clock::now() - last_frame_at > silence_limit()) {
      char said[96];
      std::snprintf(said, sizeof said, "No live frame for %.1f s after %llu frame(s) (",
                    std::chrono::duration<double>(silence_limit()).count(),
                    static_cast<unsigned long long>(frames_read));
      failure_ = said + read.message() + ")";
      return End::failed;
    }
    // No new frame: wait, a little longer each time, for the next.
    ++empty_reads_;
    waited_for_frame = true;
    auto wake = Clock::now() + backoff;
    if (preview_due_) wake = std::min(wake, *preview_due_);
    job_cv.wait_until(job_lock, wake, stopped);
    backoff = std::min(backoff * 2, kBackoffLimit);
  }
  return End::asked;
}

void LiveStream::ended(bool stopped_ok) {
  stopped_ok_ = stopped_ok;
  summary_pending_ = true;
  in_loop_ = false;
}

void LiveStream::stream_frame(const Frame &frame, bool fresh,
                              std::unique_lock<std::mutex> &job_lock,
                              std::condition_variable &job_cv, const Port &port) {
  const double interval = preview_interval_;
  if (!port.watched()) return;  // a recording alone: no one watches
  if (!pacer_ || pacer_interval_ != interval) {
    // Frames are seen up to one poll's wait after the camera made them.
    pacer_.emplace(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval)),
        kBackoffLimit);
    pacer_interval_ = interval;
  }
  const auto read_at = Clock::now();
  auto decision = pacer_->next(read_at, fresh);
  if (decision.action == StreamPacer::Action::send_held_first) {
    // This frame is for the slot after the held one's, which comes first
    // (less than a camera interval away: no frame is missed meanwhile).
    if (job_cv.wait_until(job_lock, decision.send_at, [&] { return !port.go_on(); })) return;
    send_preview(job_lock, port);
    decision = pacer_->next(read_at, fresh);
  }
  if (decision.action == StreamPacer::Action::drop) {
    ++dropped_;
    ++preview_unprepared_;
    return;
  }
  // A newer frame for the slot (the cap changed): the one waiting is left out.
  if (preview_due_) {
    ++dropped_;
    ++preview_replaced_;
    preview_due_.reset();
  }
  // Stretched first, so that the frame goes to INDI at its slot, not a
  // stretch's time after it; the pacer learns how long that takes.
  job_lock.unlock();
  const auto stretch_start = Clock::now();
  const client::FrameRead &read = frame.read;
  // The stretch of the capture tool's preview: 8 bits a person can see.
  const morvax::imaging::FrameView view{frame.data, read.reported.width, read.reported.height,
                                        read.reported.bits_per_pixel, 1};
  preview_ = morvax::imaging::stretch_to_8bit(view, morvax::imaging::Stretch::automatic);
  pacer_->prepared(Clock::now() - stretch_start);
  job_lock.lock();
  if (decision.action == StreamPacer::Action::hold) {
    // It waits for its slot while the live loop reads on.
    preview_due_ = decision.send_at;
    return;
  }
  send_preview(job_lock, port);
}

void LiveStream::send_preview(std::unique_lock<std::mutex> &job_lock, const Port &port) {
  const std::optional<Clock::time_point> slot = preview_due_;
  preview_due_.reset();
  job_lock.unlock();
  port.hand_off(preview_);
  // INDI has queued it by now: its cap's clock starts from about here, not
  // from before the frame's copy into INDI's queue (a few ms, varying).
  const auto handed = Clock::now();
  pacer_->sent(handed);
  job_lock.lock();
  ++frames_;
  if (slot && handed - *slot > kPreviewLate) {
    ++preview_late_;
    preview_lateness_ += handed - *slot;
  }
}

LiveStream::Report LiveStream::take_report(bool final_summary) {
  Report report;
  if (rejected_ > rejected_reported_) {
    report.rejected =
        std::to_string(rejected_ - rejected_reported_) + " live frame(s) not streamed: " + fault_;
    rejected_reported_ = rejected_;
  }
  report.frames = frames_;
  report.dropped = dropped_;
  if (!final_summary && !summary_pending_) return report;
  summary_pending_ = false;
  report.summary = true;
  if (!failure_.empty()) report.failure = failure_ + ": the stream stops";
  char line[256];
  std::snprintf(line, sizeof line,
                "Live capture stopped: %llu frame(s) streamed, %llu left out for the preview cap",
                static_cast<unsigned long long>(frames_),
                static_cast<unsigned long long>(dropped_));
  report.info = line;
  std::snprintf(line, sizeof line,
                "Live reads that found no frame yet: %llu (last C_GetMORVAXLiveFrame status %u)",
                static_cast<unsigned long long>(empty_reads_), last_status_);
  report.reads = line;
  std::snprintf(line, sizeof line,
                "Preview pacing: %llu frame(s) left out before their stretch, %llu after it; "
                "%llu sent over %lld ms after their slot (%.1f ms in all)",
                static_cast<unsigned long long>(preview_unprepared_),
                static_cast<unsigned long long>(preview_replaced_),
                static_cast<unsigned long long>(preview_late_),
                static_cast<long long>(kPreviewLate.count()),
                std::chrono::duration<double, std::milli>(preview_lateness_).count());
  report.pacing = line;
  failure_.clear();
  return report;
}

}  // namespace morvax_indi

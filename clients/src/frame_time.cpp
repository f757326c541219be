#include "morvax/client/frame_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace morvax::client {

const char *time_source_text(TimeSource source) {
  switch (source) {
    case TimeSource::host_bracket:
      break;
  }
  return "host clock bracketing the SDK calls";
}

std::int64_t host_clock_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t host_clock_exit_us() {
  using namespace std::chrono;
  return ceil<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

std::int64_t whole_us(double us) {
  return std::isfinite(us) && us > 0 ? static_cast<std::int64_t>(std::llround(us)) : 0;
}

}  // namespace

FrameTime FrameTimer::between(std::int64_t earliest_end, std::int64_t latest_end,
                              std::int64_t exposure) {
  if (latest_end < earliest_end) latest_end = earliest_end;
  FrameTime t;
  // The middle, and half the width rounded up, so that both ends lie within.
  t.end_us = earliest_end + (latest_end - earliest_end) / 2;
  t.uncertainty_us = std::max(t.end_us - earliest_end, latest_end - t.end_us);
  t.start_us = t.end_us - exposure;
  return t;
}

void FrameTimer::exposed(const CallSpan &call, double exposure_us) {
  exposed_ = call;
  exposure_ = whole_us(exposure_us);
  single_known_ = true;
}

FrameTime FrameTimer::single_frame() const {
  if (!single_known_) return {};
  return between(exposed_.entry + exposure_, exposed_.exit + exposure_, exposure_);
}

void FrameTimer::live_started(const CallSpan &call, double exposure_us) {
  begun_ = call;
  live_exposure_ = whole_us(exposure_us);
  live_known_ = first_pending_ = true;
  latency_known_ = interval_known_ = last_ready_known_ = false;
  not_ready_at_ = call.entry;
  last_end_min_ = call.entry;  // the first frame ends at least an exposure after
}

void FrameTimer::live_no_frame(const CallSpan &read) {
  if (live_known_) not_ready_at_ = std::max(not_ready_at_, read.entry);
}

FrameTime FrameTimer::live_frame(const CallSpan &read) {
  if (!live_known_) return {};
  std::int64_t ready_min = not_ready_at_;
  const std::int64_t ready_max = read.exit;
  // The camera gives the newest frame: the next one was not ready when this
  // read began, so this one was ready at most an interval before.
  if (interval_known_) ready_min = std::max(ready_min, read.entry - interval_max_);
  not_ready_at_ = std::max(not_ready_at_, read.entry);
  // Two deliveries are a whole number of intervals apart, one at least.
  if (last_ready_known_) {
    const std::int64_t apart = ready_max - last_ready_min_;
    interval_max_ = interval_known_ ? std::min(interval_max_, apart) : apart;
    interval_known_ = true;
  }
  last_ready_min_ = ready_min;
  last_ready_known_ = true;
  const std::int64_t e = live_exposure_;
  FrameTime t;
  if (first_pending_) {
    first_pending_ = false;
    if (ready_max - ready_min < e) {
      // The run's first frame: exposed from the start's bracket.
      latency_min_ = std::max<std::int64_t>(0, ready_min - begun_.exit - e);
      latency_max_ = std::max<std::int64_t>(latency_min_, ready_max - begun_.entry - e);
      latency_known_ = true;
      t = between(begun_.entry + e, begun_.exit + e, e);
      last_end_min_ = begun_.entry + e;
      return t;
    }
  }
  std::int64_t earliest = last_end_min_ + e, latest = ready_max;
  if (latency_known_) {
    earliest = std::max(earliest, ready_min - latency_max_);
    latest = std::min(latest, ready_max - latency_min_);
  }
  t = between(earliest, latest, e);
  last_end_min_ = earliest;
  return t;
}

}  // namespace morvax::client

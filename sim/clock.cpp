#include "clock.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace morvax_sim {

namespace {

// A double of camera or real microseconds as an integer count, saturated:
// far beyond any run, but never an overflow.
constexpr double saturation_us = 4e18;  // below 2^63 ns / 1000 and 2^63 us
std::int64_t saturated(double us) {
  return static_cast<std::int64_t>(std::clamp(us, -saturation_us, saturation_us));
}

}  // namespace

std::int64_t system_now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t ScaledClock::wall_us(Micros t) const {
  return wall_start_us_ + saturated(std::round(static_cast<double>(t) * scale_));
}

ScaledClock::ScaledClock(double scale)
    : scale_(scale), start_(Steady::now()), wall_start_us_(system_now_us()) {
  if (!(scale >= min_time_scale && scale <= max_time_scale))
    throw std::invalid_argument("time scale out of range");
}

Micros ScaledClock::now() const {
  const double elapsed = std::chrono::duration<double, std::micro>(Steady::now() - start_).count();
  return saturated(std::floor(elapsed / scale_));
}

void ScaledClock::wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                             Micros t, const std::function<bool()> &stop) {
  // Rounded up, so that now() has reached `t` when the wait ends; a deadline
  // beyond the saturation point is waited for in steps of that size.
  const std::int64_t real_us = saturated(std::ceil(static_cast<double>(t) * scale_) + 1.0);
  const std::int64_t step_us = std::min<std::int64_t>(
      real_us,
      std::chrono::duration_cast<std::chrono::microseconds>(Steady::time_point::max() - start_)
              .count() /
          2);
  const auto deadline = start_ + std::chrono::microseconds(step_us);
  while (!stop() && now() < t) {
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout && now() >= t) break;
  }
}

void VirtualClock::move_to(Micros t) {
  Micros current = now_.load();
  while (current < t && !now_.compare_exchange_weak(current, t)) {
  }
}

void VirtualClock::wait_until(std::unique_lock<std::mutex> &, std::condition_variable &, Micros t,
                              const std::function<bool()> &stop) {
  if (!stop()) move_to(t);
}

bool VirtualClock::jumps_to(Micros t) {
  if (!polls_jump_) return false;
  move_to(t);
  return true;
}

std::shared_ptr<SimClock> clock_for_scale(double scale) {
  if (scale <= 0.0) return std::make_shared<VirtualClock>(true);
  return std::make_shared<ScaledClock>(scale);
}

}  // namespace morvax_sim

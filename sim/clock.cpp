#include "clock.h"

#include <cmath>

namespace morvax_sim {

ScaledClock::ScaledClock(double scale) : scale_(scale), start_(Steady::now()) {}

Micros ScaledClock::now() const {
  const double elapsed = std::chrono::duration<double, std::micro>(Steady::now() - start_).count();
  return static_cast<Micros>(std::floor(elapsed / scale_));
}

void ScaledClock::wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                             Micros t, const std::function<bool()> &stop) {
  // Rounded up, so that now() has reached `t` when the wait ends.
  const auto deadline = start_ + std::chrono::duration_cast<Steady::duration>(
                                     std::chrono::duration<double, std::micro>(
                                         std::ceil(static_cast<double>(t) * scale_) + 1.0));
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

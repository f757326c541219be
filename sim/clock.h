// The camera's clock. Every duration of the model (exposure, readout, live
// frame interval, cooler ramp) is camera time in microseconds; a clock maps
// it to waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace morvax_sim {

using Micros = std::int64_t;

// The system clock now, microseconds since 1970 UTC.
std::int64_t system_now_us();

class SimClock {
 public:
  virtual ~SimClock() = default;
  // Camera time since the clock started.
  virtual Micros now() const = 0;
  // Waits, with `lock` held on entry and exit, until camera time `t` or
  // until `stop()` holds; `cv` is notified whenever `stop()` may change.
  virtual void wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, Micros t,
                          const std::function<bool()> &stop) = 0;
  // For a poll that finds its event due at `t` in the future: whether the
  // poll may jump there (a clock that never waits) or must report "not yet".
  virtual bool jumps_to(Micros t) = 0;
  // The wall-clock moment (system clock, microseconds since 1970 UTC) of
  // camera time `t`, for the journal.
  virtual std::int64_t wall_us(Micros t) const = 0;
};

// The time scales a real clock runs at: camera time at most a million times
// faster or slower than real time, so that neither camera time nor a wait's
// deadline can overflow (nor a wait round to nothing and spin) in any run.
inline constexpr double min_time_scale = 1e-6;
inline constexpr double max_time_scale = 1e6;

// Real time multiplied by a scale in [min_time_scale, max_time_scale]:
// camera time runs 1/scale times as fast as the steady clock.
class ScaledClock final : public SimClock {
 public:
  // Throws std::invalid_argument for a scale outside the range.
  explicit ScaledClock(double scale);
  Micros now() const override;
  void wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, Micros t,
                  const std::function<bool()> &stop) override;
  bool jumps_to(Micros) override { return false; }
  // The system clock at the start plus the real time of `t`: one anchor,
  // so that the times of one run differ by their real time exactly.
  std::int64_t wall_us(Micros t) const override;

 private:
  using Steady = std::chrono::steady_clock;
  double scale_;
  Steady::time_point start_;
  std::int64_t wall_start_us_;
};

// A clock that never waits: time moves only when a wait jumps it forward
// or when advance() is called. With polls_jump, a poll jumps too (scale 0:
// every live read finds its frame); without, a poll reports "not yet" until
// the owner advances the clock (deterministic pacing tests).
class VirtualClock final : public SimClock {
 public:
  explicit VirtualClock(bool polls_jump = true) : polls_jump_(polls_jump) {}
  Micros now() const override { return now_.load(); }
  void wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, Micros t,
                  const std::function<bool()> &stop) override;
  bool jumps_to(Micros t) override;
  void advance(Micros by) { now_.fetch_add(by); }
  // Camera time laid on the system clock from the clock's start, as if it
  // had run in real time.
  std::int64_t wall_us(Micros t) const override { return wall_start_us_ + t; }

 private:
  void move_to(Micros t);
  std::int64_t wall_start_us_ = system_now_us();
  bool polls_jump_;
  std::atomic<Micros> now_{0};
};

// The clock a time scale asks for: 0 is a virtual clock whose polls jump;
// any other scale must be in the range above.
std::shared_ptr<SimClock> clock_for_scale(double scale);

}  // namespace morvax_sim

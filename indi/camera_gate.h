// The driver's one way into the SDK, which does not serialise calls: every
// call is made under one lock, except a frame read, which runs without it so
// that the calls that end a read (cancel, live stop, close, release) get
// through while it waits for the camera. Ordinary calls wait for the read.
#ifndef MORVAX_INDI_CAMERA_GATE_H
#define MORVAX_INDI_CAMERA_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace morvax_indi {

class CameraGate {
 public:
  using Lock = std::unique_lock<std::mutex>;

  // For every call but the ones that end a read: waits for a read to end.
  Lock lock() {
    Lock held(mutex_);
    read_ended_.wait(held, [this] { return !reading_; });
    return held;
  }
  // As lock(), or an empty lock when a call or a read runs.
  Lock try_lock() {
    Lock held(mutex_, std::try_to_lock);
    if (held && reading_) held.unlock();
    return held;
  }
  // For the calls that end a read: does not wait for it.
  Lock interrupt_lock() { return Lock(mutex_); }
  // With `held` from interrupt_lock(): waits at most `limit` for a read to
  // end; false when it still runs.
  bool wait_for_read_end(Lock &held, std::chrono::milliseconds limit) {
    return read_ended_.wait_for(held, limit, [this] { return !reading_; });
  }

  // Runs `read()` outside the lock; nullopt, without a call, when
  // `is_open()` (asked under the lock) says the camera is closed.
  template <class IsOpen, class Read>
  auto read(IsOpen &&is_open, Read &&read) -> std::optional<decltype(read())> {
    {
      Lock held = lock();
      if (!is_open()) return std::nullopt;
      reading_ = true;
    }
    auto result = read();
    {
      std::lock_guard held(mutex_);
      reading_ = false;
    }
    read_ended_.notify_all();
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable read_ended_;
  bool reading_ = false;
};

}  // namespace morvax_indi

#endif

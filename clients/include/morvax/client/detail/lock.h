// A mutex and a condition variable straight on the platform's (POSIX
// threads, Windows slim locks), for the session: the standard library's
// throw std::system_error, and a program that can throw gets the C++
// runtime's emergency exception pool on its heap at start, which the demos,
// with their one allocation, must not.
#pragma once

#include <cstddef>

namespace morvax::client::detail {

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock();
  void unlock();
  void *native() { return storage_; }

 private:
  alignas(16) unsigned char storage_[64];
};

class Guard {
 public:
  explicit Guard(Mutex &m) : m_(m) { m_.lock(); }
  ~Guard() { m_.unlock(); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;

 private:
  Mutex &m_;
};

class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition &) = delete;
  Condition &operator=(const Condition &) = delete;
  // `m` locked by the caller: released while waiting, locked again after.
  void wait(Mutex &m);
  void notify_all();

 private:
  alignas(16) unsigned char storage_[64];
};

}  // namespace morvax::client::detail

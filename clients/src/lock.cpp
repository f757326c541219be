/*
 * Implements a mutex and a condition variable directly on the system's own primitives, SRW locks
 * on Windows and pthreads elsewhere. The native objects are built inside raw byte storage, and
 * each later call gets a typed pointer back from those bytes. Neither mutex may be locked twice by
 * the same thread.
 */
#include "morvax/client/detail/lock.h"

#include <new>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <pthread.h>
#endif

namespace morvax::client::detail {

#if defined(_WIN32)
using NativeMutex = SRWLOCK;
using NativeCondition = CONDITION_VARIABLE;
#else
using NativeMutex = pthread_mutex_t;
using NativeCondition = pthread_cond_t;
#endif
// Keeps the build from passing on a platform whose native types are larger or more strictly
// aligned than these limits.
static_assert(sizeof(NativeMutex) <= 64 && alignof(NativeMutex) <= 16);
static_assert(sizeof(NativeCondition) <= 64 && alignof(NativeCondition) <= 16);

namespace {
NativeMutex *mutex_of(unsigned char *storage) {
  // std::launder is needed because the pointer comes from the byte array, not from the placement
  // new that made the object.
  return std::launder(reinterpret_cast<NativeMutex *>(storage));
}
NativeCondition *condition_of(unsigned char *storage) {
  return std::launder(reinterpret_cast<NativeCondition *>(storage));
}
}  // namespace

#if defined(_WIN32)
Mutex::Mutex() {
  InitializeSRWLock(new (storage_) SRWLOCK);
}
// SRW locks and Windows condition variables need no clean-up call.
Mutex::~Mutex() = default;
void Mutex::lock() {
  AcquireSRWLockExclusive(mutex_of(storage_));
}
void Mutex::unlock() {
  ReleaseSRWLockExclusive(mutex_of(storage_));
}
Condition::Condition() {
  InitializeConditionVariable(new (storage_) CONDITION_VARIABLE);
}
Condition::~Condition() = default;
// The caller holds the mutex; it is released during the sleep and held again on return. Wake-ups
// without cause are possible, so test the condition in a loop. The final 0 says that the lock is
// held exclusively.
void Condition::wait(Mutex &m) {
  SleepConditionVariableSRW(condition_of(storage_), static_cast<SRWLOCK *>(m.native()), INFINITE,
                            0);
}
void Condition::notify_all() {
  WakeAllConditionVariable(condition_of(storage_));
}
#else
Mutex::Mutex() {
  pthread_mutex_init(new (storage_) pthread_mutex_t, nullptr);
}
// No thread may hold the mutex at this point.
Mutex::~Mutex() {
  pthread_mutex_destroy(mutex_of(storage_));
}
void Mutex::lock() {
  pthread_mutex_lock(mutex_of(storage_));
}
void Mutex::unlock() {
  pthread_mutex_unlock(mutex_of(storage_));
}
Condition::Condition() {
  pthread_cond_init(new (storage_) pthread_cond_t, nullptr);
}
Condition::~Condition() {
  pthread_cond_destroy(condition_of(storage_));
}
// Same contract as on Windows: locked on entry and on return, and called in a loop.
void Condition::wait(Mutex &m) {
  pthread_cond_wait(condition_of(storage_), static_cast<pthread_mutex_t *>(m.native()));
}
void Condition::notify_all() {
  pthread_cond_broadcast(condition_of(storage_));
}
#endif

}  // namespace morvax::client::detail

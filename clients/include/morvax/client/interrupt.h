// SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl-C, Ctrl-Break, the console
// closing, logoff, shutdown) as a request to end: the handler only records
// it and wakes whoever waits, so that the program ends its sessions in
// order (stop live capture, close, release) rather than dying with the
// camera live.
#pragma once

#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <vector>

namespace morvax::client {

// The signals whose default action ends the process and that arrive from
// outside (not the faults a program raises itself: SEGV, BUS, FPE, ILL,
// TRAP, ABRT, SYS; PIPE and XFSZ neither, which programs ignore), as every
// program that ends in order catches them. On Windows: SIGINT and SIGTERM.
struct NamedSignal {
  int signal;
  const char *name;
};
std::span<const NamedSignal> ending_signals();
// Their numbers, with the real-time ones (SIGRTMIN to SIGRTMAX) where the
// system has them.
std::vector<int> ending_signal_numbers();
// "SIGHUP", "SIGRTMIN+3", ..., or "signal N".
const char *signal_name(int signal);

class CameraSession;

// Installs the handlers; again and again changes nothing. A program that
// has its own handlers calls request_interrupt() from them instead.
void install_interrupt_handlers();

// The first signal received (SIGINT, ...; on Windows the console event
// mapped to SIGINT or SIGTERM), 0 while none came.
int interrupt_signal();
inline bool interrupted() {
  return interrupt_signal() != 0;
}

// Waits until an interrupt came or `timeout` passed; true when one came.
bool wait_for_interrupt(std::chrono::milliseconds timeout);

// What a handler does: records `signal` (the first one stays) and wakes
// the waiters. Async-signal-safe.
void request_interrupt(int signal);
// Forgets the interrupt (tests; a program that goes on after one).
void clear_interrupt();

// Cancels a session's camera work when an interrupt comes: a thread that
// waits for it and then cancels an exposure or readout and stops live
// capture (the program's own thread, back from its read, then ends the
// session). For programs that may start a thread (not the demos).
class CancelOnInterrupt {
 public:
  explicit CancelOnInterrupt(CameraSession &session);
  ~CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt &) = delete;
  CancelOnInterrupt &operator=(const CancelOnInterrupt &) = delete;

 private:
  CameraSession &session_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace morvax::client

#include "interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace morvax_capture {

namespace {

// Lock-free, so the handler may set it and every thread read it.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void record_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  received.compare_exchange_strong(none, signal);
  errno = saved_errno;
}

}  // namespace

void install_interrupt_handlers() {
#if defined(_WIN32)
  std::signal(SIGINT, record_signal);
  std::signal(SIGTERM, record_signal);
#else
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // no SA_RESETHAND: a second Ctrl-C is recorded too
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader of the output that goes away (`| head`) must not end the
  // process with the camera running: the write fails instead.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

int interrupt_signal() {
  return received;
}

const char *signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

}  // namespace morvax_capture

#include "interrupt.h"

#include <csignal>

namespace morvax_capture {

namespace {

volatile std::sig_atomic_t received = 0;

extern "C" void record_signal(int signal) {
  if (received == 0) received = signal;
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

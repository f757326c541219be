#include "interrupt.h"

#include "morvax/client/interrupt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace morvax_capture {

namespace {

// The client layer's record, so that its waits and its cancel of a read
// under way hear every signal this tool catches.
extern "C" void record_signal(int signal) {
  const int saved_errno = errno;
  morvax::client::request_interrupt(signal);
  errno = saved_errno;
}

}  // namespace

void install_interrupt_handlers() {
#if defined(_WIN32)
  // The client layer's console handler: Ctrl-C and Ctrl-Break as SIGINT,
  // closing the console, logoff and shutdown as SIGTERM, where the C
  // runtime's signal() hears Ctrl-C alone (and the process ends at once
  // on the others, with the camera running).
  morvax::client::install_interrupt_handlers();
#else
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // no SA_RESETHAND: a second Ctrl-C is recorded too
  for (int signal : morvax::client::ending_signal_numbers()) sigaction(signal, &action, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader of the output that goes away (`| head`) must not end the
  // process with the camera running: the write fails instead, and is said.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

int interrupt_signal() {
  return morvax::client::interrupt_signal();
}

}  // namespace morvax_capture

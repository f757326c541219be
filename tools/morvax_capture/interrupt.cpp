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

struct Named {
  int signal;
  const char *name;
};

// The signals whose default action ends the process and that arrive from
// outside (not the faults a program raises itself: SEGV, BUS, FPE, ILL,
// TRAP, ABRT, SYS). PIPE and XFSZ are not among them: they are ignored.
constexpr Named stop_signals[] = {
    {SIGINT, "SIGINT"},       {SIGTERM, "SIGTERM"},
#if !defined(_WIN32)
    {SIGHUP, "SIGHUP"},       {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},     {SIGXCPU, "SIGXCPU"}, {SIGIO, "SIGIO"},
#  if defined(SIGPWR)
    {SIGPWR, "SIGPWR"},
#  endif
#  if defined(SIGSTKFLT)
    {SIGSTKFLT, "SIGSTKFLT"},
#  endif
#endif
};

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
  for (const Named &s : stop_signals) sigaction(s.signal, &action, nullptr);
  for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt) sigaction(rt, &action, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader of the output that goes away (`| head`) must not end the
  // process with the camera running: the write fails instead, and is said.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

int interrupt_signal() {
  return morvax::client::interrupt_signal();
}

const char *signal_name(int signal) {
  for (const Named &s : stop_signals)
    if (s.signal == signal) return s.name;
  static thread_local char text[32];
#if !defined(_WIN32)
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    std::snprintf(text, sizeof text, "SIGRTMIN+%d", signal - SIGRTMIN);
    return text;
  }
#endif
  std::snprintf(text, sizeof text, "signal %d", signal);
  return text;
}

}  // namespace morvax_capture

/*
 * Records the first interrupt and wakes whoever waits for it. A signal or console handler calls
 * request_interrupt(), which stores the number in an atomic and trips an event or a pipe.
 * wait_for_interrupt() sleeps on that object but answers from the stored number. CancelOnInterrupt
 * runs a thread that waits this way and then stops and cancels its session's camera work.
 */
#include "morvax/client/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "morvax/client/camera_session.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <poll.h>
#  include <unistd.h>
#endif

namespace morvax::client {
namespace {

std::atomic<int> received{0};
// A signal handler writes it, and a lock there could block on the very thread it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

#if defined(_WIN32)
HANDLE wake_event = nullptr;  // manual reset: every waiter wakes

void make_wake() {
  if (wake_event == nullptr) wake_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

BOOL WINAPI console_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      request_interrupt(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request_interrupt(SIGTERM);
      // Windows ends the process when the handler returns from these: give
      // the program's thread the time it has to end its sessions.
      Sleep(5000);
      return TRUE;
  }
  return FALSE;
}
#else
// A pipe that becomes readable when an interrupt comes, and stays so (the
// byte is never read): poll() wakes every waiter.
int wake_pipe[2] = {-1, -1};

void make_wake() {
  if (wake_pipe[0] != -1) return;
  if (pipe(wake_pipe) != 0) {
    // Marks the pipe as absent; the users of either end test for -1.
    wake_pipe[0] = wake_pipe[1] = -1;
    return;
  }
  for (int fd : wake_pipe) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Non-blocking at both ends: a handler must not hang on a full pipe, and clear_interrupt()
    // reads until nothing is left.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

extern "C" void on_signal(int signal) {
  request_interrupt(signal);
}
#endif

std::once_flag wake_made;

void ensure_wake() {
  std::call_once(wake_made, make_wake);
}

}  // namespace

void install_interrupt_handlers() {
  // The wake object must exist before a handler can run, since creating it is no work for a signal
  // handler.
  ensure_wake();
#if defined(_WIN32)
  SetConsoleCtrlHandler(console_handler, TRUE);
#else
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Slow system calls that can be restarted carry on after the handler, so other code need not
  // deal with EINTR from them.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#endif
}

void request_interrupt(int signal) {
  int none = 0;
  // Stores only over 0, so the first signal is kept: SIGTERM after SIGINT still reports SIGINT.
  received.compare_exchange_strong(none, signal);
#if defined(_WIN32)
  if (wake_event != nullptr) SetEvent(wake_event);
#else
  if (wake_pipe[1] != -1) {
    const char byte = 1;
    const ssize_t written = write(wake_pipe[1], &byte, 1);
    static_cast<void>(written);  // a full pipe is already readable
  }
#endif
}

void clear_interrupt() {
  ensure_wake();
  received.store(0);
#if defined(_WIN32)
  ResetEvent(wake_event);
#else
  // Leftover bytes would make every later wait return at once.
  char bytes[64];
  while (wake_pipe[0] != -1 && read(wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
#endif
}

int interrupt_signal() {
  return received.load();
}

namespace {
constexpr NamedSignal named_ending_signals[] = {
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

std::span<const NamedSignal> ending_signals() {
  return named_ending_signals;
}

std::vector<int> ending_signal_numbers() {
  std::vector<int> numbers;
  for (const NamedSignal &s : named_ending_signals) numbers.push_back(s.signal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  // Added in a loop because these limits may be known only at run time and so cannot go in the
  // constant table.
  for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt) numbers.push_back(rt);
#endif
  return numbers;
}

const char *signal_name(int signal) {
  for (const NamedSignal &s : named_ending_signals)
    if (s.signal == signal) return s.name;
  // One buffer for each thread: text made here lasts until the same thread's next call that needs
  // it, while names from the table last for good.
  static thread_local char text[32];
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    std::snprintf(text, sizeof text, "SIGRTMIN+%d", signal - SIGRTMIN);
    return text;
  }
#endif
  std::snprintf(text, sizeof text, "signal %d", signal);
  return text;
}

bool wait_for_interrupt(std::chrono::milliseconds timeout) {
  ensure_wake();
  if (interrupted()) return true;
#if defined(_WIN32)
  WaitForSingleObject(wake_event, static_cast<DWORD>(timeout.count()));
#else
  pollfd fd = {wake_pipe[0], POLLIN, 0};
  // poll() takes an int, so a longer timeout is cut to the largest one, about 24 days.
  const int ms = timeout.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(timeout.count());
  static_cast<void>(poll(&fd, 1, ms));
#endif
  // Asks the stored number and not the wait's result, so a timeout or an early return from the
  // wait is not taken for an interrupt.
  return interrupted();
}

CancelOnInterrupt::CancelOnInterrupt(CameraSession &session) : session_(session) {
  ensure_wake();
  watcher_ = std::thread([this] {
    // Short waits, so that the destructor need not wake it.
    while (!done_.load()) {
      if (wait_for_interrupt(std::chrono::milliseconds(50))) {
        // A live stream is stopped first; the cancel follows in either case, for a single
        // exposure. The watcher then ends, so it acts once.
        if (session_.is_live()) static_cast<void>(session_.stop_live());
        static_cast<void>(session_.cancel());
        return;
      }
    }
  });
}

CancelOnInterrupt::~CancelOnInterrupt() {
  done_.store(true);
  // The session must outlive this join. It takes up to about 50 ms, or longer if the watcher is
  // inside an SDK call.
  watcher_.join();
}

}  // namespace morvax::client

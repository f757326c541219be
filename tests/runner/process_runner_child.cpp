// The child the process runner's tests start: it carries out its arguments
// in order, as steps:
//   out TEXT / err TEXT   write TEXT and a newline to standard output / error
//   echo                  copy standard input to standard output
//   flood-err BYTES       write BYTES bytes to standard error
//   env NAME              write NAME's value, or "<unset>", and a newline
//   cwd                   write the working directory and a newline
//   memory MIB            allocate and touch MIB mebibytes
//   spin MS               use MS milliseconds of processor time
//   signals N             write "ready 0", then after each SIGINT or SIGTERM
//                         (Windows: Ctrl-Break) "got NAME k" and "ready k",
//                         until N have come
//   sleeper PIDFILE       start a process that sleeps for ever (POSIX) and
//                         write its process id to PIDFILE
//   terminal              write to standard output and error whether
//                         standard error is a terminal (POSIX)
//   sleep                 sleep for ever
//   raise SIGNAL          end by the signal of that number
//   exit CODE             end with that exit status
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace {

volatile std::sig_atomic_t last_signal = 0;
volatile std::sig_atomic_t signal_count = 0;

void note_signal(int number) {
  last_signal = number;
  signal_count = signal_count + 1;
}

#if defined(_WIN32)
BOOL WINAPI note_break(DWORD event) {
  if (event != CTRL_BREAK_EVENT) return FALSE;
  note_signal(SIGINT);
  return TRUE;
}
#endif

void line(std::FILE *to, const std::string &text) {
  std::fputs((text + "\n").c_str(), to);
  std::fflush(to);
}

void wait_for_signals(int wanted) {
#if defined(_WIN32)
  SetConsoleCtrlHandler(note_break, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
  int seen = 0;
  line(stdout, "ready 0");
  while (seen < wanted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (signal_count == seen) continue;
    ++seen;
    line(stdout,
         std::string("got ") + (last_signal == SIGINT ? "INT " : "TERM ") + std::to_string(seen));
    line(stdout, "ready " + std::to_string(seen));
  }
}

void start_sleeper(const char *pid_file) {
#if defined(_WIN32)
  static_cast<void>(pid_file);
  line(stderr, "sleeper: POSIX only");
  std::exit(2);
#else
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    while (true) pause();
  }
  std::ofstream(pid_file) << sleeper << "\n";
#endif
}

}  // namespace

int main(int argc, char **argv) {
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<char> touched;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "out") {
      line(stdout, value);
    } else if (step == "err") {
      line(stderr, value);
    } else if (step == "echo") {
      char buffer[65536];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        std::fwrite(buffer, 1, n, stdout);
      std::fflush(stdout);
      --i;
    } else if (step == "flood-err") {
      const std::string block(4096, 'e');
      for (long left = std::atol(value); left > 0; left -= 4096)
        std::fwrite(block.data(), 1, left < 4096 ? left : 4096, stderr);
      std::fflush(stderr);
    } else if (step == "env") {
      const char *found = std::getenv(value);
      line(stdout, found ? found : "<unset>");
    } else if (step == "cwd") {
      line(stdout, std::filesystem::current_path().string());
      --i;
    } else if (step == "memory") {
      touched.assign(static_cast<std::size_t>(std::atol(value)) << 20, '\0');
      for (std::size_t at = 0; at < touched.size(); at += 4096) touched[at] = 1;
    } else if (step == "spin") {
      const std::clock_t until = std::clock() + std::atol(value) * CLOCKS_PER_SEC / 1000;
      while (std::clock() < until) {
      }
    } else if (step == "signals") {
      wait_for_signals(std::atoi(value));
    } else if (step == "sleeper") {
      start_sleeper(value);
    } else if (step == "terminal") {
#if !defined(_WIN32)
      const bool terminal = isatty(2) != 0;
      line(stderr, terminal ? "stderr is a terminal" : "stderr is not a terminal");
      if (!terminal) line(stdout, "stderr is not a terminal");
#endif
      --i;
    } else if (step == "sleep") {
      while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (step == "raise") {
      std::signal(std::atoi(value), SIG_DFL);
      std::raise(std::atoi(value));
      return 3;
    } else if (step == "exit") {
      return std::atoi(value);
    } else {
      line(stderr, "unknown step " + step);
      return 2;
    }
    ++i;
  }
  return 0;
}

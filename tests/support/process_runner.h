// Runs a program as a child process, feeds it its standard input, collects
// its standard output and error, can interrupt it mid-run, and kills it (with
// every process it started) when it overruns its time. One implementation per
// platform family: process_runner_posix.cpp, process_runner_windows.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvax_test {

// A signal sent to the child once `after_output` has appeared on its standard
// output or error (empty: no wait), then `after_delay` more. Interrupts go out
// in order: each one's text is looked for after the text of the one before.
// On POSIX the signal goes to the child's process group, as a terminal's
// Ctrl-C does. On Windows SIGINT is a Ctrl-Break event to the child's process
// group and any other signal ends the child's job with exit code 128 + signal.
struct Interrupt {
  int signal;
  std::string after_output;
  std::chrono::milliseconds after_delay{0};
};

// Which stream a piece of output came from.
enum class Stream { out, err };

struct ProcessRequest {
  std::filesystem::path program;  // without a folder: looked for on PATH
  std::vector<std::string> args;
  // The child's environment: ours, with `unset_env` removed and `set_env`
  // set on top.
  std::map<std::string, std::string> set_env;
  std::vector<std::string> unset_env;
  std::filesystem::path working_directory;  // empty: ours
  std::string input;                        // the child's whole standard input
  std::chrono::milliseconds timeout{120000};
  std::vector<Interrupt> interrupts;  // in order
  // Cap on the child's address space in bytes (0: none), to make a large
  // allocation fail. Windows: a job's per-process commit limit, which wine
  // accepts without enforcing (address_space_limit_enforced).
  std::uint64_t address_space_limit = 0;
  // The child's standard error on a terminal (a pseudo-terminal this side
  // reads, whose line discipline writes "\n" as "\r\n") instead of a pipe,
  // for programs that write differently to one. POSIX only.
  bool err_on_terminal = false;
  // Called with each piece of output as it arrives (besides collecting it),
  // from the thread that called run_process.
  std::function<void(Stream, std::string_view)> on_output;
};

struct ProcessResult {
  int exit_code = -1;      // the child's exit status; -1 when a signal ended it
  int term_signal = 0;     // the signal that ended it (Windows: the NTSTATUS of a crash)
  bool timed_out = false;  // killed for overrunning the timeout
  std::string out, err;
  std::chrono::nanoseconds wall{};
  // Peak resident memory and processor time (Windows: peak working set and
  // the process's times, which wine does not report). Linux counts the
  // child's life before exec, when it was a copy of this process: the peak
  // is never below this process's own resident memory then, so measure a
  // small child from a small process (morvax_run).
  long max_rss_kib = 0;
  std::chrono::nanoseconds user_cpu{}, system_cpu{};
};

// Runs the request to the end. A child that overruns its timeout is killed
// together with its whole process group (Windows: its job). Throws
// std::runtime_error when the program cannot be started.
ProcessResult run_process(const ProcessRequest &request);

// Whether address_space_limit makes a large allocation fail here.
bool address_space_limit_enforced();

}  // namespace morvax_test

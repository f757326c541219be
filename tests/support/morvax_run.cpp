// morvax_run: the process runner as a command, for the Python and shell
// tests. It passes the child's standard output and error through as they
// come, can write the whole result as JSON, and exits with the child's exit
// status, 128 + the signal that ended it, or 124 when it overran.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "process_runner.h"

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#endif

namespace {

using morvax_test::Interrupt;
using morvax_test::ProcessRequest;
using morvax_test::ProcessResult;
using morvax_test::Stream;

constexpr const char *usage =
    "usage: morvax_run [--timeout SECONDS] [--signal INT|TERM --after-output TEXT "
    "[--after-seconds S]]... [--result FILE.json] -- PROGRAM ARGS...\n";

// Kept apart from other errors so that main can answer a bad command line with the usage text and
// status 2, and a failed run with 127.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double seconds_value(const std::string &text) {
  std::size_t used = 0;
  double value = -1;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception &) {
  }
  // The whole text must be a number: "5s" stops after 1 of 2 characters and is refused. Empty text
  // passes the length test with 0 of 0, and the initial -1 refuses it. Writing !(value >= 0)
  // rather than value < 0 refuses NaN as well.
  if (used != text.size() || !(value >= 0)) throw UsageError("not a number of seconds: " + text);
  return value;
}

std::chrono::milliseconds milliseconds(double seconds) {
  // The cast truncates, so the added half rounds to the nearest millisecond: 0.0016 s gives 2.1,
  // hence 2 ms.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

int signal_named(const std::string &name) {
  if (name == "INT") return SIGINT;
  if (name == "TERM") return SIGTERM;
  throw UsageError("not a signal this runner sends: " + name);
}

// Fills the request from the options before "--" and takes the rest as the program and its
// arguments. result_file stays as the caller left it when --result is absent.
ProcessRequest parse(int argc, char **argv, std::string &result_file) {
  ProcessRequest request;
  int i = 1;
  auto value = [&](const std::string &option) -> std::string {
    if (i + 1 >= argc) throw UsageError(option + " needs a value");
    // Moves i onto the value, so that the loop's own ++i then steps to the next option.
    return argv[++i];
  };
  // The --after options change the latest --signal, so they must follow the one they belong to.
  auto last_interrupt = [&](const std::string &option) -> Interrupt & {
    if (request.interrupts.empty()) throw UsageError(option + " comes after a --signal");
    return request.interrupts.back();
  };
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") break;
    if (option == "--timeout") {
      request.timeout = milliseconds(seconds_value(value(option)));
    } else if (option == "--signal") {
      // Empty text means no wait for output, unless an --after-output follows.
      request.interrupts.push_back({signal_named(value(option)), ""});
    } else if (option == "--after-output") {
      last_interrupt(option).after_output = value(option);
    } else if (option == "--after-seconds") {
      last_interrupt(option).after_delay = milliseconds(seconds_value(value(option)));
    } else if (option == "--result") {
      result_file = value(option);
    } else {
      throw UsageError("unknown option " + option);
    }
  }
  // Catches both a missing "--", where i has reached argc, and a "--" with nothing after it.
  if (i + 1 >= argc) throw UsageError("no program after --");
  request.program = argv[i + 1];
  // Copied unread, so the program may have options spelled like this runner's.
  for (int arg = i + 2; arg < argc; ++arg) request.args.push_back(argv[arg]);
  return request;
}

double seconds_of(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// Output that is not UTF-8 shows with U+FFFD in the JSON; the streams passed
// through keep every byte.
void write_result(const std::string &path, const ProcessResult &result) {
  const nlohmann::json json = {
      {"exit_code", result.exit_code},
      {"term_signal", result.term_signal},
      {"timed_out", result.timed_out},
      {"out", result.out},
      {"err", result.err},
      {"wall_seconds", seconds_of(result.wall)},
      {"max_rss_kib", result.max_rss_kib},
      {"user_cpu_seconds", seconds_of(result.user_cpu)},
      {"system_cpu_seconds", seconds_of(result.system_cpu)},
  };
  std::ofstream out(path, std::ios::binary);
  out << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  // A failed open or write leaves the stream in a failed state, so this one test after the flush
  // covers both.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char **argv) {
#if defined(_WIN32)
  // In text mode the C runtime would turn each "\n" of the child's output into "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::string result_file;
  ProcessRequest request;
  try {
    request = parse(argc, argv, result_file);
  } catch (const UsageError &error) {
    std::cerr << "morvax_run: " << error.what() << "\n" << usage;
    return 2;
  }
  request.on_output = [](Stream stream, std::string_view piece) {
    std::FILE *to = stream == Stream::out ? stdout : stderr;
    std::fwrite(piece.data(), 1, piece.size(), to);
    // Flushed at each piece, so whoever reads this process's output sees it while the child still
    // runs.
    std::fflush(to);
  };
  try {
    const ProcessResult result = morvax_test::run_process(request);
    if (!result_file.empty()) write_result(result_file, result);
    // Tested before the exit code: a child killed for overrunning on POSIX has -1 there and
    // SIGKILL as its signal, which would come out as 137.
    if (result.timed_out) return 124;
#if defined(_WIN32)
    if (result.exit_code < 0) return result.term_signal;  // the crash's NTSTATUS
#else
    // exit_code stays -1 when a signal ended the child; SIGINT, 2, gives 130.
    if (result.exit_code < 0) return 128 + result.term_signal;
#endif
    return result.exit_code;
  } catch (const std::exception &error) {
    std::cerr << "morvax_run: " << error.what() << "\n";
    // Also reached when the child ran but its result file could not be written.
    return 127;
  }
}

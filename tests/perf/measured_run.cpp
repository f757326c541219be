/*
 * Starts a program as a child process with its standard streams on files in a work folder, waits
 * for it, and returns how it ended, its peak memory and its output. When a counter library is
 * given, it is preloaded into the child and the counts it leaves in a file are returned too. The
 * argument and environment arrays are built before the fork, so that the child only redirects its
 * streams and executes. Errors in the parent are thrown; a child that cannot start shows as exit
 * status 126 or 127.
 */
#include "measured_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace morvax_measure {
namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

MeasuredRun run_measured(const std::string &program, const RunOptions &options) {
  std::filesystem::create_directories(options.work);
  const auto out_path = options.work / "stdout.txt";
  const auto err_path = options.work / "stderr.txt";
  const auto counts_path = options.work / "alloc_counts.txt";
  // Counts left in this folder by an earlier run would otherwise pass for this run's.
  std::filesystem::remove(counts_path);

  auto overrides = options.environment;
  if (!options.counter_library.empty()) {
    overrides.emplace_back("LD_PRELOAD", options.counter_library);
    overrides.emplace_back("MORVAX_ALLOC_COUNTS", counts_path.string());
  }
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The comparison includes the "=", so an override of PATH replaces "PATH=/bin" but keeps
    // "PATHEXT=x".
    bool replaced = false;
    for (const auto &[name, value] : overrides)
      replaced = replaced || text.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) environment.push_back(text);
  }
  for (const auto &[name, value] : overrides) environment.push_back(name + "=" + value);
  std::vector<char *> envp;
  // These pointers lead into the strings of `environment`, which must not change until after the
  // fork.
  for (auto &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program;
  char *argv[] = {path.data(), nullptr};

  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) fail("cannot open the run's files in " + options.work.string());

  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
      _exit(126);
    // The copies made by dup2 do not carry O_CLOEXEC, so the program starts with descriptors 0, 1
    // and 2 while the originals close.
    execve(path.c_str(), argv, envp.data());
    // _exit skips the exit handlers and stream buffers copied from the parent.
    _exit(127);
  }
  close(in);
  close(out);
  close(err);

  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0)
    if (errno != EINTR) fail("wait4");

  MeasuredRun run;
  run.exited = WIFEXITED(status);
  run.exit_status = run.exited ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.peak_rss_kib = usage.ru_maxrss;
  run.standard_output = read_file(out_path);
  run.standard_error = read_file(err_path);
  if (!options.counter_library.empty()) {
    std::ifstream counts(counts_path);
    std::string name;
    unsigned long value = 0;
    while (counts >> name >> value) run.counts[name] = value;
    if (run.counts.size() != 4)
      throw std::runtime_error("the allocation counter wrote no counts for " + program);
  }
  return run;
}

}  // namespace morvax_measure

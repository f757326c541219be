/*
 * Starts a program with fork and execve, collects its standard output and error through two pipes,
 * and reports how it ended. The environment and argument arrays are built before the fork, because
 * the child may not allocate between fork and exec. The parent closes its write ends, reads both
 * pipes in one poll loop until they end, and only then waits for the child, so a full pipe cannot
 * stall it.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "run_program.h"

extern char **environ;

namespace demo_tests {

namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the program; the copies dup2 makes on 1 and 2
    // do not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
  void close_write() {
    close(write_end);
    write_end = -1;
  }
};

// The child's environment: ours, with the given variables replaced, added
// or removed.
std::vector<std::string> child_environment(const ProgramOptions &options) {
  const auto &overrides = options.environment;
  std::vector<std::string> dropped = options.removed_environment;
  // Dropping the old value first leaves one entry per overridden name; a name both removed and
  // overridden ends up set.
  for (const auto &[name, value] : overrides) dropped.push_back(name);
  std::vector<std::string> result;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool drop = false;
    // The "=" is part of the comparison, so removing PATH leaves PATHEXT alone.
    for (const std::string &name : dropped)
      if (text.compare(0, name.size() + 1, name + "=") == 0) drop = true;
    if (!drop) result.push_back(text);
  }
  for (const auto &[name, value] : overrides) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

bool address_space_limit_enforced() {
  return true;
}

ProgramRun run_program(const std::string &program, const ProgramOptions &options) {
  std::vector<std::string> environment = child_environment(options);
  std::vector<char *> envp;
  for (std::string &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program;
  char *argv[] = {path.data(), nullptr};

  Pipe out;
  Pipe err;
  const int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0) fail("open /dev/null");

  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    if (dup2(null_input, STDIN_FILENO) < 0 || dup2(out.write_end, STDOUT_FILENO) < 0 ||
        dup2(err.write_end, STDERR_FILENO) < 0)
      _exit(126);
    if (options.address_space_limit != 0) {
      const rlimit limit{options.address_space_limit, options.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    execve(path.c_str(), argv, envp.data());
    // Reached only when execve fails: the caller sees exit status 127, not an exception.
    _exit(127);
  }
  close(null_input);
  // While the parent held a write end, the reads below would never reach end of stream.
  out.close_write();
  err.close_write();

  ProgramRun run;
  pollfd fds[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
  std::string *sinks[2] = {&run.standard_output, &run.standard_error};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips a negative descriptor; the Pipe still owns the real one and closes it.
        fds[i].fd = -1;  // end of stream (or a broken one)
        --open_streams;
      }
    }
  }

  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  if (WIFEXITED(wait_status)) {
    run.exited = true;
    run.exit_status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    run.signal = WTERMSIG(wait_status);
  }
  return run;
}

}  // namespace demo_tests

// POSIX: the child runs in a process group of its own, with its standard
// input, output and error on pipes served by one poll loop, so that neither
// side can stall the other however much either writes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "interrupt_schedule.h"
#include "process_runner.h"

extern char **environ;

namespace morvax_test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &what, int error = errno) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read_end, write_end;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

bool has_name(const std::string &entry, const std::string &name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

std::vector<std::string> child_environment(const ProcessRequest &request) {
  std::vector<std::string> result;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool drop = false;
    for (const std::string &name : request.unset_env) drop = drop || has_name(text, name);
    for (const auto &[name, value] : request.set_env) drop = drop || has_name(text, name);
    if (!drop) result.push_back(text);
  }
  for (const auto &[name, value] : request.set_env) result.push_back(name + "=" + value);
  return result;
}

// A program named without a folder is looked for on the child's PATH.
std::string program_path(const ProcessRequest &request, const std::vector<std::string> &env) {
  const std::string program = request.program.string();
  if (program.empty()) throw std::runtime_error("run_process: no program");
  if (program.find('/') != std::string::npos) return program;
  std::string search = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string &entry : env)
    if (has_name(entry, "PATH")) search = entry.substr(5);
  std::size_t start = 0;
  while (start <= search.size()) {
    const std::size_t end = std::min(search.find(':', start), search.size());
    const std::string folder = end > start ? search.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error("run_process: " + program + " not found on PATH");
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail("fcntl");
}

std::chrono::nanoseconds from_timeval(const timeval &t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

// Blocks SIGPIPE in the calling thread while it lives, so that writing to a
// child that closed its input fails with EPIPE instead of ending this
// process, and takes back the SIGPIPE such a write left pending. Per thread:
// other threads' handling stays as it is.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &saved_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~BlockSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      sigtimedwait(&sigpipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  BlockSigpipe(const BlockSigpipe &) = delete;
  BlockSigpipe &operator=(const BlockSigpipe &) = delete;

 private:
  sigset_t sigpipe_, saved_;
  bool was_pending_ = false;
};

}  // namespace

bool address_space_limit_enforced() {
  return true;
}

ProcessResult run_process(const ProcessRequest &request) {
  std::vector<std::string> environment = child_environment(request);
  std::vector<char *> envp;
  for (std::string &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program_path(request, environment);
  std::vector<std::string> args = request.args;
  std::vector<char *> argv{path.data()};
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string folder = request.working_directory.string();

  Pipe in, out, err, exec_error;
  if (request.err_on_terminal) {
    int terminal = -1, child_side = -1;
    if (openpty(&terminal, &child_side, nullptr, nullptr, nullptr) != 0) fail("openpty");
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    fcntl(child_side, F_SETFD, FD_CLOEXEC);
    err.read_end.reset(terminal);
    err.write_end.reset(child_side);
  }
  const BlockSigpipe block_sigpipe;
  // Signals stay blocked across the fork until the child has reset their
  // handling: none reaches this process's handlers in the child, and an
  // interrupt sent at once is not lost to a disposition the child drops.
  sigset_t all, caller_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child != 0) pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  if (child < 0) fail("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here to exec. The child starts with
    // default signal handling and nothing blocked, whatever this process
    // ignores or blocks (a background job ignores SIGINT), so interrupts
    // reach it as they would from a terminal.
    setpgid(0, 0);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);  // SIGKILL, SIGSTOP: refused, harmless
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (dup2(in.read_end.get(), STDIN_FILENO) < 0 || dup2(out.write_end.get(), STDOUT_FILENO) < 0 ||
        dup2(err.write_end.get(), STDERR_FILENO) < 0)
      error = errno;
    if (error == 0 && request.address_space_limit != 0) {
      const rlimit limit{request.address_space_limit, request.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) error = errno;
    }
    if (error == 0 && !folder.empty() && chdir(folder.c_str()) != 0) error = errno;
    if (error == 0) {
      execve(path.c_str(), argv.data(), envp.data());
      error = errno;
    }
    const ssize_t ignored = write(exec_error.write_end.get(), &error, sizeof error);
    static_cast<void>(ignored);
    _exit(127);
  }
  // Both sides set the group, so it exists before any signal is sent.
  setpgid(child, child);
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  exec_error.write_end.reset();

  int start_error = 0;
  ssize_t n;
  while ((n = read(exec_error.read_end.get(), &start_error, sizeof start_error)) < 0 &&
         errno == EINTR) {
  }
  if (n == sizeof start_error) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    fail("run_process: cannot start " + path, start_error);
  }

  ProcessResult result;
  // A timeout beyond a century is none at all (and keeps the sum in range).
  const auto deadline =
      start + std::min<std::chrono::nanoseconds>(request.timeout, std::chrono::hours(24 * 36525));
  bool killed = false;
  detail::InterruptSchedule interrupts(request.interrupts);
  std::size_t written = 0;
  if (request.input.empty())
    in.write_end.reset();
  else
    set_nonblocking(in.write_end.get());

  bool exited = false;
  int wait_status = 0;
  rusage usage{};
  pollfd fds[3] = {{out.read_end.get(), POLLIN, 0},
                   {err.read_end.get(), POLLIN, 0},
                   {in.write_end.get(), POLLOUT, 0}};
  std::string *const sinks[2] = {&result.out, &result.err};
  constexpr Stream streams[2] = {Stream::out, Stream::err};
  // Output still open past the deadline after the child has ended belongs to
  // a process that left its group: it is not waited for beyond this.
  constexpr auto straggler_grace = std::chrono::seconds(1);
  while (true) {
    const auto now = Clock::now();
    while (const Interrupt *due = interrupts.take_due(result.out, result.err, now))
      kill(-child, due->signal);
    if (!exited) {
      const pid_t reaped = wait4(child, &wait_status, WNOHANG, &usage);
      if (reaped == child) exited = true;
      if (reaped < 0 && errno != EINTR) fail("wait4");
    }
    if (now >= deadline && !killed) {
      // Everything the child started goes with it.
      kill(-child, SIGKILL);
      killed = true;
      result.timed_out = !exited;
    }
    const bool output_open = fds[0].fd >= 0 || fds[1].fd >= 0;
    if (exited && (!output_open || now >= deadline + straggler_grace)) break;

    // Sleep until output, the next interrupt or the deadline; while the
    // child runs, look for its end every 50 ms (its output may stay open in
    // a process it started, or be closed before it ends).
    auto wake = std::min(deadline, interrupts.next_due().value_or(deadline));
    if (killed) wake = deadline + straggler_grace;
    if (!exited) wake = std::min(wake, now + std::chrono::milliseconds(50));
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, {}));
    if (poll(fds, 3, static_cast<int>(wait.count())) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int s = 0; s < 2; ++s) {
      if (fds[s].fd < 0 || fds[s].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(fds[s].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[s]->append(buffer, static_cast<std::size_t>(got));
        if (request.on_output)
          request.on_output(streams[s], std::string_view(buffer, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[s].fd = -1;  // end of the stream (or a broken one; a terminal's EIO)
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t put =
          write(fds[2].fd, request.input.data() + written, request.input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // All written, or the child closed its input: it sees the end.
      if (written == request.input.size() || (put < 0 && errno != EINTR && errno != EAGAIN)) {
        in.write_end.reset();
        fds[2].fd = -1;
      }
    }
  }
  result.wall = Clock::now() - start;
  if (WIFEXITED(wait_status)) result.exit_code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.term_signal = WTERMSIG(wait_status);
  result.max_rss_kib = usage.ru_maxrss;
  result.user_cpu = from_timeval(usage.ru_utime);
  result.system_cpu = from_timeval(usage.ru_stime);
  return result;
}

}  // namespace morvax_test

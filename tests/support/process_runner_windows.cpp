// Windows: the child runs in a job object of its own (killing the job ends
// everything it started) and a process group of its own (for Ctrl-Break).
// Its standard input is written and its output and error read by a thread
// each, so no pipe can fill up and stall the child; the calling thread
// collects the pieces, sends the interrupts and watches the deadline.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <condition_variable>
#include <csignal>
#include <cwchar>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "interrupt_schedule.h"
#include "process_runner.h"

namespace morvax_test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + " failed: error " + std::to_string(GetLastError()));
}

std::wstring wide(const std::string &text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n);
  return result;
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// A pipe of which the child inherits one end: the write end for its output,
// the read end for its input.
struct Pipe {
  Handle read_end;
  Handle write_end;
  explicit Pipe(bool child_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) fail("CreatePipe");
    read_end.reset(r);
    write_end.reset(w);
    if (!SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0))
      fail("SetHandleInformation");
  }
};

bool same_name(const std::wstring &entry, const std::wstring &name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// The child's environment block: ours, without the removed variables and
// with the given ones replaced or added (names compare without case, as
// Windows does). Also gives the child's PATH.
std::wstring child_environment(const ProcessRequest &request, std::wstring &path) {
  std::vector<std::wstring> dropped;
  for (const auto &[name, value] : request.set_env) dropped.push_back(wide(name));
  for (const std::string &name : request.unset_env) dropped.push_back(wide(name));

  std::wstring block;
  wchar_t *strings = GetEnvironmentStringsW();
  if (strings == nullptr) fail("GetEnvironmentStrings");
  std::vector<std::wstring> entries;
  for (const wchar_t *entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text = entry;
    bool drop = false;
    for (const std::wstring &name : dropped) drop = drop || same_name(text, name);
    if (!drop) entries.push_back(text);
  }
  FreeEnvironmentStringsW(strings);
  for (const auto &[name, value] : request.set_env) entries.push_back(wide(name + "=" + value));
  for (const std::wstring &entry : entries) {
    if (same_name(entry, L"PATH")) path = entry.substr(5);
    block.append(entry).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// One argument as the C runtime's parser reads it back: quoted, with the
// backslashes before a quote doubled.
void append_argument(std::wstring &line, const std::wstring &arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// A program named without a folder is looked for on the child's PATH.
std::wstring program_path(const ProcessRequest &request, const std::wstring &search) {
  const std::wstring program = request.program.wstring();
  if (program.empty()) throw std::runtime_error("run_process: no program");
  if (request.program.has_parent_path()) return program;
  wchar_t found[MAX_PATH];
  const DWORD n = SearchPathW(search.empty() ? nullptr : search.c_str(), program.c_str(), L".exe",
                              MAX_PATH, found, nullptr);
  if (n == 0 || n >= MAX_PATH)
    throw std::runtime_error("run_process: " + request.program.string() + " not found on PATH");
  return found;
}

std::chrono::nanoseconds from_filetime(const FILETIME &t) {
  const ULONGLONG ticks = (ULONGLONG{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  return std::chrono::nanoseconds(ticks * 100);
}

// What the reader threads hand to the calling thread.
struct Collected {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::pair<Stream, std::string>> pieces;
  int open_streams = 2;
};

// Reads until every write end is closed (ReadFile then fails with
// ERROR_BROKEN_PIPE); a read of 0 bytes is not the end.
void drain(HANDLE pipe, Stream stream, Collected *collected) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) {
    if (n == 0) continue;
    const std::lock_guard<std::mutex> hold(collected->lock);
    collected->pieces.emplace_back(stream, std::string(buffer, n));
    collected->arrived.notify_one();
  }
  const std::lock_guard<std::mutex> hold(collected->lock);
  --collected->open_streams;
  collected->arrived.notify_one();
}

// Writes the whole input, then closes the pipe so the child sees its end; a
// child that closes its input early ends the writing.
void feed(Handle *pipe, const std::string *input) {
  std::size_t written = 0;
  DWORD n = 0;
  while (written < input->size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input->size() - written, 1 << 20));
    if (!WriteFile(pipe->get(), input->data() + written, chunk, &n, nullptr)) break;
    written += n;
  }
  pipe->reset();
}

}  // namespace

namespace {

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

bool address_space_limit_enforced() {
  // Wine accepts a job's memory limit but does not enforce it.
  return !under_wine();
}

ProcessResult run_process(const ProcessRequest &request) {
  if (request.err_on_terminal)
    throw std::runtime_error("run_process: err_on_terminal is POSIX only");
  std::wstring search_path;
  std::wstring environment = child_environment(request, search_path);
  const std::wstring program = program_path(request, search_path);
  std::wstring command_line;
  append_argument(command_line, program);
  for (const std::string &arg : request.args) {
    command_line += L' ';
    append_argument(command_line, wide(arg));
  }

  Pipe in(true);
  Pipe out(false);
  Pipe err(false);

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) fail("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
  // Should this process end first, the child goes with it.
  limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (request.address_space_limit != 0) {
    limit.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limit.ProcessMemoryLimit = static_cast<SIZE_T>(request.address_space_limit);
  }
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limit, sizeof limit))
    fail("SetInformationJobObject");

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read_end.get();
  startup.hStdOutput = out.write_end.get();
  startup.hStdError = err.write_end.get();
  PROCESS_INFORMATION process{};
  const std::wstring folder = request.working_directory.wstring();
  const auto start = Clock::now();
  // Wine, under load, now and then fails a start with ERROR_INTERNAL_ERROR:
  // the new process died while wine set it up, before any of the program
  // ran.  Windows never does; such a start is tried again, twice at most.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
                       environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup,
                       &process))
      break;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3 || !under_wine())
      fail("CreateProcess " + request.program.string());
  }
  Handle child(process.hProcess);
  Handle thread(process.hThread);
  if (!AssignProcessToJobObject(job.get(), child.get())) {
    TerminateProcess(child.get(), 126);
    fail("AssignProcessToJobObject");
  }
  // Only the child holds its ends now: the reads end when it (and whatever
  // it started) does.
  out.write_end.reset();
  err.write_end.reset();
  in.read_end.reset();
  ResumeThread(thread.get());

  Collected collected;
  std::thread error_reader(drain, err.read_end.get(), Stream::err, &collected);
  std::thread output_reader(drain, out.read_end.get(), Stream::out, &collected);
  std::thread input_writer(feed, &in.write_end, &request.input);

  ProcessResult result;
  // A timeout beyond a century is none at all (and keeps the sum in range).
  const auto deadline =
      start + std::min<std::chrono::nanoseconds>(request.timeout, std::chrono::hours(24 * 36525));
  constexpr auto straggler_grace = std::chrono::seconds(1);
  detail::InterruptSchedule interrupts(request.interrupts);
  bool exited = false;
  bool killed = false;
  std::unique_lock<std::mutex> hold(collected.lock);
  while (true) {
    while (!collected.pieces.empty()) {
      auto [stream, piece] = std::move(collected.pieces.front());
      collected.pieces.pop_front();
      hold.unlock();
      (stream == Stream::out ? result.out : result.err) += piece;
      if (request.on_output) request.on_output(stream, piece);
      hold.lock();
    }
    const auto now = Clock::now();
    while (const Interrupt *due = interrupts.take_due(result.out, result.err, now)) {
      if (due->signal == SIGINT)
        GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId);
      else
        TerminateJobObject(job.get(), 128 + static_cast<UINT>(due->signal));
    }
    exited = exited || WaitForSingleObject(child.get(), 0) == WAIT_OBJECT_0;
    if (now >= deadline && !killed) {
      TerminateJobObject(job.get(), 128 + 9);
      killed = true;
      result.timed_out = !exited;
    }
    if (exited && (collected.open_streams == 0 || now >= deadline + straggler_grace)) break;
    auto wake = std::min(deadline, interrupts.next_due().value_or(deadline));
    if (killed) wake = deadline + straggler_grace;
    if (!exited) wake = std::min(wake, now + std::chrono::milliseconds(50));
    collected.arrived.wait_until(hold, wake);
  }
  hold.unlock();
  if (collected.open_streams != 0) {
    // Output held open past the end by a process outside the job.
    CancelIoEx(out.read_end.get(), nullptr);
    CancelIoEx(err.read_end.get(), nullptr);
  }
  error_reader.join();
  output_reader.join();
  // The child is gone: a write still pending fails at once.
  CancelIoEx(in.write_end.get(), nullptr);
  input_writer.join();
  for (auto &[stream, piece] : collected.pieces) {
    (stream == Stream::out ? result.out : result.err) += piece;
    if (request.on_output) request.on_output(stream, piece);
  }
  result.wall = Clock::now() - start;

  DWORD code = 0;
  if (!GetExitCodeProcess(child.get(), &code)) fail("GetExitCodeProcess");
  // An unhandled exception ends a process with its NTSTATUS code
  // (0xC0000005 and the like): Windows' counterpart of a signal.
  if ((code & 0xC0000000u) == 0xC0000000u)
    result.term_signal = static_cast<int>(code);
  else
    result.exit_code = static_cast<int>(code);
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(child.get(), &memory, sizeof memory))
    result.max_rss_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
  FILETIME created, ended, kernel, user;
  if (GetProcessTimes(child.get(), &created, &ended, &kernel, &user)) {
    result.user_cpu = from_filetime(user);
    result.system_cpu = from_filetime(kernel);
  }
  return result;
}

}  // namespace morvax_test

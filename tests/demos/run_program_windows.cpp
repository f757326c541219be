// Windows: the child runs with CreateProcess, its standard output and error
// each on a pipe of its own (read by a thread each, so neither can fill up
// and stall the child), standard input on NUL.  The memory cap is a job
// object's per-process commit limit.
#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace demo_tests {

namespace {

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

// A pipe whose write end the child inherits.
struct Pipe {
  Handle read_end;
  Handle write_end;
  Pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) fail("CreatePipe");
    read_end.reset(r);
    write_end.reset(w);
    if (!SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) fail("SetHandleInformation");
  }
};

// Reads until every write end is closed (ReadFile then fails with
// ERROR_BROKEN_PIPE); a read of 0 bytes is not the end.
void drain(HANDLE pipe, std::string *sink) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) sink->append(buffer, n);
}

bool same_name(const std::wstring &entry, const std::wstring &name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// The child's environment block: ours, without the removed variables and
// with the given ones replaced or added (names compare without case, as
// Windows does).
std::wstring child_environment(const ProgramOptions &options) {
  std::vector<std::pair<std::wstring, std::wstring>> wide_overrides;
  std::vector<std::wstring> dropped;
  for (const auto &[name, value] : options.environment) {
    wide_overrides.emplace_back(wide(name), wide(value));
    dropped.push_back(wide(name));
  }
  for (const std::string &name : options.removed_environment) dropped.push_back(wide(name));

  std::wstring block;
  wchar_t *strings = GetEnvironmentStringsW();
  if (strings == nullptr) fail("GetEnvironmentStrings");
  for (const wchar_t *entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text = entry;
    bool drop = false;
    for (const std::wstring &name : dropped) drop = drop || same_name(text, name);
    if (!drop) block.append(text).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const auto &[name, value] : wide_overrides)
    block.append(name + L"=" + value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

bool address_space_limit_enforced() {
  // Wine accepts a job's memory limit but does not enforce it.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

ProgramRun run_program(const std::string &program, const ProgramOptions &options) {
  std::wstring environment = child_environment(options);
  std::wstring command_line = L"\"" + wide(program) + L"\"";

  Pipe out;
  Pipe err;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  if (null_input.get() == INVALID_HANDLE_VALUE) fail("CreateFile NUL");

  Handle job;
  if (options.address_space_limit != 0) {
    job.reset(CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) fail("CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limit.ProcessMemoryLimit = static_cast<SIZE_T>(options.address_space_limit);
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limit,
                                 sizeof limit))
      fail("SetInformationJobObject");
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input.get();
  startup.hStdOutput = out.write_end.get();
  startup.hStdError = err.write_end.get();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW,
                      environment.data(), nullptr, &startup, &process))
    fail("CreateProcess " + program);
  Handle child(process.hProcess);
  Handle thread(process.hThread);
  if (job.get() != nullptr && !AssignProcessToJobObject(job.get(), child.get())) {
    TerminateProcess(child.get(), 126);
    fail("AssignProcessToJobObject");
  }
  // Only the child holds the write ends now: the reads end when it does.
  out.write_end.reset();
  err.write_end.reset();
  null_input.reset();
  ResumeThread(thread.get());

  ProgramRun run;
  std::thread error_reader(drain, err.read_end.get(), &run.standard_error);
  drain(out.read_end.get(), &run.standard_output);
  error_reader.join();

  WaitForSingleObject(child.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(child.get(), &code)) fail("GetExitCodeProcess");
  // An unhandled exception ends a process with its NTSTATUS code
  // (0xC0000005 and the like): Windows' counterpart of a signal.
  if ((code & 0xC0000000u) == 0xC0000000u) {
    run.signal = static_cast<int>(code);
  } else {
    run.exited = true;
    run.exit_status = static_cast<int>(code);
  }
  return run;
}

}  // namespace demo_tests

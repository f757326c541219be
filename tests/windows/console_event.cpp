// console_event PROGRAM [ARGUMENTS...]
// Runs PROGRAM (its standard output and error are this program's, its input
// none) and, for each line read from standard input (c, break, close,
// logoff, shutdown), gives it that console control event the way Windows'
// console host does: a thread of the program's own at kernelbase's
// CtrlRoutine, given the event.  It is the one way to a close, logoff or
// shutdown event short of closing a console window or ending the session.
// PROGRAM shares this program's process group: wine's CtrlRoutine calls no
// handler at all in a process started in a group of its own, whose Ctrl-C
// is off (Windows ignores Ctrl-C alone there).
// After a close, logoff or shutdown event Windows ends the process when its
// handler returns, or 5 s on at the latest: so does this program, with
// STATUS_CONTROL_C_EXIT (unless the program ended first), saying on
// standard error whether the handler returned in time.  It ends with
// PROGRAM's exit code, and says that too, as soon as PROGRAM ends, events
// still to come or not (a program that refuses to start ends it at once).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void append_argument(std::wstring &line, const std::wstring &arg) {
  // CommandLineToArgvW's quoting: backslashes double only before a quote.
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t ch : arg) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += ch;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

int fail(const char *what) {
  std::fprintf(stderr, "console_event: %s failed (error %lu)\n", what, GetLastError());
  return 126;
}

struct Event {
  const char *name;
  DWORD event;
  bool ends_process;  // Windows ends the process once the handlers return
};

constexpr Event kEvents[] = {
    {"break", CTRL_BREAK_EVENT, false},      {"c", CTRL_C_EVENT, false},
    {"close", CTRL_CLOSE_EVENT, true},       {"logoff", CTRL_LOGOFF_EVENT, true},
    {"shutdown", CTRL_SHUTDOWN_EVENT, true},
};
constexpr DWORD kHandlerTimeoutMs = 5000;

// Says PROGRAM's exit code and ends with it; once, whichever thread sees
// the end first (the other waits for the process to go).
[[noreturn]] void end_with(HANDLE child) {
  static LONG ended = 0;
  if (InterlockedExchange(&ended, 1) != 0)
    for (;;) Sleep(INFINITE);
  WaitForSingleObject(child, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child, &code);
  std::fprintf(stderr, "console_event: exit code 0x%lx\n", code);
  std::fflush(stderr);
  ExitProcess(code);
}

// Held while an event is given and its outcome said: the end that event
// brings is said after it.
CRITICAL_SECTION giving;

// The end of PROGRAM while the main thread waits for a request.
DWORD WINAPI watch(void *child) {
  WaitForSingleObject(static_cast<HANDLE>(child), INFINITE);
  EnterCriticalSection(&giving);
  end_with(static_cast<HANDLE>(child));
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 2) {
    std::fputs("usage: console_event PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += L' ';
    append_argument(line, argv[i]);
  }
  // Through void *: GetProcAddress's type is no function's own.
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) return fail("finding CtrlRoutine");

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE none = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = none;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // Should this program be ended, PROGRAM goes with it.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
  limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job == nullptr ||
      !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit))
    return fail("CreateJobObject");
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &child))
    return fail("CreateProcess");
  if (!AssignProcessToJobObject(job, child.hProcess)) {
    TerminateProcess(child.hProcess, 126);
    return fail("AssignProcessToJobObject");
  }
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);
  CloseHandle(none);
  InitializeCriticalSection(&giving);
  HANDLE watcher = CreateThread(nullptr, 0, watch, child.hProcess, 0, nullptr);
  if (watcher == nullptr) return fail("CreateThread");
  CloseHandle(watcher);

  char request[64];
  while (WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT &&
         std::fgets(request, sizeof request, stdin) != nullptr) {
    request[std::strcspn(request, "\r\n")] = '\0';
    const Event *event = nullptr;
    for (const Event &e : kEvents)
      if (std::strcmp(e.name, request) == 0) event = &e;
    if (event == nullptr) {
      std::fprintf(stderr, "console_event: no event \"%s\"\n", request);
      continue;
    }
    EnterCriticalSection(&giving);
    const ULONGLONG start = GetTickCount64();
    HANDLE thread =
        CreateRemoteThread(child.hProcess, nullptr, 0, routine,
                           reinterpret_cast<void *>(std::uintptr_t{event->event}), 0, nullptr);
    if (thread == nullptr) {
      if (WaitForSingleObject(child.hProcess, 0) == WAIT_OBJECT_0) break;  // it ended first
      return fail("CreateRemoteThread");
    }
    if (!event->ends_process) {
      CloseHandle(thread);
      LeaveCriticalSection(&giving);
      continue;
    }
    // The thread ends when the handler returns, or with the program.
    const bool returned = WaitForSingleObject(thread, kHandlerTimeoutMs) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (returned)
      std::fprintf(stderr, "console_event: %s handled in %llu ms\n", event->name,
                   static_cast<unsigned long long>(GetTickCount64() - start));
    else
      std::fprintf(stderr, "console_event: %s not handled within %lu ms: ended\n", event->name,
                   kHandlerTimeoutMs);
    TerminateProcess(child.hProcess, static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    break;
  }
  end_with(child.hProcess);
}

// Windows: loading, unloading, and thread start and end in a process that
// has the DLL loaded must call nothing in the SDK; every export binds by
// name in the DLL itself.  (That nothing else is exported, by name or by
// number, is the binary checker's: tests/binary.)
// Runs beside the recording morvax.dll, which this program also links, so
// the DLL binds to the recorder.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvax_export_table.h"
#include "recording_sdk.h"

namespace {

const wchar_t wrapper_dll[] = L"morvax_wrapper.dll";

std::vector<const char *> export_names() {
  std::vector<const char *> names;
#define EXPORT_NAME(export_name, ...) names.push_back(#export_name);
  MORVAX_EXPORT_TABLE(EXPORT_NAME, EXPORT_NAME, EXPORT_NAME)
  return names;
}

HMODULE module_of(const void *address) {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      static_cast<LPCWSTR>(address), &module);
  return module;
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetModuleHandleW(wrapper_dll), nullptr) << "the DLL is loaded before the test";
    recording_sdk::reset();
  }
};

TEST_F(Load, LoadThreadsAndUnloadCallNothingInTheSdk) {
  HMODULE library = LoadLibraryW(wrapper_dll);
  ASSERT_NE(library, nullptr) << "LoadLibrary failed: " << GetLastError();
  EXPECT_EQ(recording_sdk::call_count(), 0u) << "loading called the SDK";

  // Thread attach and detach notifications reach the DLL's entry point.
  std::thread([] {}).join();
  HANDLE thread = CreateThread(
      nullptr, 0, [](void *) -> DWORD { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_EQ(recording_sdk::call_count(), 0u) << "thread start or end called the SDK";

  // The DLL is bound to the recorder already loaded in this process.
  using Scan = std::uint32_t (*)();
  auto scan = reinterpret_cast<Scan>(GetProcAddress(library, "C_ScanMORVAX"));
  ASSERT_NE(scan, nullptr);
  recording_sdk::set_result_bits(3);
  EXPECT_EQ(scan(), 3u);
  EXPECT_EQ(recording_sdk::call_count(), 1u);

  EXPECT_NE(FreeLibrary(library), 0);
  EXPECT_EQ(GetModuleHandleW(wrapper_dll), nullptr) << "the DLL stayed loaded";
  EXPECT_EQ(recording_sdk::call_count(), 1u) << "unloading called the SDK";
}

// A foreign-function caller binds by name alone: every export of the table
// resolves to code inside the DLL, each at an address of its own.
TEST_F(Load, EveryExportBindsByNameInTheDll) {
  HMODULE library = LoadLibraryW(wrapper_dll);
  ASSERT_NE(library, nullptr) << "LoadLibrary failed: " << GetLastError();
  std::set<FARPROC> addresses;
  for (const char *name : export_names()) {
    FARPROC symbol = GetProcAddress(library, name);
    ASSERT_NE(symbol, nullptr) << name;
    EXPECT_EQ(module_of(reinterpret_cast<const void *>(symbol)), library)
        << name << " resolved outside the DLL";
    addresses.insert(symbol);
  }
  EXPECT_EQ(addresses.size(), export_names().size()) << "two names share one address";
  FreeLibrary(library);
}

}  // namespace

// Loading, unloading, and thread start and end in a process that has the
// library loaded must call nothing in the SDK; every export binds by name in
// the library itself.  (That it defines nothing else is the binary
// checker's: tests/binary.)
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "morvax_export_table.h"
#include "recording_sdk.h"

namespace {

TEST(Load, LoadThreadsAndUnloadCallNothingInTheSdk) {
  recording_sdk::reset();
  void *library = dlopen(MORVAX_WRAPPER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_EQ(recording_sdk::call_count(), 0u) << "loading called the SDK";

  std::thread([] {}).join();
  EXPECT_EQ(recording_sdk::call_count(), 0u) << "thread start or end called the SDK";

  // The library is bound to the SDK already in this process (the recorder).
  using Scan = std::uint32_t (*)();
  auto scan = reinterpret_cast<Scan>(dlsym(library, "C_ScanMORVAX"));
  ASSERT_NE(scan, nullptr);
  recording_sdk::set_result_bits(3);
  EXPECT_EQ(scan(), 3u);
  EXPECT_EQ(recording_sdk::call_count(), 1u);

  EXPECT_EQ(dlclose(library), 0);
  EXPECT_EQ(recording_sdk::call_count(), 1u) << "unloading called the SDK";
}

// A foreign-function caller binds by name alone: every export of the table
// must resolve in the loaded library itself.
TEST(Load, EveryExportBindsByName) {
  void *library = dlopen(MORVAX_WRAPPER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  Dl_info own{};
  ASSERT_NE(dladdr(dlsym(library, "C_ScanMORVAX"), &own), 0);
  std::vector<const char *> names;
#define EXPORT_NAME(export_name, ...) names.push_back(#export_name);
  MORVAX_EXPORT_TABLE(EXPORT_NAME, EXPORT_NAME, EXPORT_NAME)
  for (const char *name : names) {
    void *symbol = dlsym(library, name);
    Dl_info where{};
    ASSERT_NE(symbol, nullptr) << name;
    ASSERT_NE(dladdr(symbol, &where), 0) << name;
    EXPECT_EQ(where.dli_fbase, own.dli_fbase) << name << " resolved outside the wrapper";
  }
  dlclose(library);
}

}  // namespace

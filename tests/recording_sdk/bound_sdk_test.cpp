// Linked into each test program that runs against the recording SDK: the
// wrapper it loads and the SDK library that wrapper binds must be the ones
// in the recorder's folder, and a call through the wrapper must reach the
// recorder.  A test bound to another SDK (the simulator beside the build's
// wrapper) would watch calls that never reach the recorder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "recording_sdk.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <link.h>
#endif

namespace {

namespace fs = std::filesystem;

// By full path: a program that loaded another wrapper would then hold two.
fs::path wrapper_copy() {
  return fs::path(MORVAX_RECORDER_DIR) / MORVAX_WRAPPER_FILE_NAME;
}

#if defined(_WIN32)
const char sdk_file_name[] = "morvax.dll";

// The files of the loaded modules named `file_name`: at most one on Windows,
// which binds a module name once per process.
std::vector<fs::path> loaded(const std::string &file_name) {
  const std::wstring name(file_name.begin(), file_name.end());
  HMODULE module = GetModuleHandleW(name.c_str());
  if (!module) return {};
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size())));
  return {fs::path(path)};
}

void *open_wrapper() {
  return LoadLibraryW(wrapper_copy().c_str());
}
void close_wrapper(void *library) {
  FreeLibrary(static_cast<HMODULE>(library));
}
void *find_symbol(void *library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
const char sdk_file_name[] = "libmorvax.so";

std::vector<fs::path> loaded(const std::string &file_name) {
  struct Search {
    const std::string &file_name;
    std::vector<fs::path> found;
  } search{file_name, {}};
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *data) {
        auto &s = *static_cast<Search *>(data);
        if (info->dlpi_name && fs::path(info->dlpi_name).filename() == s.file_name)
          s.found.emplace_back(info->dlpi_name);
        return 0;
      },
      &search);
  return search.found;
}

void *open_wrapper() {
  return dlopen(wrapper_copy().c_str(), RTLD_NOW | RTLD_LOCAL);
}
void close_wrapper(void *library) {
  dlclose(library);
}
void *find_symbol(void *library, const char *name) {
  return dlsym(library, name);
}
#endif

void expect_in_recorder_folder(const std::string &file_name) {
  const std::vector<fs::path> files = loaded(file_name);
  ASSERT_EQ(files.size(), 1u) << file_name << " is loaded " << files.size() << " times";
  std::error_code error;
  EXPECT_TRUE(fs::equivalent(files[0].parent_path(), MORVAX_RECORDER_DIR, error))
      << "the test bound " << files[0] << ", not the one in " << MORVAX_RECORDER_DIR;
}

TEST(BoundSdk, IsTheRecorderBesideTheWrapperCopy) {
  void *wrapper = open_wrapper();
  ASSERT_NE(wrapper, nullptr) << "cannot load " << wrapper_copy();
  expect_in_recorder_folder(MORVAX_WRAPPER_FILE_NAME);
  expect_in_recorder_folder(sdk_file_name);

  using Scan = std::uint32_t (*)();
  auto scan = reinterpret_cast<Scan>(find_symbol(wrapper, "C_ScanMORVAX"));
  ASSERT_NE(scan, nullptr);
  recording_sdk::reset();
  recording_sdk::set_result_bits(0x5a17);
  EXPECT_EQ(scan(), 0x5a17u) << "the call through the wrapper did not reach the recorder";
  EXPECT_EQ(recording_sdk::call_count(), 1u);
  recording_sdk::reset();
  close_wrapper(wrapper);
}

}  // namespace

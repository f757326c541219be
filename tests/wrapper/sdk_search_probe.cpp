// sdk_search_probe WRAPPER RECORDER_DIR: loads WRAPPER (with whatever
// LD_LIBRARY_PATH the test set) and expects it to have bound the recording
// SDK in RECORDER_DIR: the one libmorvax.so loaded is that file, and a call
// through the wrapper is answered by it (the recorder returns the result it
// was given and counts the call).  This program links no SDK itself, so the
// wrapper's own search decides.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> loaded_sdk_files() {
  std::vector<fs::path> found;
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *data) {
        if (info->dlpi_name && fs::path(info->dlpi_name).filename() == "libmorvax.so")
          static_cast<std::vector<fs::path> *>(data)->emplace_back(info->dlpi_name);
        return 0;
      },
      &found);
  return found;
}

int fail(const std::string &why) {
  std::fprintf(stderr, "sdk_search_probe: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sdk_search_probe WRAPPER RECORDER_DIR\n");
    return 2;
  }
  void *wrapper = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!wrapper) return fail(std::string("cannot load the wrapper: ") + dlerror());

  const std::vector<fs::path> sdks = loaded_sdk_files();
  if (sdks.size() != 1) return fail(std::to_string(sdks.size()) + " SDK libraries loaded");
  std::printf("the wrapper bound %s\n", sdks[0].c_str());
  std::error_code error;
  if (!fs::equivalent(sdks[0].parent_path(), argv[2], error))
    return fail("the wrapper bound " + sdks[0].string() + ", not the recorder in " + argv[2]);

  // The recorder's own controls (C++ names), from the library bound.
  void *sdk = dlopen(sdks[0].c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!sdk) return fail(std::string("cannot reach the bound SDK: ") + dlerror());
  auto set_result_bits = reinterpret_cast<void (*)(std::uint64_t)>(
      dlsym(sdk, "_ZN13recording_sdk15set_result_bitsEm"));
  auto call_count =
      reinterpret_cast<std::size_t (*)()>(dlsym(sdk, "_ZN13recording_sdk10call_countEv"));
  auto scan = reinterpret_cast<std::uint32_t (*)()>(dlsym(wrapper, "C_ScanMORVAX"));
  if (!set_result_bits || !call_count) return fail("the SDK bound is not the recorder");
  if (!scan) return fail("the wrapper has no C_ScanMORVAX");

  const std::size_t calls_before = call_count();
  set_result_bits(0x5a17);
  const std::uint32_t result = scan();
  if (result != 0x5a17 || call_count() != calls_before + 1)
    return fail("C_ScanMORVAX returned " + std::to_string(result) +
                " and was not answered by the recorder");
  std::printf("answered by the recorder\n");
  return 0;
}

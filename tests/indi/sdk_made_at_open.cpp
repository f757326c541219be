// Stands before the simulated camera (LD_PRELOAD) as an SDK that, like many
// real ones, makes an object of its own when a camera opens and destroys it
// at exit. It notes, in order, the calls that end a camera and that end
// (MORVAX_SDK_NOTES): a call noted after "destroyed" reached an SDK that was
// already gone.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "morvax.h"

namespace {

std::mutex notes_mutex;

void note(const char *what) {
  std::lock_guard lock(notes_mutex);
  const char *path = std::getenv("MORVAX_SDK_NOTES");
  if (path == nullptr) return;
  if (FILE *notes = std::fopen(path, "a")) {
    std::fprintf(notes, "%s\n", what);
    std::fclose(notes);
  }
}

struct MadeAtOpen {
  ~MadeAtOpen() { note("destroyed"); }
};

template <class Function>
Function *next(const char *name) {
  auto *found = reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
  if (found == nullptr) std::abort();
  return found;
}

}  // namespace

extern "C" {

MORVAX_HANDLE OpenMORVAX(char *id) {
  static MadeAtOpen made;
  (void)made;
  return next<MORVAX_HANDLE(char *)>("OpenMORVAX")(id);
}

uint32_t StopMORVAXLive(MORVAX_HANDLE handle) {
  note("StopMORVAXLive");
  return next<uint32_t(MORVAX_HANDLE)>("StopMORVAXLive")(handle);
}

uint32_t CloseMORVAX(MORVAX_HANDLE handle) {
  note("CloseMORVAX");
  return next<uint32_t(MORVAX_HANDLE)>("CloseMORVAX")(handle);
}

uint32_t ReleaseMORVAXResource(void) {
  note("ReleaseMORVAXResource");
  return next<uint32_t(void)>("ReleaseMORVAXResource")();
}

}  // extern "C"

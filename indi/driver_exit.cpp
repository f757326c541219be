// libindi ends a driver with exit() on any of its threads: at its input's
// end (indiserver gone) and where a write to the server fails. exit()
// destroys the process's objects in the reverse order of their making, and
// an SDK's objects made after the driver's own exit handler (at a camera's
// open, a stream's start) would go first while the live loop still reads
// through them. This exit() is the one every caller in the process binds
// to, libindi included: the camera is ended before exit() destroys anything.
#include <dlfcn.h>

#include <cstdlib>

#include "morvax_ccd.h"

extern "C" void exit(int status) noexcept {
  MorvaxCCD::end_before_exit();
  using Exit = void (*)(int);
  if (const auto libc_exit = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "exit"))) libc_exit(status);
  std::_Exit(status);
}

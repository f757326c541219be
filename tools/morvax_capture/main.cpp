// morvax_capture: one frame, or N live frames, through morvax_wrapper,
// written as FITS (and optionally a PNG preview). See --help.
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <io.h>
#  define morvax_isatty(fd) _isatty(fd)
#  define morvax_fileno(f)  _fileno(f)
#else
#  include <fcntl.h>
#  include <unistd.h>
#  define morvax_isatty(fd) isatty(fd)
#  define morvax_fileno(f)  fileno(f)
#endif

#include "capture.h"
#include "interrupt.h"
#include "morvax_wrapper_version.h"
#include "options.h"

namespace {

// Descriptors 0 to 2 stay taken while the process runs: a program started
// with one of them closed would otherwise hand that number to the next file
// opened (the SDK's own, say), and the report lines would land in it. A
// closed standard output or error becomes one that fails every write, so
// the failure is still seen and said.
void hold_standard_descriptors() {
#if !defined(_WIN32)
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
#endif
}

}  // namespace

int main(int argc, char **argv) {
  using namespace morvax_capture;
  hold_standard_descriptors();
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = parse_options(args);
  if (!parsed.error.empty()) {
    std::cerr << "morvax_capture: " << parsed.error << "\n"
              << "Try 'morvax_capture --help'.\n";
    return exit_usage;
  }
  if (parsed.options.help) {
    std::cout << usage();
    return exit_ok;
  }
  if (parsed.options.version) {
    std::cout << "morvax_capture " MORVAX_WRAPPER_VERSION_STRING "\n";
    return exit_ok;
  }
  install_interrupt_handlers();
  const bool progress = !parsed.options.quiet && morvax_isatty(morvax_fileno(stderr));
  return run_capture(parsed.options, std::cout, std::cerr, progress);
}

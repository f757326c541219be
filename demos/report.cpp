#include "report.h"

#include <cstdarg>
#include <cstdio>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#endif

namespace morvax_demo {

// The one place that writes to standard output. The lines are written as
// the formats' bytes: on Windows stdout is switched to binary mode, so each
// line ends in "\n" alone (text mode would make it "\r\n"), on a console, a
// pipe or a file alike.
void report(const char *format, ...) {
#if defined(_WIN32)
  static const int previous_mode = _setmode(_fileno(stdout), _O_BINARY);
  static_cast<void>(previous_mode);
#endif
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace morvax_demo

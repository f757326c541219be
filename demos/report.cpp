#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace morvax_demo {

// The one place that writes to standard output. stdout is used as the C
// runtime opens it (text mode where the platform has one): a port that wants
// "\n" unchanged on a console or pipe decides it here.
void report(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace morvax_demo

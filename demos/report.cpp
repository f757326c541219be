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

PrintableText printable_text(const char *sdk_text) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  PrintableText shown;
  char *to = shown.text;
  for (std::size_t i = 0; i < sdk_text_bytes && sdk_text[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(sdk_text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      *to++ = '\\';
      *to++ = 'x';
      *to++ = hex_digits[byte >> 4];
      *to++ = hex_digits[byte & 0xF];
    } else {
      *to++ = static_cast<char>(byte);
    }
  }
  *to = '\0';
  return shown;
}

}  // namespace morvax_demo

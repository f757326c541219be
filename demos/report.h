// Report lines: the programs' whole output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvax_demo {

// Formats one report line (printf conventions) to standard output and
// flushes it, so each line is out before the next library call.
void report(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// "%d" shows a 32-bit value as signed: 0xFFFFFFFF prints as -1.
constexpr std::int32_t as_signed(std::uint32_t value) {
  return static_cast<std::int32_t>(value);
}

// A text the SDK wrote (at most `sdk_text_bytes` bytes up to its NUL), as a
// report line shows it: each control byte (below 0x20, and 0x7F) written as
// "\xHH", so that no SDK text can end a line early or reach the terminal as
// an escape sequence; every other byte as it is. On the stack: the frame
// buffer stays the programs' one heap allocation.
inline constexpr std::size_t sdk_text_bytes = 40;
struct PrintableText {
  char text[4 * sdk_text_bytes + 1];
};
PrintableText printable_text(const char *sdk_text);

// "%x" shows the low 32 bits of a handle.
inline unsigned low_32_bits(const void *handle) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace morvax_demo

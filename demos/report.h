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

// "%x" shows the low 32 bits of a handle.
inline unsigned low_32_bits(const void *handle) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace morvax_demo

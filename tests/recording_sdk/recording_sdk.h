// A recording double of the camera SDK: a `libmorvax.so` / `morvax.dll`
// whose operations record each call (operation name, every argument's
// value; pointers by address, never dereferenced) and return a result the
// test chose.  Tests link it to watch exactly what reaches the SDK.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#if defined(_WIN32)
#  if defined(RECORDING_SDK_BUILD)
#    define RECORDING_SDK_API __declspec(dllexport)
#  else
#    define RECORDING_SDK_API __declspec(dllimport)
#  endif
#else
#  define RECORDING_SDK_API __attribute__((visibility("default")))
#endif

namespace recording_sdk {

enum class Kind { u32, pointer, f64 };

struct Arg {
  Kind kind;
  std::uint64_t bits;  // the value; a double's bit pattern; a pointer's address
  bool operator==(const Arg &) const = default;
};

// An argument as the recorder records it; tests build their expected calls
// with it too.
template <class T>
Arg encode(T value) {
  if constexpr (std::is_pointer_v<T>)
    return {Kind::pointer, reinterpret_cast<std::uintptr_t>(value)};
  else if constexpr (std::is_floating_point_v<T>)
    return {Kind::f64, std::bit_cast<std::uint64_t>(static_cast<double>(value))};
  else
    return {Kind::u32, static_cast<std::uint64_t>(value)};
}

struct Call {
  std::string op;
  std::vector<Arg> args;
};

// Forgets every recorded call and resets every result to 0.
RECORDING_SDK_API void reset();
// Every operation returns these bits from now on, truncated to its result
// type: a status's low 32 bits, a handle's address, a double's pattern.
RECORDING_SDK_API void set_result_bits(std::uint64_t bits);
// Operation `op` ("OpenMORVAX") returns these bits instead, until reset().
RECORDING_SDK_API void set_result_bits(const std::string &op, std::uint64_t bits);
RECORDING_SDK_API std::vector<Call> calls();
RECORDING_SDK_API std::size_t call_count();

}  // namespace recording_sdk

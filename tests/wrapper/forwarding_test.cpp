// Every export, called through the built library, must reach its SDK
// operation once with every argument unchanged and hand the SDK's result
// back unchanged.  The cases are generated from the export table; each runs
// with three value sets: ordinary values, extreme ones (top bits set, a
// handle beyond 32 bits with zero low bits, -0.0, a subnormal, infinity, a
// NaN with payload) and all-zero ones (null pointers, a null handle).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "morvax.h"
#include "morvax_export_table.h"
#include "morvax_wrapper.h"
#include "recording_sdk.h"

namespace {

using recording_sdk::Arg;
using recording_sdk::encode;
using recording_sdk::Kind;

enum ValueSet { ordinary, extreme, zero };
const char *const value_set_names[] = {"ordinary", "extreme", "zero"};

// A distinct value for argument `position`, so a swapped or dropped
// argument cannot go unnoticed.
template <class T>
T sample(ValueSet set, std::size_t position) {
  if (set == zero) return T{};
  if constexpr (std::is_pointer_v<T>) {
    const std::uintptr_t ordinary_address = 0x7f0000001000u + position * 0x100u;
    const std::uintptr_t extreme_address =
        position == 0 ? 0x123456789abc0000u : 0xfffffffffffff000u - position * 0x10u;
    // Addresses only: neither the wrapper nor the recorder dereferences them.
    return reinterpret_cast<T>(set == ordinary ? ordinary_address : extreme_address);
  } else if constexpr (std::is_floating_point_v<T>) {
    const std::uint64_t extreme_bits[] = {
        0x8000000000000000u,  // -0.0
        0x0000000000000001u,  // smallest subnormal
        0x7ff0000000000000u,  // +infinity
        0x7ff4000000000abcu,  // signalling NaN with a payload
    };
    return set == ordinary ? 50000.0 + 0.25 * static_cast<double>(position)
                           : std::bit_cast<double>(extreme_bits[position % 4]);
  } else {
    const std::uint32_t extreme_values[] = {0xffffffffu, 0x80000000u, 0x7fffffffu, 0xfffffffeu};
    return set == ordinary ? static_cast<T>(0x1000u + position * 0x11u)
                           : static_cast<T>(extreme_values[position % 4]);
  }
}

template <class... A, std::size_t... I>
std::tuple<A...> sample_arguments(ValueSet set, std::index_sequence<I...>) {
  return std::tuple<A...>{sample<A>(set, I)...};
}

// The result the recorder hands back, as bits of the result type.
template <class R>
std::uint64_t sample_result(ValueSet set) {
  if (set == zero) return 0;
  if constexpr (std::is_pointer_v<R>)
    return set == ordinary ? 0x00007f1234567890u : 0x123456789abc0000u;
  else if constexpr (std::is_same_v<R, double>)
    return set == ordinary ? std::bit_cast<std::uint64_t>(-12.5) : 0x7ff8000000000123u;
  else
    return set == ordinary ? 0x00000007u : 0x80000000u;
}

template <class R>
std::uint64_t bits_of(R value) {
  if constexpr (std::is_pointer_v<R>)
    return reinterpret_cast<std::uintptr_t>(value);
  else if constexpr (std::is_same_v<R, double>)
    return std::bit_cast<std::uint64_t>(value);
  else
    return value;
}

// Calls `fn` with sampled arguments and checks the one call that reached
// the SDK against `expected_op` and `expected_args(arguments)`.
template <class R, class... A, class Expect>
void check_call(R (*fn)(A...), const std::string &expected_op, ValueSet set, Expect expected_args) {
  const auto arguments = sample_arguments<A...>(set, std::index_sequence_for<A...>{});
  const std::uint64_t result = sample_result<R>(set);
  recording_sdk::reset();
  recording_sdk::set_result_bits(result);

  const R returned = std::apply(fn, arguments);

  const auto calls = recording_sdk::calls();
  ASSERT_EQ(calls.size(), 1u) << "the export must call the SDK exactly once";
  EXPECT_EQ(calls[0].op, expected_op);
  const std::vector<Arg> expected = expected_args(arguments);
  ASSERT_EQ(calls[0].args.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(calls[0].args[i], expected[i]) << "argument " << i;
  EXPECT_EQ(bits_of(returned), result) << "the SDK's result must come back unchanged";
}

struct Case {
  std::string export_name;
  std::function<void(ValueSet)> run;
};

std::vector<Case> all_cases() {
  std::vector<Case> cases;
#define PASS_CASE(export_name, sdk_op, result, result_kind, parameters)                            \
  cases.push_back({#export_name, [](ValueSet set) {                                                \
                     check_call(&export_name, #sdk_op, set, [](const auto &arguments) {            \
                       return std::apply([](auto... a) { return std::vector<Arg>{encode(a)...}; }, \
                                         arguments);                                               \
                     });                                                                           \
                   }});
#define PARAM_CASE(export_name, control_id, sdk_op)                                               \
  cases.push_back(                                                                                \
      {#export_name, [](ValueSet set) {                                                           \
         check_call(&export_name, sdk_op, set, [](const auto &arguments) {                        \
           std::vector<Arg> expected{encode(std::get<0>(arguments)), Arg{Kind::u32, control_id}}; \
           if constexpr (std::tuple_size_v<std::decay_t<decltype(arguments)>> == 2)               \
             expected.push_back(encode(std::get<1>(arguments)));                                  \
           return expected;                                                                       \
         });                                                                                      \
       }});
#define SET_CASE(export_name, control_id) PARAM_CASE(export_name, control_id, "SetMORVAXParam")
#define GET_CASE(export_name, control_id) PARAM_CASE(export_name, control_id, "GetMORVAXParam")
  MORVAX_EXPORT_TABLE(PASS_CASE, SET_CASE, GET_CASE)
  return cases;
}

// Test names and failure messages show the export, not the case's bytes.
void PrintTo(const Case &test_case, std::ostream *out) {
  *out << test_case.export_name;
}

class Forwarding : public ::testing::TestWithParam<std::tuple<Case, ValueSet>> {};

TEST_P(Forwarding, ReachesItsSdkOperationUnchanged) {
  const auto &[test_case, set] = GetParam();
  test_case.run(set);
}

INSTANTIATE_TEST_SUITE_P(EveryExport, Forwarding,
                         ::testing::Combine(::testing::ValuesIn(all_cases()),
                                            ::testing::Values(ordinary, extreme, zero)),
                         [](const auto &info) {
                           return std::get<0>(info.param).export_name + "_" +
                                  value_set_names[std::get<1>(info.param)];
                         });

// The demos' own control values, bit for bit.
TEST(Forwarding, ControlValuesArriveUnrounded) {
  for (double value : {50000.0, 16.0, 50.0, -273.15, 0.1, -0.0}) {
    recording_sdk::reset();
    C_SetMORVAXParam_Exposure(nullptr, value);
    const auto calls = recording_sdk::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.at(2).bits, std::bit_cast<std::uint64_t>(value)) << value;
  }
}

}  // namespace

// Defines the SDK operations from the export table, each recording its
// call; see recording_sdk.h.
#include "recording_sdk.h"

#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

#include "morvax.h"
#include "morvax_export_table.h"
#include "recording_sdk_c.h"

namespace recording_sdk {
namespace {

// Guards the three variables below, as operations may be called from several threads.
std::mutex journal_mutex;
std::vector<Call> journal;
// Used for an operation that has no entry in `op_result_bits`.
std::uint64_t result_bits = 0;
std::map<std::string, std::uint64_t> op_result_bits;

// Turns the chosen bits into an operation's result type: 0x100000005 comes back as 5 from an
// operation with a 32-bit status.
template <class R>
R decode(std::uint64_t bits) {
  if constexpr (std::is_pointer_v<R>)
    return reinterpret_cast<R>(static_cast<std::uintptr_t>(bits));
  else if constexpr (std::is_same_v<R, double>)
    return std::bit_cast<double>(bits);
  else
    return static_cast<R>(bits);
}

template <class R>
struct Recorder {
  const char *op;
  template <class... A>
  R operator()(A... args) const {
    std::lock_guard lock(journal_mutex);
    // The braces keep the arguments in call order. Recording and looking up the result share one
    // lock, so a reset cannot fall between them.
    journal.push_back(Call{op, {encode(args)...}});
    const auto own = op_result_bits.find(op);
    return decode<R>(own != op_result_bits.end() ? own->second : result_bits);
  }
};

}  // namespace

void reset() {
  std::lock_guard lock(journal_mutex);
  journal.clear();
  result_bits = 0;
  op_result_bits.clear();
}

void set_result_bits(std::uint64_t bits) {
  std::lock_guard lock(journal_mutex);
  result_bits = bits;
}

void set_result_bits(const std::string &op, std::uint64_t bits) {
  std::lock_guard lock(journal_mutex);
  op_result_bits[op] = bits;
}

// Returns a copy, so that a caller can walk through it while further calls are recorded.
std::vector<Call> calls() {
  std::lock_guard lock(journal_mutex);
  return journal;
}

std::size_t call_count() {
  std::lock_guard lock(journal_mutex);
  return journal.size();
}

}  // namespace recording_sdk

// The C header repeats the kinds as macros; the build stops if the two lists drift apart.
static_assert(static_cast<std::uint32_t>(recording_sdk::Kind::u32) == RECORDING_SDK_KIND_U32 &&
              static_cast<std::uint32_t>(recording_sdk::Kind::pointer) ==
                  RECORDING_SDK_KIND_POINTER &&
              static_cast<std::uint32_t>(recording_sdk::Kind::f64) == RECORDING_SDK_KIND_F64);

extern "C" {

void recording_sdk_reset(void) {
  recording_sdk::reset();
}

void recording_sdk_set_result_bits(std::uint64_t bits) {
  recording_sdk::set_result_bits(bits);
}

std::uint32_t recording_sdk_call_count(void) {
  return static_cast<std::uint32_t>(recording_sdk::call_count());
}

std::uint32_t recording_sdk_call(std::uint32_t index, char *name, std::uint32_t size) {
  const auto calls = recording_sdk::calls();
  // The name needs room for its NUL: "ScanMORVAX" has 10 characters and fits from a `size` of 11.
  if (index >= calls.size() || name == nullptr || calls[index].op.size() >= size) return UINT32_MAX;
  std::memcpy(name, calls[index].op.c_str(), calls[index].op.size() + 1);
  return static_cast<std::uint32_t>(calls[index].args.size());
}

std::uint32_t recording_sdk_call_arg(std::uint32_t index, std::uint32_t position,
                                     std::uint32_t *kind, std::uint64_t *bits) {
  const auto calls = recording_sdk::calls();
  if (index >= calls.size() || position >= calls[index].args.size() || kind == nullptr ||
      bits == nullptr)
    return 1;
  const recording_sdk::Arg &arg = calls[index].args[position];
  *kind = static_cast<std::uint32_t>(arg.kind);
  *bits = arg.bits;
  return 0;
}

}  // extern "C"

// Defines one exported SDK function that hands its own arguments to a temporary Recorder. The `#`
// makes the operation's name the text kept in the journal.
#define RECORD_OP(sdk_op, result, parameters)                                     \
  extern "C" MORVAX_SDK_API result sdk_op MORVAX_DECLARATIONS(parameters) {       \
    return recording_sdk::Recorder<result>{#sdk_op} MORVAX_ARGUMENTS(parameters); \
  }
#define RECORD_PASS_TARGET(export_name, sdk_op, result, result_kind, parameters) \
  RECORD_OP(sdk_op, result, parameters)
// Rows that carry a control identifier give no operation or signature, so they expand to nothing
// here; MORVAX_PARAM_OPS below brings its operations with their signatures.
#define SKIP_PARAM(export_name, control_id)

MORVAX_EXPORT_TABLE(RECORD_PASS_TARGET, SKIP_PARAM, SKIP_PARAM)
MORVAX_PARAM_OPS(RECORD_OP)

// The SDK operations, derived from the export table: an enum, their names
// and their parameters with the table's directions, so scenario keys,
// journal lines and scripted faults all name operations the same way, and
// the simulator knows which arguments an operation writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvax.h"
#include "morvax_export_table.h"

namespace morvax_sim {

#define MORVAX_SIM_ENUM_PASS(export_name, sdk_op, result, result_kind, parameters) sdk_op,
#define MORVAX_SIM_ENUM_OP(sdk_op, result, parameters)                             sdk_op,
#define MORVAX_SIM_IGNORE(...)
// In the table's order: the pass-through targets, then the parameter pair.
enum class Op : std::uint8_t {
  MORVAX_EXPORT_TABLE(MORVAX_SIM_ENUM_PASS, MORVAX_SIM_IGNORE, MORVAX_SIM_IGNORE)
      MORVAX_PARAM_OPS(MORVAX_SIM_ENUM_OP)
};
#undef MORVAX_SIM_ENUM_PASS
#undef MORVAX_SIM_ENUM_OP

#define MORVAX_SIM_COUNT_PASS(export_name, sdk_op, result, result_kind, parameters) +1
#define MORVAX_SIM_COUNT_OP(sdk_op, result, parameters)                             +1
inline constexpr std::size_t op_count =
    0 MORVAX_EXPORT_TABLE(MORVAX_SIM_COUNT_PASS, MORVAX_SIM_IGNORE, MORVAX_SIM_IGNORE)
        MORVAX_PARAM_OPS(MORVAX_SIM_COUNT_OP);
#undef MORVAX_SIM_COUNT_PASS
#undef MORVAX_SIM_COUNT_OP

// What an operation's result is, as the export table says: a count (ScanMORVAX,
// GetMORVAXMemLength) fails with 0, a status with its code.
enum class ResultKind : std::uint8_t { status, count, handle, value };
#define MORVAX_SIM_KIND_PASS(export_name, sdk_op, result, result_kind, parameters) \
  ResultKind::result_kind,
inline constexpr ResultKind pass_result_kinds[] = {
    MORVAX_EXPORT_TABLE(MORVAX_SIM_KIND_PASS, MORVAX_SIM_IGNORE, MORVAX_SIM_IGNORE)};
#undef MORVAX_SIM_KIND_PASS
#undef MORVAX_SIM_IGNORE
constexpr ResultKind result_kind(Op op) {
  if (op == Op::MORVAX_PARAM_SET_OP) return ResultKind::MORVAX_PARAM_SET_RESULT_KIND;
  if (op == Op::MORVAX_PARAM_GET_OP) return ResultKind::MORVAX_PARAM_GET_RESULT_KIND;
  return pass_result_kinds[static_cast<std::size_t>(op)];
}

// What the operation does with an argument, as the export table says.
enum class Direction : std::uint8_t {
  in,        // a value it reads
  out,       // the address of a caller's variable it writes
  text_out,  // a caller's MORVAX_TEXT_BUFFER_SIZE-byte buffer it writes a text into
  text_in,   // a caller's NUL-terminated text it reads
  frame,     // the caller's frame buffer it copies a frame into
};

struct Parameter {
  std::string name;       // as in sdk/morvax.h ("handle" for the camera handle)
  std::string_view type;  // the C type, as the table writes it ("uint32_t *")
  Direction direction;
  // Whether the operation writes through the argument.
  bool output() const {
    return direction == Direction::out || direction == Direction::text_out ||
           direction == Direction::frame;
  }
};

struct OpInfo {
  Op op;
  std::string_view name;
  std::vector<Parameter> parameters;  // in call order
  // Parameter names of the outputs, in order.
  std::vector<std::string> outputs() const;
  // Bit (1 << n) of output `name` among outputs(); none when it is no output.
  std::optional<std::uint32_t> output_bit(std::string_view name) const;
};

const OpInfo &op_info(Op op);
std::optional<Op> op_by_name(std::string_view name);
inline std::size_t op_index(Op op) {
  return static_cast<std::size_t>(op);
}

}  // namespace morvax_sim

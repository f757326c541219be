// The 36 SDK operations, derived from the export table: an enum, their
// names and their parameter names (as in sdk/morvax.h), so scenario keys,
// journal lines and scripted faults all name operations the same way.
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

#define MORVAX_SIM_ENUM_PASS(export_name, sdk_op, result, params, args) sdk_op,
#define MORVAX_SIM_ENUM_OP(sdk_op, result, params, args)                sdk_op,
#define MORVAX_SIM_IGNORE(...)
enum class Op : std::uint8_t {
  MORVAX_EXPORT_TABLE(MORVAX_SIM_ENUM_PASS, MORVAX_SIM_IGNORE, MORVAX_SIM_IGNORE)
      MORVAX_PARAM_OPS(MORVAX_SIM_ENUM_OP)
};
#undef MORVAX_SIM_ENUM_PASS
#undef MORVAX_SIM_ENUM_OP

inline constexpr std::size_t op_count = 36;

struct Parameter {
  std::string name;  // as in sdk/morvax.h ("handle" for the camera handle)
  bool output;       // the address of something the call writes
};

struct OpInfo {
  Op op;
  std::string_view name;
  std::vector<Parameter> parameters;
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

/*
 * Expands the export table into one row per SDK operation and answers lookups on those rows.
 * op_info() indexes by enum value, op_by_name() searches by exact name, and both read the one
 * table that infos() builds on first use. Outputs are numbered in call order, and output_bit()
 * gives the bits from which a scenario's masks of unwritten outputs are made.
 */
#include "ops.h"

#include <array>

namespace morvax_sim {
namespace {

// The table calls the handle `h`; sdk/morvax.h and the journal `handle`.
std::string parameter_name(std::string_view type, std::string_view name) {
  return std::string(type == "MORVAX_HANDLE" ? "handle" : name);
}

// The type is kept as the table spells it, so code can compare it with a text such as
// "MORVAX_HANDLE".
#define MORVAX_SIM_PARAMETER(direction, type, name)           \
  Parameter {                                                 \
    parameter_name(#type, #name), #type, Direction::direction \
  }
#define MORVAX_SIM_INFO_OP(sdk_op, result, parameters) \
  OpInfo{Op::sdk_op,                                   \
         #sdk_op,                                      \
         {MORVAX_EACH_PARAMETER(MORVAX_SIM_PARAMETER, MORVAX_COMMA, parameters)}},
#define MORVAX_SIM_INFO_PASS(export_name, sdk_op, result, result_kind, parameters) \
  MORVAX_SIM_INFO_OP(sdk_op, result, parameters)
#define MORVAX_SIM_IGNORE(...)

// In enum order, so op_index() finds each operation's row.
const std::array<OpInfo, op_count> &infos() {
  // Never destroyed: every call is journalled, also one made while the
  // program exits.
  static const auto *const table = new std::array<OpInfo, op_count>{
      MORVAX_EXPORT_TABLE(MORVAX_SIM_INFO_PASS, MORVAX_SIM_IGNORE, MORVAX_SIM_IGNORE)
          MORVAX_PARAM_OPS(MORVAX_SIM_INFO_OP)};
  return *table;
}

#undef MORVAX_SIM_PARAMETER
#undef MORVAX_SIM_INFO_OP
#undef MORVAX_SIM_INFO_PASS
#undef MORVAX_SIM_IGNORE

}  // namespace

std::vector<std::string> OpInfo::outputs() const {
  std::vector<std::string> names;
  for (const Parameter &p : parameters)
    if (p.output()) names.push_back(p.name);
  return names;
}

// Inputs take no bit: for parameters in, out, in, out the two outputs get 1 and 2. The mask has
// room for 32 outputs.
std::optional<std::uint32_t> OpInfo::output_bit(std::string_view output) const {
  std::uint32_t bit = 1;
  for (const Parameter &p : parameters) {
    if (!p.output()) continue;
    if (p.name == output) return bit;
    bit <<= 1;
  }
  return std::nullopt;
}

const OpInfo &op_info(Op op) {
  return infos()[op_index(op)];
}

std::optional<Op> op_by_name(std::string_view name) {
  for (const OpInfo &info : infos())
    if (info.name == name) return info.op;
  return std::nullopt;
}

}  // namespace morvax_sim

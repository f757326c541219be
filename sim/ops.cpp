#include "ops.h"

#include <array>
#include <cctype>

namespace morvax_sim {
namespace {

struct RawOp {
  Op op;
  std::string_view name;
  std::string_view parameters;  // the table's parameter list, as written
};

#define MORVAX_SIM_RAW_PASS(export_name, sdk_op, result, params, args) \
  RawOp{Op::sdk_op, #sdk_op, #params},
#define MORVAX_SIM_RAW_OP(sdk_op, result, params, args) RawOp{Op::sdk_op, #sdk_op, #params},
#define MORVAX_SIM_IGNORE(...)
constexpr RawOp raw_ops[] = {MORVAX_EXPORT_TABLE(
    MORVAX_SIM_RAW_PASS, MORVAX_SIM_IGNORE, MORVAX_SIM_IGNORE) MORVAX_PARAM_OPS(MORVAX_SIM_RAW_OP)};
#undef MORVAX_SIM_RAW_PASS
#undef MORVAX_SIM_RAW_OP
#undef MORVAX_SIM_IGNORE
static_assert(std::size(raw_ops) == op_count);

std::string trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// "(MORVAX_HANDLE h, uint32_t *count)" -> handle (input), count (output).
std::vector<Parameter> parse_parameters(Op op, std::string_view list) {
  std::vector<Parameter> parameters;
  if (list.size() >= 2 && list.front() == '(' && list.back() == ')')
    list = list.substr(1, list.size() - 2);
  if (trimmed(list) == "void") return parameters;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string declaration = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::size_t name_start = declaration.size();
    while (name_start > 0 &&
           (std::isalnum(static_cast<unsigned char>(declaration[name_start - 1])) ||
            declaration[name_start - 1] == '_'))
      --name_start;
    std::string name = declaration.substr(name_start);
    const bool pointer = declaration.find('*') != std::string::npos;
    if (declaration.starts_with("MORVAX_HANDLE")) name = "handle";
    // The identifier handed to OpenMORVAX is its one input string.
    parameters.push_back({name, pointer && op != Op::OpenMORVAX});
  }
  return parameters;
}

const std::array<OpInfo, op_count> &infos() {
  static const std::array<OpInfo, op_count> table = [] {
    std::array<OpInfo, op_count> t{};
    for (const RawOp &raw : raw_ops)
      t[op_index(raw.op)] = OpInfo{raw.op, raw.name, parse_parameters(raw.op, raw.parameters)};
    return t;
  }();
  return table;
}

}  // namespace

std::vector<std::string> OpInfo::outputs() const {
  std::vector<std::string> names;
  for (const Parameter &p : parameters)
    if (p.output) names.push_back(p.name);
  return names;
}

std::optional<std::uint32_t> OpInfo::output_bit(std::string_view output) const {
  std::uint32_t bit = 1;
  for (const Parameter &p : parameters) {
    if (!p.output) continue;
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

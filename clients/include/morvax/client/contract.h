// The contract (contract/) as C++: each export's result kind, and the
// controls with their ranges and the exports that set or read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "morvax.h"
#include "morvax_controls.h"
#include "morvax_export_table.h"
#include "morvax_wrapper.h"

namespace morvax::client {

enum class ResultKind : std::uint8_t { status, count, handle, value };

struct ExportFacts {
  std::string_view name;
  ResultKind result_kind;
};

#define MORVAX_CLIENT_PASS_(export_name, sdk_op, result, result_kind, parameters) \
  ExportFacts{#export_name, ResultKind::result_kind},
#define MORVAX_CLIENT_SET_(export_name, control_id) \
  ExportFacts{#export_name, ResultKind::MORVAX_PARAM_SET_RESULT_KIND},
#define MORVAX_CLIENT_GET_(export_name, control_id) \
  ExportFacts{#export_name, ResultKind::MORVAX_PARAM_GET_RESULT_KIND},
// Every export, in export order.
inline constexpr ExportFacts export_facts[] = {
    MORVAX_EXPORT_TABLE(MORVAX_CLIENT_PASS_, MORVAX_CLIENT_SET_, MORVAX_CLIENT_GET_)};
#undef MORVAX_CLIENT_PASS_
#undef MORVAX_CLIENT_SET_
#undef MORVAX_CLIENT_GET_
static_assert(std::size(export_facts) == MORVAX_CONTRACT_EXPORTS);

constexpr bool is_status_export(std::string_view name) {
  for (const ExportFacts &e : export_facts)
    if (e.name == name) return e.result_kind == ResultKind::status;
  return false;
}

// ---- controls --------------------------------------------------------------

#define MORVAX_CLIENT_CONTROL_(key, id, ...) key = id,
enum class Control : std::uint32_t { MORVAX_CONTROL_TABLE(MORVAX_CLIENT_CONTROL_) };
#undef MORVAX_CLIENT_CONTROL_

using ControlSetter = std::uint32_t (*)(MORVAX_HANDLE, double);
using ControlGetter = double (*)(MORVAX_HANDLE);

struct ControlFacts {
  Control control;
  const char *key;   // "cooler_pwm"
  const char *name;  // "cooler PWM"
  double min, max, initial;
  const char *unit;  // "" when none
  bool whole_steps, read_only, colour_only;
  // Its exports, from the export table's parameter rows; null when none.
  const char *setter_name;
  ControlSetter setter;
  const char *getter_name;
  ControlGetter getter;
};

#define MORVAX_CLIENT_ONE_(...) +1
inline constexpr std::size_t control_count = 0 MORVAX_CONTROL_TABLE(MORVAX_CLIENT_ONE_);
#undef MORVAX_CLIENT_ONE_

// Every control of the list, in its order.
std::span<const ControlFacts> controls();
// The control's place in controls().
std::size_t control_index(Control control);
// The control's facts; every Control has them.
const ControlFacts &control_facts(Control control);
// The control whose key is `key`, or null.
const ControlFacts *find_control(std::string_view key);

enum class ValueFault { none, not_finite, below_range, above_range, read_only };

// What the camera would make of `value` for the control: whole-step
// controls round it as the camera does, and the rounded value must lie in
// the range.
struct ControlValue {
  double value;  // as the camera applies it
  ValueFault fault;
  bool ok() const { return fault == ValueFault::none; }
};
ControlValue check_control_value(Control control, double value);

}  // namespace morvax::client

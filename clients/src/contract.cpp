/*
 * Builds, at compile time, one table of facts for the camera's controls and answers lookups and
 * value checks from it. The export list supplies setters and getters, the control list the ranges
 * and units, and facts() joins the two by control number. The position in the table is also the
 * index other code uses for its own arrays by control.
 */
#include "morvax/client/contract.h"

#include <cmath>
#include <cstring>

namespace morvax::client {
namespace {

// Words for the flag columns of the control list, so its rows need no bare true and false.
constexpr bool whole = true, any = false;
constexpr bool read_only = true, read_write = false;
constexpr bool colour = true;

// `is_setter` says which pointer is set: comparing an imported function's
// address with null is no constant expression in a sanitizer build.
struct ParameterExport {
  std::uint32_t control;
  const char *name;
  bool is_setter;
  ControlSetter setter;
  ControlGetter getter;
};

// Exports that belong to no control expand to nothing and leave no row.
#define MORVAX_CLIENT_NONE_(...)
#define MORVAX_CLIENT_SET_(export_name, control_id) \
  ParameterExport{control_id, #export_name, true, &export_name, nullptr},
#define MORVAX_CLIENT_GET_(export_name, control_id) \
  ParameterExport{control_id, #export_name, false, nullptr, &export_name},
constexpr ParameterExport parameter_exports[] = {
    MORVAX_EXPORT_TABLE(MORVAX_CLIENT_NONE_, MORVAX_CLIENT_SET_, MORVAX_CLIENT_GET_)};
#undef MORVAX_CLIENT_NONE_
#undef MORVAX_CLIENT_SET_
#undef MORVAX_CLIENT_GET_

constexpr ControlFacts facts(Control control, const char *key, const char *name, double min,
                             double max, double initial, const char *unit, bool whole_steps,
                             bool read_only_, bool colour_only) {
  ControlFacts f{control,     key,        name,        min,     max,     initial, unit,
                 whole_steps, read_only_, colour_only, nullptr, nullptr, nullptr, nullptr};
  // A control can match twice, once for its setter and once for its getter. Whichever is absent
  // stays null, which callers have to test before calling.
  for (const ParameterExport &e : parameter_exports) {
    if (e.control != static_cast<std::uint32_t>(control)) continue;
    if (e.is_setter) {
      f.setter_name = e.name;
      f.setter = e.setter;
    } else {
      f.getter_name = e.name;
      f.getter = e.getter;
    }
  }
  return f;
}

#define MORVAX_CLIENT_FACTS_(key, id, name, min, max, initial, unit, steps, access, sensors) \
  facts(Control::key, #key, name, min, max, initial, unit, steps, access, sensors == colour),
// Constant-initialised: no guard, nothing run at start.
constexpr ControlFacts control_table[] = {MORVAX_CONTROL_TABLE(MORVAX_CLIENT_FACTS_)};
const ControlFacts *all_controls() {
  return control_table;
}
#undef MORVAX_CLIENT_FACTS_

}  // namespace

std::span<const ControlFacts> controls() {
  return {all_controls(), control_count};
}

const ControlFacts &control_facts(Control control) {
  return control_table[control_index(control)];
}

// A linear search, so the enumerators' own values need not be consecutive.
std::size_t control_index(Control control) {
  for (std::size_t i = 0; i < control_count; ++i)
    if (control_table[i].control == control) return i;
  return 0;  // every enumerator comes from the same list
}

const ControlFacts *find_control(std::string_view key) {
  for (const ControlFacts &f : controls())
    if (key == f.key) return &f;
  // Null means an unknown key; the match is exact, including case.
  return nullptr;
}

ControlValue check_control_value(Control control, double value) {
  const ControlFacts &f = control_facts(control);
  if (f.read_only) return {value, ValueFault::read_only};
  if (!std::isfinite(value)) return {value, ValueFault::not_finite};
  // Rounded before the range is checked: with whole steps and a maximum of 100, 100.4 passes as
  // 100 while 100.5 becomes 101 and is refused.
  const double applied = f.whole_steps ? std::round(value) : value;
  if (applied < f.min) return {applied, ValueFault::below_range};
  if (applied > f.max) return {applied, ValueFault::above_range};
  return {applied, ValueFault::none};
}

}  // namespace morvax::client

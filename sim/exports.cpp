// The SDK operations, exported with C linkage: each hands its arguments
// to the one simulator instance. Generated from the export table, so the
// set cannot drift from what the wrapper imports; the declarations in
// morvax.h check every signature.
#include "morvax.h"
#include "morvax_export_table.h"
#include "simulator.h"

#define MORVAX_SIM_EXPORT(export_name, sdk_op, result, result_kind, parameters) \
  extern "C" MORVAX_SDK_API result sdk_op MORVAX_DECLARATIONS(parameters) {     \
    return morvax_sim::Simulator::global().sdk_op MORVAX_ARGUMENTS(parameters); \
  }
#define MORVAX_SIM_EXPORT_OP(sdk_op, result, parameters) \
  MORVAX_SIM_EXPORT(_, sdk_op, result, status, parameters)
#define MORVAX_SIM_IGNORE(...)

MORVAX_EXPORT_TABLE(MORVAX_SIM_EXPORT, MORVAX_SIM_IGNORE, MORVAX_SIM_IGNORE)
MORVAX_PARAM_OPS(MORVAX_SIM_EXPORT_OP)

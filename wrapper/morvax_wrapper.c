/*
 * morvax_wrapper.c -- the exports, generated from the export table.
 *
 * Each pass-through calls its SDK operation once with its arguments as
 * received and returns the result as received; each parameter export adds
 * only its control identifier.  Built optimised, -fno-plt, so every
 * pass-through is one indirect jump through the SDK's import slot.
 *
 * The library links with no C runtime: it holds no data, runs nothing at
 * load or unload, and its only imports are the SDK's operations.
 */
#include "morvax_wrapper.h"

#include "morvax.h"
#include "morvax_export_table.h"

#define DEFINE_PASS(export_name, sdk_op, result, result_kind, parameters) \
  MORVAX_WRAPPER_API result export_name MORVAX_DECLARATIONS(parameters) { \
    return sdk_op MORVAX_ARGUMENTS(parameters);                           \
  }

#define DEFINE_PARAM_SET(export_name, control_id)                             \
  MORVAX_WRAPPER_API MORVAX_PARAM_SET_RESULT export_name MORVAX_DECLARATIONS( \
      MORVAX_PARAM_SET_PARAMETERS) {                                          \
    return MORVAX_PARAM_SET_OP(h, control_id, value);                         \
  }

#define DEFINE_PARAM_GET(export_name, control_id)                             \
  MORVAX_WRAPPER_API MORVAX_PARAM_GET_RESULT export_name MORVAX_DECLARATIONS( \
      MORVAX_PARAM_GET_PARAMETERS) {                                          \
    return MORVAX_PARAM_GET_OP(h, control_id);                                \
  }

MORVAX_EXPORT_TABLE(DEFINE_PASS, DEFINE_PARAM_SET, DEFINE_PARAM_GET)

#if defined(_WIN32)
/* Entry point of a DLL linked without the C runtime: nothing to set up or
 * tear down, so every notification succeeds. */
int __stdcall morvax_wrapper_entry(void *instance, unsigned long reason, void *reserved);
int __stdcall morvax_wrapper_entry(void *instance, unsigned long reason, void *reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return 1;
}
#endif

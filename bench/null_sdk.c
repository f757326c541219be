/*
 * null_sdk.c -- an SDK library whose 36 operations do nothing: each returns
 * 0 (a null handle, 0.0) at once.  Built as `libmorvax.so` in a folder of
 * its own for the forwarding benchmarks, so that a measured call is the
 * call itself and nothing else.
 */
#include "morvax.h"
#include "morvax_export_table.h"

#define DEFINE_NULL_OP(sdk_op, result, parameters)               \
  MORVAX_SDK_API result sdk_op MORVAX_DECLARATIONS(parameters) { \
    return (result)0;                                            \
  }
#define DEFINE_NULL_PASS(export_name, sdk_op, result, result_kind, parameters) \
  DEFINE_NULL_OP(sdk_op, result, parameters)
#define IGNORE_PARAM(export_name, control_id)

#if defined(__GNUC__)
#  pragma GCC diagnostic ignored "-Wunused-parameter"
#endif

MORVAX_EXPORT_TABLE(DEFINE_NULL_PASS, IGNORE_PARAM, IGNORE_PARAM)
MORVAX_PARAM_OPS(DEFINE_NULL_OP)

/* Lets a benchmark make sure that this library, not another SDK, is the one
 * loaded. */
MORVAX_SDK_API int morvax_null_sdk(void);
MORVAX_SDK_API int morvax_null_sdk(void) {
  return 1;
}

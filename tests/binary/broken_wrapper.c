/* The wrapper's own source, built with one fault chosen on the command
 * line, so that the binary check can be shown to report it. */
#include "morvax.h"

#if defined(FAULT_WRONG_OPERATION)
/* C_InitMORVAX reaches CloseMORVAX (same signature). */
#  define InitMORVAX CloseMORVAX
#elif defined(FAULT_WRONG_CONTROL_ID)
#  undef MORVAX_CONTROL_GAIN
#  define MORVAX_CONTROL_GAIN 9
#endif

#include "morvax_wrapper.c"

#if defined(FAULT_EXTRA_EXPORT)
/* A function beyond the table, exported. */
MORVAX_WRAPPER_API int C_MORVAXHelper(void);
MORVAX_WRAPPER_API int C_MORVAXHelper(void) {
  return 1;
}
#elif defined(FAULT_DATA_EXPORT)
/* An exported object rather than a function. */
MORVAX_WRAPPER_API extern const int C_MORVAXVersion;
MORVAX_WRAPPER_API const int C_MORVAXVersion = 1;
#elif defined(FAULT_HELPER_CODE)
/* Code that no export is: kept though nothing calls it. */
__attribute__((used)) static int unexported_helper(int x) {
  return x * 3 + 1;
}
#elif defined(FAULT_CONSTRUCTOR)
/* Code run at load. */
__attribute__((constructor)) static void run_at_load(void) {
  ScanMORVAX();
}
#endif

/* The wrapper's own source, built with one fault chosen on the command
 * line, so that the PE checks can be shown to report it. */
#include "morvax.h"

#if defined(FAULT_WRONG_OPERATION)
/* C_InitMORVAX reaches CloseMORVAX (same signature). */
#  define InitMORVAX CloseMORVAX
#elif defined(FAULT_WRONG_CONTROL_ID)
#  undef MORVAX_CONTROL_GAIN
#  define MORVAX_CONTROL_GAIN 9
#endif

#include "morvax_wrapper.c"

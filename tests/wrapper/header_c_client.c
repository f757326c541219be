/* A C client of the public header, built with strict flags for several C
 * and C++ standards: the header must stand alone and stay plain C. */
#include "morvax_wrapper.h"

#include <stddef.h>

/* Takes the address of a few exports so their declarations are used. */
const void *morvax_header_probe(void) {
  uint32_t (*init)(void) = C_InitMORVAXResource;
  MORVAX_HANDLE (*open)(char *) = C_OpenMORVAX;
  double (*temperature)(MORVAX_HANDLE) = C_GetMORVAXParam_CurTempture;
  (void)open;
  (void)temperature;
  return (const void *)(size_t)(init != NULL);
}

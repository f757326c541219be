/* An application built against an installed tree the way an MSVC user
 * would: with an import library made from the installed .def alone. */
#include <stdio.h>

#include "morvax_wrapper.h"

int main(void) {
  printf("C_InitMORVAXResource %u\n", (unsigned)C_InitMORVAXResource());
  printf("C_ScanMORVAX %u\n", (unsigned)C_ScanMORVAX());
  printf("C_ReleaseMORVAXResource %u\n", (unsigned)C_ReleaseMORVAXResource());
  return 0;
}

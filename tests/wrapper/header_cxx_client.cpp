// The C client, compiled as C++: the header must serve C++ clients as well.
#include "header_c_client.c"

// Compiled by every build so that the record layout asserts in
// boot_params.h are checked by the 16-bit, 64-bit freestanding and host
// compilers alike.
#include "records/boot_params.h"

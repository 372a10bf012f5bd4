// The 64-bit build of the formatter has no console of its own (the setup's
// is real-mode code): a weak puts that prints nothing lets it link on its
// own; a program that links it brings its own puts.
#include "image/setup/format.h"

__attribute__((weak)) void puts(const char*) {}

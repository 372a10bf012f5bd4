// The compiler may emit calls to memcpy for block copies; the real-mode
// build of the string routines has none, so each 16-bit guest program
// brings this one.
#include "records/types.h"

extern "C" void* memcpy(void* dest, const void* src, size_t count)
{
    auto* d = static_cast<u8*>(dest);
    auto* s = static_cast<const u8*>(src);
    for (size_t i = 0; i < count; i++)
        d[i] = s[i];
    return dest;
}

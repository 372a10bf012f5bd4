// The firmware hands the kernel command line over as UTF-16 load options;
// the rest of the boot reads 8-bit text.  These two passes turn one into the
// other without a trial conversion: the first measures an upper bound, the
// second writes.  Malformed UTF-16 never fails: an unpaired surrogate
// becomes U+FFFD.
#pragma once

#include "records/types.h"

// What the measuring pass found in `units` UTF-16 units at `text` (read
// byte-wise, so `text` may sit at any address).
struct utf16_measure_result {
    u64 taken;  // units before the first NUL or line feed, at most `units`
    u64 size;   // bytes to allocate: 1, 2 or 3 per unit taken, plus the NUL
};

utf16_measure_result utf16_measure(const u8* text, u64 units);

// Converts the `taken` units at `text` into `out`, which holds at least the
// measured size, and ends it with a NUL.  Returns the bytes written before
// the NUL; that is never more than the measured size less one.
u64 utf16_to_utf8(const u8* text, u64 taken, u8* out);

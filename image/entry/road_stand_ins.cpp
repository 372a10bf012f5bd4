// What the decompressor's calls do on a machine that needs nothing from
// them, until that code is linked in: weak definitions, replaced by the
// real ones wherever those are part of the link.  The kernel goes where the
// entries put it (as with "nokaslr").
#include "records/types.h"

__attribute__((weak)) void kaslr_choose_location(u64, u64*, u64, u64*) {}

// A command line the processor cannot address.  No scanner may read it: the
// read faults, and before the console is up nothing could say why.  The
// stages before the console treat it as missing; the extraction driver stops
// the boot over it before the early console would read its options, so the
// message reaches the text screen only (the serial console is named by the
// line itself).
#pragma once

#include "decompressor/cmdline_window.h"
#include "records/boot_params.h"

// Whether every byte the scanners may read of a line at `address` (its
// 64 KiB window) lies below `limit`.  A missing line (0) is within reach.
inline bool cmdline_within(u64 address, u64 limit)
{
    if (address == 0)
        return true;
    u64 base = address & ~(u64)0xf;
    return base < limit && limit - base >= CMDLINE_WINDOW_END;
}

// Stops with "command line at 0x... lies beyond the processor's physical
// address width" when the line of `bp` is out of the processor's reach.
void command_line_refuse_unreachable(const boot_params* bp);

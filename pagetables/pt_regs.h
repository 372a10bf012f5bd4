// The register frame that the exception entry stubs build on the
// interrupted stack: fifteen registers pushed by the stub, then the error
// code and the processor's own exception frame.
#pragma once

#include <stddef.h>

#include "records/types.h"

struct pt_regs {
    u64 r15, r14, r13, r12, bp, bx;
    u64 r11, r10, r9, r8, ax, cx, dx, si, di;
    u64 orig_ax;  // error code (page fault) or exit code (#VC)
    u64 ip, cs, flags, sp, ss;
};

static_assert(sizeof(pt_regs) == 21 * 8);
static_assert(offsetof(pt_regs, r15) == 0x00);
static_assert(offsetof(pt_regs, bx) == 0x28);
static_assert(offsetof(pt_regs, ax) == 0x50);
static_assert(offsetof(pt_regs, di) == 0x70);
static_assert(offsetof(pt_regs, orig_ax) == 0x78);
static_assert(offsetof(pt_regs, ip) == 0x80);
static_assert(offsetof(pt_regs, ss) == 0xa0);

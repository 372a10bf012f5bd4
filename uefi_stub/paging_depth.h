// The paging depth under firmware: a trampoline prepared while the boot
// services are there, and the switch through it as the last step before
// the kernel.
#pragma once

#include "records/types.h"

// The two trampoline pages below 4 GiB (0 when none was prepared): page 0
// the code copy, page 1 the new top-level table when one is built.
extern u64 stub_paging_trampoline;

constexpr u64 STUB_TRAMPOLINE_PAGES = 2;
constexpr u64 STUB_TRAMPOLINE_TABLE = 0x1000;
// The code proper of paging_switch_code; the rest of page 0 is NOPs.
constexpr u64 PAGING_SWITCH_CODE_PROPER = 0x66;
// The switch code's far jumps need flat 32-bit code at 0x08 and flat 64-bit
// code at 0x10.
constexpr u16 STUB_PAGING_GDT_LIMIT = 0x17;
extern const u64 stub_paging_gdt[3];

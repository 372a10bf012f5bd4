// What the BIOS says about memory: the E820 map, the E801 sizes and the
// old extended-memory size, all stored in the setup's boot_params.
#pragma once

#include "records/boot_params.h"

// The one buffer every E820 call fills; never cleared between calls, so a
// BIOS that writes only part of an entry leaves the rest of the previous one.
extern boot_e820_entry e820_entry_buffer;

constexpr u32 E820_SIGNATURE = 0x534d4150;  // "SMAP"

// 0 when at least one of the three methods answered, else -1.
int query_bios_memory(boot_params* bp);

// Whether the BIOS's memory map shows RAM under the 32-bit entry's working
// area, [output, output + init_size): the entry copies the protected-mode
// part to its end and builds its first page tables there.  output is
// code32_start rounded up to kernel_alignment (in 32 bits, as the entry
// computes it) and at least KERNEL_PHYS_START.  The E820 RAM entries may
// come in any order, overlapping or adjacent; an entry whose end wraps past
// 2^64 describes no memory.  Without an E820 map the E801 size above 1 MiB
// must reach the area's end; a BIOS that answered neither leaves nothing to
// check (true).
bool memory_holds_working_area(const boot_params* bp);

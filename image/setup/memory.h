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

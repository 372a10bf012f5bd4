// Claiming memory from the firmware at addresses the stub chooses from the
// memory map: the highest fit below a limit, the lowest fit above one, or a
// random aligned slot between two.  Each works on its own copy of the map
// and gives it back before returning.  Alignments are powers of two; below
// 4096 they count as 4096, and sizes are rounded up to whole pages.
#pragma once

#include "records/types.h"
#include "records/efi.h"

efi_status_t efi_alloc_highest_below(u64 system_table, u64 size, u64 align, u64* addr, u64 max);
efi_status_t efi_alloc_lowest_above(u64 system_table, u64 size, u64 align, u64* addr, u64 min);
// Only the low 32 bits of `seed` count: seed 0 takes the lowest slot, all
// ones the highest.
efi_status_t efi_alloc_random_slot(u64 system_table, u64 size, u64 align, u64* addr, u64 seed,
                                   u32 memory_type, u64 min, u64 max);

efi_status_t efi_free_pages(u64 size, u64 addr);
// A size of 0 gives nothing back.
void efi_free_allocation(u64 system_table, u64 size, u64 addr);

// Lowest start of any write-back descriptor; all ones when there is none or
// the map cannot be fetched.
u64 efi_lowest_wb_address(u64 system_table);

// The paging-depth choice of the boot-protocol path, and the switch between
// 4-level and 5-level paging through a trampoline in conventional memory.
#pragma once

#include "pagetables/ident_maps.h"
#include "records/boot_params.h"
#include "records/types.h"

// The borrowed low memory: page 0 the new top-level table, page 1 the copy
// of paging_switch_code.
constexpr u64 TRAMPOLINE_SIZE = 0x2000;
constexpr u64 TRAMPOLINE_CODE_OFFSET = 0x1000;
constexpr u64 PAGING_SWITCH_CODE_SIZE = 0xa0;

// Accepted end of conventional memory.
constexpr u64 BIOS_START_MIN = 0x20000;
constexpr u64 BIOS_START_MAX = 0x9f000;

// BIOS data area words.
constexpr u64 BDA_EBDA_SEGMENT = 0x40e;
constexpr u64 BDA_BASE_MEMORY_KIB = 0x413;

constexpr u64 CR4_LA57 = 1u << 12;
constexpr u32 CPUID_7_ECX_LA57 = 1u << 16;
// present, writable, user, accessed, dirty
constexpr u64 TOP_TABLE_ENTRY_FLAGS = 0x67;
// CR3's page-level write-through and cache-disable bits: how the top-level
// table itself is cached.
constexpr u64 CR3_CACHE_BITS = 0x18;

// Entry 0 of a new 5-level top-level table: the 4-level table in force
// becomes the level-4 table under the first 256 TiB, cached as CR3 says.
// The rest of CR3's low bits are ignored by the processor there but would
// be flags of the entry, where bit 7 is reserved: they are not copied.
inline u64 top_table_entry_over_cr3(u64 cr3)
{
    return (cr3 & (CR3_ADDR_MASK | CR3_CACHE_BITS)) | TOP_TABLE_ENTRY_FLAGS;
}

extern u64 trampoline_base;

extern "C" __attribute__((visibility("hidden"))) const u8 paging_switch_code[];
extern "C" __attribute__((visibility("hidden"))) const u16 paging_switch_jump_offset;

// Where the 8 KiB trampoline goes: below the end of conventional memory that
// the BIOS data area gives (base memory size in KiB, EBDA segment), inside
// the last E820 RAM entry below it that can hold it.
u64 trampoline_place(u16 base_memory_kib, u16 ebda_segment, const boot_e820_entry* table, unsigned count);

// Chooses the paging depth from "no5lvl" and CPUID and, when the depth in
// force differs, switches it; the new top-level table ends in `spare_page`.
extern "C" void paging_mode_configure(boot_params* bp, u64 spare_page);

// The walks over the firmware memory map that feed the slot table: the EFI
// map when the loader says the machine runs UEFI firmware, else the E820
// table of boot_params.
#pragma once

#include "records/boot_params.h"

// EFI memory descriptor: the fields the walk reads.
constexpr u32 EFI_CONVENTIONAL_MEMORY = 7;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr u64 EFI_MEMORY_SP = 0x40000;
constexpr u64 EFI_PAGE_SIZE = 4096;

struct BOOT_PACKED efi_memory_desc_t {
    u32 type;
    u32 pad;
    u64 phys_addr;
    u64 virt_addr;
    u64 num_pages;
    u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);
static_assert(offsetof(efi_memory_desc_t, phys_addr) == 8);
static_assert(offsetof(efi_memory_desc_t, num_pages) == 24);
static_assert(offsetof(efi_memory_desc_t, attribute) == 32);

// Conventional memory of the EFI map (only mirrored memory when the map has
// any, never specific-purpose memory).
void efi_region_walk(const boot_params* bp, u64 minimum, u64 image_size);
// RAM entries of the E820 table.
void e820_region_walk(const boot_params* bp, u64 minimum, u64 image_size);
// The EFI walk for an "EL32" or "EL64" loader signature (the EFI map is then
// the only source, even when it yields nothing), else the E820 walk.
void memory_map_walk(const boot_params* bp, u64 minimum, u64 image_size);

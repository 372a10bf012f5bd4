// The walks over the firmware memory map that feed the slot table: the EFI
// map when the loader says the machine runs UEFI firmware, else the E820
// table of boot_params.
#pragma once

#include "records/boot_params.h"
#include "records/efi.h"

// Firmware marks mirrored (more reliable) memory with this attribute.
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;

// Conventional memory of the EFI map (only mirrored memory when the map has
// any; specific-purpose memory only when not told to skip it).
void efi_region_walk(const boot_params* bp, u64 minimum, u64 image_size, bool skip_special_purpose);
// RAM entries of the E820 table.
void e820_region_walk(const boot_params* bp, u64 minimum, u64 image_size);
// The EFI walk for an "EL32" or "EL64" loader signature (the EFI map is then
// the only source, even when it yields nothing), else the E820 walk.
void memory_map_walk(const boot_params* bp, u64 minimum, u64 image_size);

// The walks over the firmware memory map that feed the slot table: the EFI
// map when the loader says the machine runs UEFI firmware, else the E820
// table of boot_params.
#pragma once

#include "records/boot_params.h"
#include "uefi_stub/efi.h"

// Firmware marks mirrored (more reliable) memory with this attribute.
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;

// Conventional memory of the EFI map (only mirrored memory when the map has
// any, never specific-purpose memory).
void efi_region_walk(const boot_params* bp, u64 minimum, u64 image_size);
// RAM entries of the E820 table.
void e820_region_walk(const boot_params* bp, u64 minimum, u64 image_size);
// The EFI walk for an "EL32" or "EL64" loader signature (the EFI map is then
// the only source, even when it yields nothing), else the E820 walk.
void memory_map_walk(const boot_params* bp, u64 minimum, u64 image_size);

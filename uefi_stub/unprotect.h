// Lifting the firmware's non-executable (and read-only) protection from
// memory the stub is about to run code in: through the Memory Attribute
// protocol when the firmware has one, else through the PI DXE services'
// memory-space descriptors, else not at all.
#pragma once

#include "records/types.h"
#include "records/efi.h"
#include "uefi_stub/firmware.h"

constexpr u64 EFI_MEMORY_XP = 0x4000;
constexpr u64 EFI_MEMORY_RO = 0x20000;

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR, with room for its two trailing handles.
struct BOOT_PACKED efi_gcd_memory_space_desc {
    u64 base_address;
    u64 length;
    u64 capabilities;
    u64 attributes;
    u32 gcd_memory_type;
    u32 pad;
    u64 image_handle;
    u64 device_handle;
};
static_assert(sizeof(efi_gcd_memory_space_desc) == 0x38);
static_assert(__builtin_offsetof(efi_gcd_memory_space_desc, attributes) == 0x18);
static_assert(__builtin_offsetof(efi_gcd_memory_space_desc, gcd_memory_type) == 0x20);

constexpr u32 EfiGcdMemoryTypeSystemMemory = 2;

// DXE services take no instance argument; the table opens with the
// 24-byte header whose signature is "DXE_SERV".
namespace efi_dxe {
constexpr u64 SIGNATURE = 0x565245535f455844;  // "DXE_SERV"
constexpr firmware_slot GetMemorySpaceDescriptor{0x38, 0x28};
constexpr firmware_slot SetMemorySpaceAttributes{0x40, 0x2c};
}  // namespace efi_dxe

namespace efi_memattr {  // EFI_MEMORY_ATTRIBUTE_PROTOCOL
constexpr firmware_slot ClearMemoryAttributes{0x10, 0x08};
}

// Makes [start, start + size), page-rounded, executable.  Only the Memory
// Attribute path reports failure (with a message); the DXE path goes on as
// after success whatever the firmware answers.
efi_status_t efi_unprotect_range(u64 start, u64 size);

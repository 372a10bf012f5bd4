// The firmware's own types and values that the stub and the placement code
// rely on: status codes, memory types, the memory-map descriptor, GUIDs and
// configuration-table entries.  Only what the image uses is here.
#pragma once

#include "records/types.h"

typedef u64 efi_status_t;

// Error statuses have the top bit set; 32-bit firmware's bit 31 is widened
// to it by the call bridge.
constexpr u64 EFI_ERROR_BIT = 1ull << 63;
constexpr efi_status_t EFI_SUCCESS = 0;
constexpr efi_status_t EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr efi_status_t EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr efi_status_t EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr efi_status_t EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr efi_status_t EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr efi_status_t EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr efi_status_t EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr efi_status_t EFI_ABORTED = EFI_ERROR_BIT | 21;

constexpr bool efi_error(efi_status_t s) { return (s & EFI_ERROR_BIT) != 0; }

enum efi_memory_type : u32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
};

enum efi_allocate_type : u32 {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// Memory attributes.
constexpr u64 EFI_MEMORY_WB = 0x8;
constexpr u64 EFI_MEMORY_SP = 0x40000;

constexpr u64 EFI_PAGE_SIZE = 4096;

// One memory-map descriptor.  Firmware may hand out larger descriptors
// (OVMF's are 48 bytes): maps are always stepped by the reported size.
struct BOOT_PACKED efi_memory_desc_t {
    u32 type;
    u32 pad;
    u64 phys_addr;
    u64 virt_addr;
    u64 num_pages;
    u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);
static_assert(offsetof(efi_memory_desc_t, phys_addr) == 0x08);
static_assert(offsetof(efi_memory_desc_t, virt_addr) == 0x10);
static_assert(offsetof(efi_memory_desc_t, num_pages) == 0x18);
static_assert(offsetof(efi_memory_desc_t, attribute) == 0x20);

struct efi_guid_t {
    u8 b[16];
};
static_assert(sizeof(efi_guid_t) == 16);

// The textual form aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee: the first three
// groups are stored little-endian, the rest byte by byte.
constexpr efi_guid_t efi_guid(u32 a, u16 b, u16 c, u8 d0, u8 d1, u8 d2, u8 d3, u8 d4, u8 d5, u8 d6, u8 d7)
{
    return efi_guid_t{{(u8)a, (u8)(a >> 8), (u8)(a >> 16), (u8)(a >> 24), (u8)b, (u8)(b >> 8), (u8)c,
                       (u8)(c >> 8), d0, d1, d2, d3, d4, d5, d6, d7}};
}

// Configuration-table entries in the two firmware widths.
struct BOOT_PACKED efi_config_table_64_t {
    efi_guid_t guid;
    u64 table;
};
struct BOOT_PACKED efi_config_table_32_t {
    efi_guid_t guid;
    u32 table;
};
static_assert(sizeof(efi_config_table_64_t) == 24);
static_assert(sizeof(efi_config_table_32_t) == 20);

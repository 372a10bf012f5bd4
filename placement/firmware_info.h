// What the firmware left in boot_params, read without any firmware service:
// the firmware kind, the system table, the configuration-table array and a
// table looked up by GUID, for 64-bit and 32-bit firmware alike.
#pragma once

#include "records/boot_params.h"
#include "records/efi.h"

enum : int {
    EFI_KIND_64 = 0,
    EFI_KIND_32 = 1,
    EFI_KIND_NONE = 2,
};

// Offsets in EFI_SYSTEM_TABLE and the size of one EFI_CONFIGURATION_TABLE
// entry, for each firmware word size.
constexpr u64 EFI64_SYSTAB_NR_TABLES = 0x68;
constexpr u64 EFI64_SYSTAB_TABLES = 0x70;
constexpr u64 EFI64_CONFIG_ENTRY_SIZE = sizeof(efi_config_table_64_t);
constexpr u64 EFI32_SYSTAB_NR_TABLES = 0x40;
constexpr u64 EFI32_SYSTAB_TABLES = 0x44;
constexpr u64 EFI32_CONFIG_ENTRY_SIZE = sizeof(efi_config_table_32_t);

constexpr int EFI_READ_EINVAL = -22;

int efi_kind_from_boot_params(const boot_params* bp);
// efi_systab | efi_systab_hi << 32; 0 = none.
u64 efi_systab_from_boot_params(const boot_params* bp);
// 0 with the array address and entry count, or EFI_READ_EINVAL when an
// out-pointer is null, there is no system table or no firmware kind.
int efi_config_tables_from_boot_params(const boot_params* bp, u64* tables, u32* count);
// VendorTable of the first entry with this GUID, or 0.
u64 efi_lookup_vendor_table(const boot_params* bp, u64 tables, u32 count, efi_guid_t guid);

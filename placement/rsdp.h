// Where the ACPI root system description pointer (RSDP) lies.
#pragma once

#include "placement/firmware_info.h"
#include "records/boot_params.h"

// EFI configuration-table GUIDs of the RSDP.
constexpr efi_guid_t EFI_ACPI_20_TABLE_GUID =
    efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
constexpr efi_guid_t ACPI_TABLE_GUID =
    efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// BIOS areas searched when neither the loader nor firmware names the RSDP.
constexpr u64 BIOS_EBDA_SEGMENT_WORD = 0x40e;
constexpr u32 BIOS_EBDA_SCAN_LENGTH = 1024;
constexpr u64 BIOS_ROM_AREA = 0xe0000;
constexpr u32 BIOS_ROM_AREA_LENGTH = 0x20000;

// The longest acpi_rsdp= value: "0x" and 16 hexadecimal digits.
constexpr int ACPI_RSDP_OPTION_MAX = 18;

#define RSDP_NO_SYSTAB_MESSAGE "EFI support advertised, but unable to locate system table."
#define RSDP_NO_CONFIG_TABLE_MESSAGE "EFI config table not found."

// The first valid RSDP at start, start + 16, ... below start + length, or 0.
u64 rsdp_scan(u64 start, u32 length);

// The RSDP as the loader, the firmware tables or the BIOS areas give it, in
// that order, or 0.  Stops the machine when boot_params claims UEFI firmware
// but names no system table or configuration-table array.
u64 rsdp_from_boot_params(const boot_params* bp);

// The RSDP for the kernel and for the SRAT walk: an "acpi_rsdp=" value on the
// command line first, then rsdp_from_boot_params; 0 when none was found.
u64 rsdp_locate();

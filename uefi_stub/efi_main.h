// The main sequence of the stub: both 64-bit firmware entries end in
// efi_main, which places and unpacks the kernel, gathers what the kernel
// needs from the firmware, leaves the boot services and jumps in.
#pragma once

#include "records/boot_params.h"
#include "uefi_stub/firmware.h"

// Set by efi_main before anything reads them; 0 when the firmware has none.
extern u64 stub_dxe_services;      // EFI_DXE_SERVICES_TABLE
extern u64 stub_memattr_protocol;  // EFI_MEMORY_ATTRIBUTE_PROTOCOL

extern "C" {
// Entered by a jump from the PE entry or the 64-bit handover entry, on the
// firmware's stack, after the entry has cleared the bss and pointed the
// record's call slot at its bridge.  Ends in the kernel or in Exit.
[[noreturn]] void efi_main(firmware_config* config, boot_params* bp);
}

// Jumps to the kernel at `entry` with RSI = bp.  The host build records
// the hand-over and stops instead.
extern "C" [[noreturn]] void efi_enter_kernel(u64 entry, boot_params* bp);

// The kernel's virtual address from the high half of the placement seed:
// 16 MiB plus a 2 MiB-aligned share of the room left below 1 GiB.
u64 efi_kernel_virt_address(u64 seed, u64 mem_size);

// Old firmware from one vendor whose memory map cannot be trusted with a
// random physical slot: UEFI 2.0 or older from "American Megatrends".
bool efi_firmware_needs_lowest_slot(u64 system_table);

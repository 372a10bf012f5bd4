// What efi_main asks of the firmware between unpacking the kernel and
// leaving the boot services, and the paging-depth steps around that.
#pragma once

#include "records/boot_params.h"
#include "records/efi.h"

// Prepares the paging-depth trampoline while the boot services are there.
efi_status_t efi_setup_5level_paging();
// Switches to the paging depth the kernel is to run in: the last step
// before the jump.
void efi_switch_paging_depth();

// An efi_secureboot_mode value for boot_params.secure_boot, from the
// firmware's variables; never fails (unknown, with an error line).
int efi_read_secure_boot_state(u64 system_table);
// Installs a fresh 64-byte seed table for the kernel, raw entropy first.
// Every failure returns the firmware's status with nothing left allocated.
efi_status_t efi_install_rng_seed(u64 system_table);
// Copies the firmware's TPM event log into a table for the kernel; without
// a TPM, nothing.
void efi_save_tpm_event_log(u64 system_table);
efi_status_t efi_probe_graphics(screen_info* si);
void efi_save_pci_roms(boot_params* bp);
void efi_save_apple_properties(boot_params* bp);

// Minimal forms of the hand-over steps, as they behave on a machine
// without the feature in question: weak, so that each step's real code
// replaces its stand-in by defining the same function.
#include "decompressor/string.h"
#include "uefi_stub/handover.h"

// No 5-level paging: no trampoline to prepare, nothing to switch.
__attribute__((weak)) efi_status_t efi_setup_5level_paging() { return EFI_SUCCESS; }
__attribute__((weak)) void efi_switch_paging_depth() {}

// No graphics protocol: the kernel finds no display description, whatever
// a loader left there.
__attribute__((weak)) efi_status_t efi_probe_graphics(screen_info* si)
{
    memset(si, 0, sizeof(*si));
    return EFI_NOT_FOUND;
}
// No PCI I/O instance, and not Apple firmware: no setup_data records.
__attribute__((weak)) void efi_save_pci_roms(boot_params*) {}
__attribute__((weak)) void efi_save_apple_properties(boot_params*) {}

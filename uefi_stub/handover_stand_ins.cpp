// Minimal forms of the hand-over steps, as they behave on a machine
// without the feature in question: weak, so that each step's real code
// replaces its stand-in by defining the same function.
#include "confidential/sev/sev.h"
#include "decompressor/string.h"
#include "hw/hw.h"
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

// The firmware path's SEV-SNP check, until the guest support brings its
// own: the status MSR (0 unless the processor offers SEV), and the status
// bits of SNP features this image cannot serve.
namespace {
constexpr u64 SNP_SUPPORTED_STATUS_BITS = ~0xfffffffffffdbc78ull;
}

__attribute__((weak)) u64 sev_status_read()
{
    if (!sev_probe(nullptr))
        return 0;
    return hw_rdmsr(MSR_AMD64_SEV_STATUS);
}

__attribute__((weak)) u64 snp_unsupported_status_bits(u64 status)
{
    if (!(status & SEV_STATUS_SNP))
        return 0;
    return status & ~SNP_SUPPORTED_STATUS_BITS;
}

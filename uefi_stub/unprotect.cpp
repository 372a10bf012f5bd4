#include "uefi_stub/unprotect.h"

#include "uefi_stub/console.h"
#include "uefi_stub/efi_main.h"

namespace {

constexpr u64 PAGE_MASK = EFI_PAGE_SIZE - 1;

efi_status_t clear_xp(u64 from, u64 to)
{
    u64 memattr = stub_memattr_protocol;
    efi_status_t status =
        efi_call_slot(memattr, efi_memattr::ClearMemoryAttributes, memattr, from, to - from, EFI_MEMORY_XP);
    if (efi_error(status)) {
        efi_print_ascii(stub_system_table, "Failed to clear EFI_MEMORY_XP attribute\n");
        return status;
    }
    return EFI_SUCCESS;
}

// One past the descriptor's last byte; false for a descriptor that cannot
// carry the walk forward from `at`: empty, wrapping past the top of the
// address space, or ending at or below the address it was asked about.
// Taking such a descriptor at its word would walk the same place for ever
// or hand the firmware a range that runs backwards.
bool descriptor_end(const efi_gcd_memory_space_desc& d, u64 at, u64* end)
{
    if (d.length == 0 || d.base_address > ~0ull - d.length)
        return false;
    *end = d.base_address + d.length;
    return *end > at;
}

void unprotect_through_dxe(u64 start, u64 size, u64 rounded_start, u64 rounded_end)
{
    u64 dxe = stub_dxe_services;
    u64 at = start;
    for (;;) {
        efi_gcd_memory_space_desc d{};
        if (efi_error(efi_call_slot(dxe, efi_dxe::GetMemorySpaceDescriptor, at, efi_addr(&d))))
            return;
        u64 next;
        if (!descriptor_end(d, at, &next))
            return;

        if (d.gcd_memory_type == EfiGcdMemoryTypeSystemMemory &&
            (d.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            u64 from = d.base_address > rounded_start ? d.base_address : rounded_start;
            u64 to = next < rounded_end ? next : rounded_end;
            // Write-back alone replaces every attribute of that part.
            if (to > from &&
                efi_error(efi_call_slot(dxe, efi_dxe::SetMemorySpaceAttributes, from, to - from, EFI_MEMORY_WB))) {
                efi_print_ascii(stub_system_table, "WARNING: Unable to unprotect memory range\n");
                return;
            }
        }
        if (next >= start + size)
            return;
        at = next;
    }
}

}  // namespace

efi_status_t efi_unprotect_range(u64 start, u64 size)
{
    u64 rounded_start = start & ~PAGE_MASK;
    u64 rounded_end = (start + size + PAGE_MASK) & ~PAGE_MASK;

    if (stub_memattr_protocol)
        return clear_xp(rounded_start, rounded_end);
    if (!stub_dxe_services || start + size <= start)
        return EFI_SUCCESS;
    unprotect_through_dxe(start, size, rounded_start, rounded_end);
    return EFI_SUCCESS;
}

#include "uefi_stub/move_image.h"

#include "decompressor/string.h"
#include "uefi_stub/alloc.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/phys.h"

namespace {

// Sizes and addresses come from the caller: an allocation that cannot be
// rounded to whole pages, an image that runs past the top of memory, or an
// alignment the allocator cannot round to would place the copy wrongly.
bool move_request_sound(const u64* image_addr, u64 image_size, u64 alloc_size, u64 alignment)
{
    if (!image_addr || image_size == 0 || alloc_size == 0 || image_size > alloc_size)
        return false;
    if (alloc_size > ~0ull - (EFI_PAGE_SIZE - 1))
        return false;
    if (*image_addr > ~0ull - (image_size - 1))
        return false;
    return (alignment & (alignment - 1)) == 0;
}

}  // namespace

efi_status_t efi_move_image(u64 system_table, u64* image_addr, u64 image_size, u64 alloc_size, u64 preferred_addr,
                            u64 alignment, u64 min_addr)
{
    if (!move_request_sound(image_addr, image_size, alloc_size, alignment))
        return EFI_INVALID_PARAMETER;

    u64 pages = (alloc_size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    u64 new_addr = preferred_addr;
    efi_status_t status =
        efi_bs_call(efi_bs::AllocatePages, AllocateAddress, EfiLoaderData, pages, efi_addr(&new_addr));
    if (efi_error(status)) {
        new_addr = 0;
        status = efi_alloc_lowest_above(system_table, alloc_size, alignment, &new_addr, min_addr);
        if (efi_error(status)) {
            efi_print_ascii(system_table, "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }

    // The old image need not lie in pages the firmware counts as taken (a
    // loader may have put it anywhere), so the new pages can overlap it.
    memmove(phys_at<u8>(new_addr, image_size), phys_at<const u8>(*image_addr, image_size), image_size);
    *image_addr = new_addr;
    return EFI_SUCCESS;
}

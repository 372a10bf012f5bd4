// Moving a loaded image into pages of its own: at the preferred address if
// the firmware gives exactly that, else the lowest aligned fit at or above
// the minimum.  The boot path does not call it.
#pragma once

#include "records/efi.h"

// Copies `image_size` bytes from *image_addr into a fresh EfiLoaderData
// allocation of `alloc_size` bytes (whole pages) and stores the new address
// in *image_addr.  The rest of the allocation is left as the firmware gave
// it, and the old memory is not released.  EFI_INVALID_PARAMETER, with
// nothing allocated, for a missing pointer, a size of 0, an image larger
// than the allocation, an allocation that cannot be rounded to pages, an
// image that runs past the top of memory or an alignment that is not a
// power of two (0 and anything below a page mean a page).  When no memory
// is found it says so on the firmware console and returns the allocator's
// status, with nothing allocated.
efi_status_t efi_move_image(u64 system_table, u64* image_addr, u64 image_size, u64 alloc_size, u64 preferred_addr,
                            u64 alignment, u64 min_addr);

/*
 * Both exported questions come down to one half-open overlap test between the initrd named in
 * boot_params and a caller's range: either the window with hdr.init_size, or the running image.
 */
#include "records/initrd_window.h"

namespace {

bool initrd_overlaps(const boot_params* bp, u64 start, u64 size)
{
    u64 initrd = bp->hdr.ramdisk_image, initrd_size = bp->hdr.ramdisk_size;
    if (!bp->sentinel) {
        // The ext_ fields give the high 32 bits only while sentinel is clear.
        initrd |= (u64)bp->ext_ramdisk_image << 32;
        initrd_size |= (u64)bp->ext_ramdisk_size << 32;
    }
    if (initrd_size == 0 || size == 0)
        return false;
    // An end that would wrap is held at 2^64-1, so an initrd at 0xFFFFFFFFFFFFF000 of size 0x2000
    // reaches the top instead of ending near 0.
    u64 initrd_end = initrd + initrd_size < initrd ? ~0ull : initrd + initrd_size;
    u64 end = start + size < start ? ~0ull : start + size;
    return initrd < end && initrd_end > start;
}

}  // namespace

bool initrd_overlaps_window(const boot_params* bp, u64 output)
{
    return initrd_overlaps(bp, output, bp->hdr.init_size);
}

bool initrd_overlaps_image(const boot_params* bp, u64 image, u64 image_size)
{
    return initrd_overlaps(bp, image, image_size);
}

#include "records/initrd_window.h"

bool initrd_overlaps_window(const boot_params* bp, u64 output)
{
    u64 start = bp->hdr.ramdisk_image, size = bp->hdr.ramdisk_size;
    if (!bp->sentinel) {
        start |= (u64)bp->ext_ramdisk_image << 32;
        size |= (u64)bp->ext_ramdisk_size << 32;
    }
    if (size == 0)
        return false;
    u64 end = start + size < start ? ~0ull : start + size;
    return start < output + bp->hdr.init_size && end > output;
}

/*
 * Zeroes the stray bytes of a boot_params block by copying the kept ranges into a zeroed scratch
 * block and copying it back.
 */
#include "decompressor/boot_params_scrub.h"

#include "decompressor/string.h"

static_assert(offsetof(boot_params, sentinel) == 0x1ef);

void boot_params_scrub(boot_params* bp, u8* temp)
{
    if (bp->sentinel == 0)
        return;
    auto* block = reinterpret_cast<u8*>(bp);
    memset(temp, 0, sizeof(boot_params));
    for (const auto& r : boot_params_keep_table)
        memcpy(temp + r.offset, block + r.offset, r.length);
    memcpy(block, temp, sizeof(boot_params));
}

// Cleaning up a boot_params block that a loader filled carelessly.
#pragma once

#include "records/boot_params.h"

struct boot_params_range {
    u32 offset;
    u32 length;
};

// The fields that survive the scrub: everything a correct loader or an
// earlier stage of ours may have written.
constexpr boot_params_range boot_params_keep_table[] = {
    {0x000, 0x40},  {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10},  {0x080, 0x10},
    {0x090, 0x10},  {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20},  {0x1e0, 0x4},
    {0x1e4, 0x4},   {0x1e8, 0x1},  {0x1e9, 0x1},  {0x1ea, 0x1},   {0x290, 0x40},
    {0x1ec, 0x1},   {0x1f1, 0x77}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};
static_assert(sizeof boot_params_keep_table / sizeof boot_params_keep_table[0] == 20);

// A non-zero sentinel means the loader copied image bytes beyond the header
// into the block (the whole first sector, say): every field it does not
// know may hold stale bytes.  Zeroes every byte outside the kept ranges,
// going through `temp` (4 KiB).  Does nothing when the sentinel is 0.
void boot_params_scrub(boot_params* bp, u8* temp);

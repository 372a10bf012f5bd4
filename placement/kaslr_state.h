// What the placement driver learns before it collects candidate slots: the
// ranges to keep clear and the limits the command line sets.
#pragma once

#include "placement/mem_region.h"

constexpr u64 KASLR_ALIGN = 2ull << 20;         // placement granule
constexpr u64 KASLR_GB_PAGE = 1ull << 30;       // huge pages kept free
constexpr u64 KASLR_MINIMUM_CAP = 0x20000000;   // the physical minimum never exceeds 512 MiB
constexpr u64 KASLR_VIRT_BASE = 0x1000000;      // lowest virtual placement, 16 MiB
constexpr u64 KASLR_VIRT_WINDOW = 0x3f000000;   // 1 GiB mapping area above the base

enum avoid_index : unsigned {
    AVOID_DECOMPRESSOR = 0,  // compressed input up to the end of the decompression window
    AVOID_INITRD = 1,
    AVOID_CMDLINE = 2,
    AVOID_BOOTPARAMS = 3,
    AVOID_MEMMAP_BEGIN = 4,  // 4..7: "memmap" ranges in the order met
    AVOID_COUNT = 8,
};
constexpr int MEMMAP_OPTION_REGIONS = AVOID_COUNT - AVOID_MEMMAP_BEGIN;

extern mem_region avoid_regions[AVOID_COUNT];
extern int memmap_region_count;
extern bool memmap_overflow;  // a fifth memmap range in one option: no physical randomisation
extern u64 memory_limit;      // highest usable address + 1; all ones = no limit
extern bool gb_page_size_set;
extern u64 gb_pages_wanted;   // 1 GiB pages to keep free; counted down while storing
extern int immovable_region_count;

// Puts every value above back to how the image starts.  The image runs its
// placement once per boot; host tests and fuzzing run many in one process.
void kaslr_state_reset();

// Candidate physical addresses for the kernel: every 2 MiB-aligned address
// from which the kernel fits in usable RAM, below the memory limit, clear of
// the avoided ranges and setup_data records, inside non-hot-pluggable memory
// when the SRAT names some, and clear of the 1 GiB pages to keep free.  They
// are kept as at most 100 areas of equally spaced candidates.
#pragma once

#include "placement/mem_region.h"

constexpr unsigned PLACEMENT_SLOT_RANGES_MAX = 100;

struct placement_slot_range {
    u64 addr;
    s32 num;  // candidates addr, addr + 2 MiB, ..., addr + (num - 1) * 2 MiB
};

extern placement_slot_range placement_slot_ranges[PLACEMENT_SLOT_RANGES_MAX];
extern u64 placement_slot_range_count;
extern u64 placement_slot_total;

// True when the setup_data list can be walked to its end, so that every
// record is avoided; false after a cycle, a record that cannot be real or
// read, or more records than the walk follows.
bool setup_data_all_avoidable();

// Adds the slots of one usable region, restricted to the non-hot-pluggable
// ranges when there are any; true when the table is full.
bool region_scan_immovable(mem_region region, u64 minimum, u64 image_size);
// Adds the slots of [start, start + size) around the avoided ranges.
void region_scan_slots(u64 start, u64 size, u64 minimum, u64 image_size);
// Stores a region that holds no avoided range, keeping 1 GiB pages free.
void region_store_slots(mem_region region, u64 image_size);

// The candidate with index (random mod total) in area order, or 0 when there
// is none.
u64 slot_at(u64 random);
// slot_at of a fresh boot-entropy value.
u64 slot_pick_random();

void placement_slots_reset();

/*
 * Defines the shared placement state; kaslr_state_reset returns each value to its starting value
 * (memory_limit all ones, the rest zero) and empties the slot table.
 */
#include "placement/kaslr_state.h"

#include "placement/slots.h"

mem_region avoid_regions[AVOID_COUNT];
int memmap_region_count;
bool memmap_overflow;
u64 memory_limit = ~(u64)0;
bool gb_page_size_set;
u64 gb_pages_wanted;
int immovable_region_count;

void kaslr_state_reset()
{
    for (auto& r : avoid_regions)
        r = {0, 0};
    memmap_region_count = 0;
    memmap_overflow = false;
    memory_limit = ~(u64)0;
    gb_page_size_set = false;
    gb_pages_wanted = 0;
    immovable_region_count = 0;
    placement_slots_reset();
}

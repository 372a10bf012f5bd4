/*
 * Builds the table of kernel placement candidates and draws one at random. region_scan_immovable
 * first narrows a usable region to the SRAT's non-hot-pluggable ranges. region_scan_slots then
 * walks the region upward, stepping past the lowest overlapping avoided range or setup_data record
 * each time. region_store_slots cuts out 1 GiB pages before store_area records each area as a
 * start and a count. The tables and gb_pages_wanted persist across calls, so a new scan begins
 * with placement_slots_reset, or areas pile up. slot_at indexes across the areas in the order they
 * were stored.
 */
#include "placement/slots.h"

#include "decompressor/active_boot_params.h"
#include "decompressor/address_width.h"
#include "placement/entropy.h"
#include "placement/kaslr_state.h"
#include "placement/srat.h"
#include "records/setup_data_walk.h"

placement_slot_range placement_slot_ranges[PLACEMENT_SLOT_RANGES_MAX];
u64 placement_slot_range_count;
u64 placement_slot_total;

void placement_slots_reset()
{
    for (auto& r : placement_slot_ranges)
        r = {0, 0};
    placement_slot_range_count = 0;
    placement_slot_total = 0;
}

namespace {

// The largest s32, so a stored count never turns negative.
constexpr s32 MAX_SLOTS_PER_AREA = 0x7fffffff;

bool slot_table_full()
{
    return placement_slot_range_count >= PLACEMENT_SLOT_RANGES_MAX;
}

// Rounds up to the placement granule; false when that passes the top.
bool align_up(u64 value, u64 align, u64* out)
{
    // Refuses when rounding up would carry past 2^64.
    if (value > ~(u64)0 - (align - 1))
        return false;
    *out = (value + align - 1) & ~(align - 1);
    return true;
}

void store_area(u64 addr, u64 size, u64 image_size)
{
    // Once 100 areas are stored, later areas are silently dropped. An area too small for the image
    // adds nothing.
    if (slot_table_full() || size < image_size)
        return;
    // An area of more than 2^31 candidates (4 EiB) is cut to what the
    // count holds instead of wrapping to a wrong or negative count.
    u64 num = (size - image_size) / KASLR_ALIGN + 1;
    if (num > (u64)MAX_SLOTS_PER_AREA)
        num = MAX_SLOTS_PER_AREA;
    placement_slot_ranges[placement_slot_range_count++] = {addr, (s32)num};
    placement_slot_total += num;
}

// The lowest-starting range among the avoided ones and the setup_data
// records that overlaps [s, end).
struct overlap_search {
    u64 s, end;
    bool found;
    mem_region lowest;
};

void consider(overlap_search* o, u64 start, u64 end)
{
    // The test works on half-open ranges. A strict < keeps the first range found when two start at
    // the same address.
    if (start < o->end && end > o->s && (!o->found || start < o->lowest.start)) {
        o->found = true;
        o->lowest = {start, end - start};
    }
}

bool consider_setup_data(void* ctx, u64 addr, const setup_data* rec)
{
    // The avoided span is the 16-byte header plus len payload bytes.
    consider(static_cast<overlap_search*>(ctx), addr, range_end(addr, sizeof(setup_data) + (u64)rec->len));
    return true;
}

bool no_op_visit(void*, u64, const setup_data*) { return true; }

overlap_search lowest_overlap(u64 s, u64 end)
{
    overlap_search o{s, end, false, {0, 0}};
    for (const auto& r : avoid_regions)
        consider(&o, r.start, range_end(r.start, r.size));
    if (active_boot_params)
        setup_data_walk(active_boot_params->hdr.setup_data, consider_setup_data, &o);
    return o;
}

}  // namespace

bool setup_data_all_avoidable()
{
    if (!active_boot_params)
        return true;
    // Only a walk that reaches the end of the list, within the physical address limit, counts as
    // all avoidable.
    return setup_data_walk(active_boot_params->hdr.setup_data, no_op_visit, nullptr, physical_address_limit()) ==
           setup_data_walk_end::end_of_list;
}

void region_store_slots(mem_region region, u64 image_size)
{
    u64 start = region.start;
    u64 e = range_end(region.start, region.size);
    u64 g;
    // A single area is stored when no 1 GiB pages are wanted, when aligning overflows, or when no
    // more than one page fits past g.
    if (gb_pages_wanted == 0 || !align_up(start, KASLR_GB_PAGE, &g) || e <= g || e - g <= KASLR_GB_PAGE) {
        store_area(start, e - start, image_size);
        return;
    }

    // Whole 1 GiB pages from g, leaving more than nothing behind them.
    u64 pages = (e - g) / KASLR_GB_PAGE;
    // An exact multiple leaves nothing after the pages, so one page fewer is kept. With 3 GiB
    // after g, 2 pages are kept and 1 GiB stays as tail.
    if ((e - g) % KASLR_GB_PAGE == 0)
        pages--;
    u64 keep = pages < gb_pages_wanted ? pages : gb_pages_wanted;
    // Every region consumes from one shared count, so earlier regions keep pages first.
    gb_pages_wanted -= keep;

    if (g - start >= image_size)
        store_area(start, g - start, image_size);
    u64 tail = g + keep * KASLR_GB_PAGE;
    if (e - tail >= image_size)
        store_area(tail, e - tail, image_size);
}

void region_scan_slots(u64 start, u64 size, u64 minimum, u64 image_size)
{
    u64 end = range_end(start, size);
    // The region lies wholly below minimum and gives nothing.
    if (end < minimum)
        return;
    if (end > memory_limit)
        end = memory_limit;
    if (end <= start)
        return;

    u64 cur = start;
    while (!slot_table_full()) {
        u64 s;
        if (!align_up(cur > minimum ? cur : minimum, KASLR_ALIGN, &s) || s > end)
            return;
        if (end - s < image_size)
            return;

        // Searching the rest of [s, end) for its lowest overlap makes the walk go strictly upward.
        overlap_search o = lowest_overlap(s, end);
        if (!o.found) {
            region_store_slots({s, end - s}, image_size);
            return;
        }
        // Room before the range only counts when more than the image fits.
        if (o.lowest.start > s && o.lowest.start - s > image_size)
            region_store_slots({s, o.lowest.start - s}, image_size);
        u64 overlap_end = o.lowest.start + o.lowest.size;
        if (overlap_end >= end)
            return;
        // Resuming past the overlap skips it. Any later overlap is found on the next pass.
        cur = overlap_end;
    }
}

bool region_scan_immovable(mem_region region, u64 minimum, u64 image_size)
{
    // A count of zero means there is no SRAT restriction, so the whole region is scanned.
    if (immovable_region_count <= 0) {
        region_scan_slots(region.start, region.size, minimum, image_size);
        return slot_table_full();
    }

    u64 region_stop = range_end(region.start, region.size);
    for (int i = 0; i < immovable_region_count; i++) {
        u64 range_start = immovable_regions[i].start;
        u64 range_stop = range_end(range_start, immovable_regions[i].size);
        if (!(region.start < range_stop && region_stop > range_start))
            continue;
        // Only the intersection with each immovable range is scanned.
        u64 from = region.start > range_start ? region.start : range_start;
        u64 to = region_stop < range_stop ? region_stop : range_stop;
        region_scan_slots(from, to - from, minimum, image_size);
        if (slot_table_full())
            return true;
    }
    return false;
}

u64 slot_at(u64 random)
{
    if (placement_slot_total == 0)
        return 0;
    // For example, areas of 3 and 5 with random 13 give r = 5. The first area leaves r = 2, so the
    // result is the second area's addr + 2 * KASLR_ALIGN.
    u64 r = random % placement_slot_total;
    for (u64 i = 0; i < placement_slot_range_count; i++) {
        u64 num = (u64)placement_slot_ranges[i].num;
        if (r < num)
            return placement_slot_ranges[i].addr + r * KASLR_ALIGN;
        r -= num;
    }
    return 0;
}

u64 slot_pick_random()
{
    // With no candidates, no entropy is drawn.
    if (placement_slot_total == 0)
        return 0;
    return slot_at(kaslr_get_random_long());
}

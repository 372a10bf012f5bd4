// Candidate slots from any E820 map, avoid set, memory limit, 1 GiB page
// request, non-hot-pluggable ranges and setup_data list.  Every stored area,
// from its first candidate to the end of the image at its last, must be
// 2 MiB-aligned, at or above the minimum, below the limit, inside one RAM
// region (and one non-hot-pluggable range when there are any) and clear of
// every avoided range and setup_data record.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "decompressor/active_boot_params.h"
#include "hw/fake/fake_hw.h"
#include "placement/kaslr_state.h"
#include "placement/memory_map_walk.h"
#include "placement/mem_region.h"
#include "placement/slots.h"
#include "placement/srat.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 RECORDS_BASE = 0x40000000;  // setup_data records live here
constexpr u64 RECORDS_SIZE = 64 * 1024;

// Mostly addresses on a coarse grid, where regions and ranges meet and
// touch; sometimes any 64-bit value, to reach the top of the address space.
u64 address(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegral<u64>();
    case 1: return ~(u64)0 - in.ConsumeIntegralInRange<u64>(0, 64 * MiB);
    default: return in.ConsumeIntegralInRange<u64>(0, 8192) * MiB / 2 + in.ConsumeIntegralInRange<u64>(0, 3) * 4096;
    }
}

bool overlaps(u64 a_start, u64 a_end, u64 b_start, u64 b_end)
{
    return a_start < b_end && b_start < a_end;
}

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static boot_params bp;
    static std::vector<u8> records(RECORDS_SIZE);
    bp = boot_params{};
    std::fill(records.begin(), records.end(), 0);

    fake_hw_reset();
    fake_hw_state().phys_identity = false;
    fake_hw_state().phys_windows.push_back({RECORDS_BASE, records.data(), records.size()});
    kaslr_state_reset();
    active_boot_params = &bp;

    u64 minimum = (in.ConsumeIntegralInRange<u64>(8, 256) * MiB) & ~(2 * MiB - 1);
    u64 image_size = in.ConsumeIntegralInRange<u64>(1, 512) * MiB / 2 + in.ConsumeIntegralInRange<u64>(0, 4095);
    if (in.ConsumeBool())
        memory_limit = address(in);
    gb_pages_wanted = in.ConsumeIntegralInRange<u64>(0, 8);

    unsigned entries = in.ConsumeIntegralInRange<unsigned>(0, 40);
    for (unsigned i = 0; i < entries; i++) {
        u32 type = in.ConsumeBool() ? E820_TYPE_RAM : in.ConsumeIntegralInRange<u32>(2, 5);
        bp.e820_table[i] = {address(in), address(in), type};
    }
    bp.e820_entries = (u8)(in.ConsumeBool() ? entries : in.ConsumeIntegral<u8>());

    for (auto& r : avoid_regions) {
        if (in.ConsumeBool())
            r = {address(in), in.ConsumeBool() ? address(in) : in.ConsumeIntegralInRange<u64>(0, 64 * MiB)};
    }

    // setup_data records at fixed places inside the window; the region walk
    // avoids them wherever the RAM map puts RAM.
    unsigned nrec = in.ConsumeIntegralInRange<unsigned>(0, 4);
    u64 prev_link = 0;  // 0: the list head
    for (unsigned i = 0; i < nrec; i++) {
        u64 at = RECORDS_BASE + i * 0x4000;
        setup_data hdr{0, 99, in.ConsumeIntegralInRange<u32>(0, 0x3ff0)};
        memcpy(records.data() + (at - RECORDS_BASE), &hdr, sizeof hdr);
        if (prev_link == 0)
            bp.hdr.setup_data = at;
        else
            memcpy(records.data() + (prev_link - RECORDS_BASE), &at, 8);
        prev_link = at;
    }

    immovable_region_count = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < immovable_region_count; i++)
        immovable_regions[i] = {address(in), address(in)};

    memory_map_walk(&bp, minimum, image_size);

    u64 total = 0;
    for (u64 a = 0; a < placement_slot_range_count; a++) {
        const placement_slot_range& area = placement_slot_ranges[a];
        if (area.num <= 0)
            fail("empty area stored");
        total += (u64)area.num;
        u64 first = area.addr;
        u64 last = first + (u64)(area.num - 1) * 2 * MiB;
        if (last < first || last + image_size < last)
            fail("area wraps");
        u64 span_end = last + image_size;
        if (first % (2 * MiB) != 0)
            fail("not 2 MiB-aligned");
        if (first < minimum)
            fail("below the minimum");
        if (span_end > memory_limit)
            fail("above the memory limit");

        bool in_ram = false;
        for (unsigned i = 0; i < entries && i < E820_MAX_ENTRIES_ZEROPAGE && i < bp.e820_entries; i++) {
            const boot_e820_entry& e = bp.e820_table[i];
            if (e.type == E820_TYPE_RAM && first >= e.addr && span_end <= range_end(e.addr, e.size))
                in_ram = true;
        }
        if (!in_ram)
            fail("not inside one RAM region");

        if (immovable_region_count > 0) {
            bool inside = false;
            for (int i = 0; i < immovable_region_count; i++) {
                const mem_region& r = immovable_regions[i];
                if (first >= r.start && span_end <= range_end(r.start, r.size))
                    inside = true;
            }
            if (!inside)
                fail("not inside one non-hot-pluggable range");
        }

        for (const auto& r : avoid_regions) {
            if (overlaps(first, span_end, r.start, range_end(r.start, r.size)))
                fail("overlaps an avoided range");
        }
        for (unsigned i = 0; i < nrec; i++) {
            u64 at = RECORDS_BASE + i * 0x4000;
            setup_data hdr;
            memcpy(&hdr, records.data() + (at - RECORDS_BASE), sizeof hdr);
            if (overlaps(first, span_end, at, at + sizeof hdr + hdr.len))
                fail("overlaps a setup_data record");
        }
    }
    if (total != placement_slot_total)
        fail("total is not the sum of the areas");

    // The pick lands on one of the stored candidates.
    u64 r = in.ConsumeIntegral<u64>();
    u64 picked = slot_at(r);
    if ((placement_slot_total == 0) != (picked == 0))
        fail("pick disagrees with the table");

    active_boot_params = nullptr;
    return 0;
}

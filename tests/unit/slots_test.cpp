/*
 * Checks the placement code's list of candidate load addresses. Each test fills the
 * placement_machine's boot_params with an E820 table or an EFI memory map and sets the globals the
 * walk reads: avoid_regions, immovable_regions, memory_limit and gb_pages_wanted. It then calls
 * memory_map_walk or region_scan_slots and reads the result back through placement_slot_total and
 * slot_at. These globals and active_boot_params outlive a call, so every case starts with
 * kaslr_state_reset, and the fixture points active_boot_params at the machine's boot_params for
 * the test's lifetime. Expected lists are built from runs of 2 MiB-spaced addresses.
 */
#include <gtest/gtest.h>

#include <vector>

#include "decompressor/active_boot_params.h"
#include "placement/kaslr_state.h"
#include "placement/memory_map_walk.h"
#include "placement/slots.h"
#include "placement/srat.h"
#include "placement_machine.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;
// All ones. As a limit it cuts nothing; as a size or an avoid length it makes a range reach or
// wrap past the top of the address space.
constexpr u64 TOP = ~(u64)0;

// One map entry as the tests write it. The type defaults to RAM, so most rows give only an address
// and a size.
struct e820 {
    u64 addr, size;
    u32 type = E820_TYPE_RAM;
};

struct Slots : ::testing::Test {
    placement_machine m;

    // Resets first so that slots and settings from an earlier test cannot leak in, then aims the
    // walk's global at this machine's boot_params.
    Slots()
    {
        kaslr_state_reset();
        active_boot_params = m.bp();
    }
    // Clears the global so it is not left pointing at the machine this fixture destroys.
    ~Slots() override
    {
        active_boot_params = nullptr;
        kaslr_state_reset();
    }

    // Writes the entries from index 0 and sets e820_entries to the vector's size. Table entries
    // past that count keep whatever the machine held.
    void use_e820(const std::vector<e820>& map)
    {
        for (size_t i = 0; i < map.size(); i++)
            m.bp()->e820_table[i] = {map[i].addr, map[i].size, map[i].type};
        m.bp()->e820_entries = (u8)map.size();
    }

    // Every candidate, by enumerating the random value over 0 .. total - 1.
    static std::vector<u64> candidates()
    {
        std::vector<u64> out;
        // The order is the order in which the areas were recorded, not address order, as
        // two_regions_in_map_order shows.
        for (u64 r = 0; r < placement_slot_total; r++)
            out.push_back(slot_at(r));
        return out;
    }
};

// Addresses from `first` in 2 MiB steps, `count` of them.
std::vector<u64> run(u64 first, u64 count)
{
    std::vector<u64> v;
    for (u64 i = 0; i < count; i++)
        v.push_back(first + i * 2 * MiB);
    return v;
}

// Concatenates the two lists, so run(a) + run(b) states that a's area was recorded before b's.
std::vector<u64> operator+(std::vector<u64> a, const std::vector<u64>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// limit is stored into memory_limit; minimum and image_size go straight to memory_map_walk.
struct slot_case {
    const char* name;
    std::vector<e820> map;
    std::vector<mem_region> avoid;  // into avoid_regions from index 0
    u64 minimum, image_size, limit;
    std::vector<u64> expected;
};

TEST_F(Slots, E820CandidatesAreExactlyTheFreeAlignedPlaces)
{
    // Worked rows. region_from_zero keeps [16, 32) MiB above the minimum, and an 8 MiB image fits
    // at 16, 18, ... 24 MiB: five slots, since 24 + 8 = 32. avoid_splits cuts [30, 34) MiB out of
    // [16, 64): four slots lie below the cut (22 + 8 = 30) and twelve run from 34 to 56. A row
    // whose map, limit or minimum leaves less than image_size gets no slot.
    const slot_case cases[] = {
        {"ends_below_minimum", {{0, 15 * MiB}}, {}, 16 * MiB, 4 * MiB, TOP, {}},
        {"ends_at_minimum", {{0, 16 * MiB}}, {}, 16 * MiB, 4 * MiB, TOP, {}},
        {"other_types_ignored", {{16 * MiB, 64 * MiB, E820_TYPE_RESERVED}, {80 * MiB, 8 * MiB, E820_TYPE_ACPI}}, {}, 16 * MiB, 4 * MiB, TOP, {}},
        {"region_from_zero", {{0, 32 * MiB}}, {}, 16 * MiB, 8 * MiB, TOP, run(16 * MiB, 5)},
        {"unaligned_start_rounds_up", {{17 * MiB, 15 * MiB}}, {}, 16 * MiB, 8 * MiB, TOP, run(18 * MiB, 4)},
        {"exact_fit", {{32 * MiB, 8 * MiB}}, {}, 16 * MiB, 8 * MiB, TOP, {32 * MiB}},
        {"one_byte_short", {{32 * MiB, 8 * MiB - 1}}, {}, 16 * MiB, 8 * MiB, TOP, {}},
        {"limit_cuts_region", {{16 * MiB, 1 * GiB}}, {}, 16 * MiB, 8 * MiB, 32 * MiB, run(16 * MiB, 5)},
        {"limit_below_minimum_plus_image", {{0, 1 * GiB}}, {}, 16 * MiB, 8 * MiB, 23 * MiB, {}},
        {"avoid_splits", {{16 * MiB, 48 * MiB}}, {{30 * MiB, 4 * MiB}}, 16 * MiB, 8 * MiB, TOP,
         run(16 * MiB, 4) + run(34 * MiB, 12)},
        // The image fits exactly before the avoided range: not taken.
        {"exact_fit_before_avoid_not_taken", {{16 * MiB, 48 * MiB}}, {{24 * MiB, 2 * MiB}}, 16 * MiB, 8 * MiB, TOP,
         run(26 * MiB, 16)},
        {"avoid_covers_tail", {{16 * MiB, 48 * MiB}}, {{40 * MiB, 1 * GiB}}, 16 * MiB, 8 * MiB, TOP, run(16 * MiB, 9)},
        {"avoid_before_region", {{64 * MiB, 16 * MiB}}, {{0, 66 * MiB}}, 16 * MiB, 8 * MiB, TOP, run(66 * MiB, 4)},
        // The lowest-starting overlap is cut out first, whatever its index.
        {"lowest_start_first", {{16 * MiB, 64 * MiB}}, {{60 * MiB, 2 * MiB}, {20 * MiB, 20 * MiB}}, 16 * MiB, 4 * MiB, TOP,
         run(40 * MiB, 9) + run(62 * MiB, 8)},
        // A zero-size avoid entry only counts strictly inside the range.
        {"empty_avoid_inside", {{16 * MiB, 32 * MiB}}, {{30 * MiB, 0}}, 16 * MiB, 8 * MiB, TOP, run(16 * MiB, 4) + run(30 * MiB, 6)},
        {"empty_avoid_at_start", {{16 * MiB, 32 * MiB}}, {{16 * MiB, 0}}, 16 * MiB, 8 * MiB, TOP, run(16 * MiB, 13)},
        {"two_regions_in_map_order", {{512 * MiB, 12 * MiB}, {16 * MiB, 10 * MiB}}, {}, 16 * MiB, 8 * MiB, TOP,
         run(512 * MiB, 3) + run(16 * MiB, 2)},
        // Where RAM and another type overlap, the other type wins, in
        // whatever order the map lists them.
        {"reserved_inside_ram", {{16 * MiB, 64 * MiB}, {32 * MiB, 16 * MiB, E820_TYPE_RESERVED}}, {}, 16 * MiB, 4 * MiB, TOP,
         run(16 * MiB, 7) + run(48 * MiB, 15)},
        {"reserved_over_ram_start", {{16 * MiB, 24 * MiB, E820_TYPE_RESERVED}, {32 * MiB, 32 * MiB}}, {}, 16 * MiB, 4 * MiB, TOP,
         run(40 * MiB, 11)},
        {"acpi_over_ram_end", {{16 * MiB, 32 * MiB}, {40 * MiB, 16 * MiB, E820_TYPE_ACPI}}, {}, 16 * MiB, 4 * MiB, TOP,
         run(16 * MiB, 11)},
        {"reserved_one_byte_into_a_slot", {{16 * MiB, 32 * MiB}, {16 * MiB, 8 * MiB + 1, E820_TYPE_RESERVED}}, {}, 16 * MiB, 4 * MiB, TOP,
         run(26 * MiB, 10)},
        {"nvs_covers_ram", {{32 * MiB, 16 * MiB}, {16 * MiB, 64 * MiB, E820_TYPE_NVS}}, {}, 16 * MiB, 4 * MiB, TOP, {}},
        {"two_reserved_overlapping_inside_ram", {{16 * MiB, 64 * MiB}, {40 * MiB, 8 * MiB, E820_TYPE_UNUSABLE}, {32 * MiB, 12 * MiB, E820_TYPE_RESERVED}},
         {}, 16 * MiB, 4 * MiB, TOP, run(16 * MiB, 7) + run(48 * MiB, 15)},
        {"reserved_and_avoided_range", {{16 * MiB, 64 * MiB}, {32 * MiB, 8 * MiB, E820_TYPE_RESERVED}}, {{48 * MiB, 8 * MiB}}, 16 * MiB, 4 * MiB, TOP,
         run(16 * MiB, 7) + run(40 * MiB, 3) + run(56 * MiB, 11)},
        {"reserved_size_past_the_top", {{16 * MiB, 64 * MiB}, {40 * MiB, TOP, E820_TYPE_RESERVED}}, {}, 16 * MiB, 4 * MiB, TOP,
         run(16 * MiB, 11)},
        // An entry of size 0 covers nothing: the slots across it stay.
        {"empty_reserved_inside_ram", {{16 * MiB, 64 * MiB}, {33 * MiB, 0, E820_TYPE_RESERVED}}, {}, 16 * MiB, 4 * MiB, TOP,
         run(16 * MiB, 31)},
        {"empty_acpi_on_a_slot_boundary", {{16 * MiB, 64 * MiB}, {32 * MiB, 0, E820_TYPE_ACPI}}, {}, 16 * MiB, 4 * MiB, TOP,
         run(16 * MiB, 31)},
        {"empty_reserved_below_a_real_one", {{16 * MiB, 64 * MiB}, {48 * MiB, 8 * MiB, E820_TYPE_RESERVED}, {23 * MiB, 0, E820_TYPE_RESERVED}},
         {}, 16 * MiB, 4 * MiB, TOP, run(16 * MiB, 15) + run(56 * MiB, 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a reset, so the previous row's slots and settings do not carry
        // over.
        kaslr_state_reset();
        for (size_t i = 0; i < c.avoid.size(); i++)
            avoid_regions[i] = c.avoid[i];
        // The limit applies to the whole walk. In limit_cuts_region a 1 GiB region keeps only [16,
        // 32) MiB, which holds five 8 MiB slots.
        memory_limit = c.limit;
        use_e820(c.map);
        // reserved_inside_ram as a trace: RAM [16, 80) MiB minus reserved [32, 48) leaves [16,
        // 32), with seven 4 MiB slots (28 + 4 = 32), and [48, 80), with fifteen.
        memory_map_walk(m.bp(), c.minimum, c.image_size);
        EXPECT_EQ(candidates(), c.expected);
    }
}

TEST_F(Slots, SetupDataRecordsAreAvoidedLikeRanges)
{
    // The record's header and data, 16 + len bytes, split the region.
    use_e820({{placement_machine::FW_BASE - 16 * MiB, 32 * MiB}});
    u8 data[0x100] = {};
    m.add_setup_data(placement_machine::FW_BASE + 0x300000, 99, data, sizeof data);
    memory_map_walk(m.bp(), 16 * MiB, 4 * MiB);
    constexpr u64 R = placement_machine::FW_BASE - 16 * MiB;
    // The record sits at R + 19 MiB. The 4 MiB slots run from R to R + 14 MiB. The next 2 MiB
    // boundary past its 0x110 bytes is R + 20 MiB, and five more slots fit before R + 32 MiB.
    EXPECT_EQ(candidates(), run(R, 8) + run(R + 20 * MiB, 5));
}

TEST_F(Slots, GigabytePagesStayFree)
{
    struct {
        const char* name;
        u64 wanted, start, end;
        u64 wanted_after;
        std::vector<u64> expected;
    } cases[] = {
        // [512 MiB, 4 GiB): exactly 3 GiB after g = 1 GiB, so 2 pages stay free.
        {"region_512m_to_4g", 5, 512 * MiB, 4 * GiB, 3, run(512 * MiB, 253) + run(3 * GiB, 509)},
        {"fewer_wanted_than_fit", 1, 512 * MiB, 4 * GiB, 0, run(512 * MiB, 253) + run(2 * GiB, 1021)},
        {"no_whole_page_beyond_g", 3, 512 * MiB, 2 * GiB, 3, run(512 * MiB, 765)},
        {"none_wanted", 0, 3 * GiB, 4 * GiB, 0, run(3 * GiB, 509)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        kaslr_state_reset();
        // gb_pages_wanted is both an input and an output: the walk lowers it by the 1 GiB pages it
        // leaves free. In region_512m_to_4g it drops from 5 to 3, [1 GiB, 3 GiB) gets no slot, and
        // the slots run from 512 MiB to 1016 MiB and then from 3 GiB. Where no page is kept, as in
        // no_whole_page_beyond_g, the count stays and the slots run unbroken.
        gb_pages_wanted = c.wanted;
        use_e820({{c.start, c.end - c.start}});
        memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
        EXPECT_EQ(candidates(), c.expected);
        EXPECT_EQ(gb_pages_wanted, c.wanted_after);
    }
}

TEST_F(Slots, ImmovableRangesConfineTheRegions)
{
    use_e820({{16 * MiB, 1 * GiB}, {2 * GiB, 1 * GiB}});
    immovable_regions[0] = {2 * GiB + 100 * MiB, 16 * MiB};
    immovable_regions[1] = {0, 40 * MiB};
    immovable_regions[2] = {8 * GiB, 1 * GiB};  // no RAM there
    immovable_region_count = 3;
    // Only the overlap of RAM with the immovable ranges counts. [16, 40) MiB gives nine 8 MiB
    // slots (32 + 8 = 40), [2 GiB + 100 MiB, +16 MiB) gives five, and the range at 8 GiB meets no
    // RAM.
    memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
    EXPECT_EQ(candidates(), run(16 * MiB, 9) + run(2 * GiB + 100 * MiB, 5));
}

TEST_F(Slots, TableFullEndsTheWalk)
{
    // 100 areas fill the table; the large region after them is never seen.
    std::vector<e820> map;
    for (u64 i = 0; i < 100; i++)
        map.push_back({64 * MiB + i * 16 * MiB, 8 * MiB});
    map.push_back({8 * GiB, 64 * GiB});
    use_e820(map);
    memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
    // Had it been scanned, the 64 GiB region would have added a further area and thousands of
    // slots.
    EXPECT_EQ(placement_slot_range_count, 100u);
    EXPECT_EQ(placement_slot_total, 100u);
    EXPECT_EQ(slot_at(99), 64 * MiB + 99 * 16 * MiB);
}

TEST_F(Slots, E820CountIsClampedToTheTable)
{
    // Bytes behind the 128th entry look like a huge RAM entry; a count of
    // 255 from the loader must not reach them.
    std::vector<e820> map(128, e820{0, 0, E820_TYPE_RESERVED});
    use_e820(map);
    boot_e820_entry behind{4 * GiB, 4 * GiB, E820_TYPE_RAM};
    // Puts a RAM entry one past the 128th table entry, in the bytes that follow e820_table inside
    // boot_params.
    std::memcpy(reinterpret_cast<u8*>(m.bp()) + offsetof(boot_params, e820_table) + 128 * sizeof behind, &behind, sizeof behind);
    // The count of 255 is clamped to the 128 table entries, all of them reserved and empty, so no
    // slot appears.
    m.bp()->e820_entries = 255;
    memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
    EXPECT_EQ(placement_slot_total, 0u);
}

TEST_F(Slots, RangesNearTheTopOfTheAddressSpaceDoNotWrap)
{
    struct {
        const char* name;
        std::vector<e820> map;
        std::vector<mem_region> avoid;
        std::vector<u64> expected;
    } cases[] = {
        // addr + size wraps: the region ends at the top of the address space.
        {"region_wraps", {{TOP - 16 * MiB + 1, 64 * MiB}}, {}, run(TOP - 16 * MiB + 1, 4)},
        // Rounding the start up would wrap: no candidate, no endless walk.
        {"start_rounds_past_top", {{TOP - 1 * MiB, 1 * MiB}}, {}, {}},
        // An avoided range that wraps covers the rest of the region.
        {"avoid_wraps", {{16 * MiB, 64 * MiB}}, {{48 * MiB, TOP}}, run(16 * MiB, 13)},
    };
    // The region arithmetic itself: the map walks never hand over such
    // regions (see BrokenOrUnreachableMapEntriesAreNoCandidates).
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        kaslr_state_reset();
        for (size_t i = 0; i < c.avoid.size(); i++)
            avoid_regions[i] = c.avoid[i];
        for (const auto& e : c.map)
            region_scan_slots(e.addr, e.size, 16 * MiB, 8 * MiB);
        EXPECT_EQ(candidates(), c.expected);
    }
}

TEST_F(Slots, AreaCountIsCappedInsteadOfWrapping)
{
    // 2^53 bytes is 2^32 candidates: more than the area's 31-bit count holds.
    region_scan_slots(16 * MiB, 1ull << 53, 16 * MiB, 2 * MiB);
    ASSERT_EQ(placement_slot_range_count, 1u);
    // 2^53 bytes / 2 MiB = 2^32 slots. The area's count saturates at 0x7fffffff instead of
    // wrapping to a small number, and slot_at still reaches the last of those slots.
    EXPECT_EQ(placement_slot_ranges[0].num, 0x7fffffff);
    EXPECT_EQ(placement_slot_total, 0x7fffffffu);
    EXPECT_EQ(slot_at(0x7ffffffe), 16 * MiB + 0x7ffffffeull * 2 * MiB);
}

// A processor that addresses 1 TiB, as QEMU's default models do.
void use_address_width_40()
{
    // Leaf 0x80000000 names 0x80000008 as the highest extended leaf, so the width leaf gets read.
    // Its EAX low byte, 40, is the physical address width.
    static const fake_cpuid_entry table[] = {
        {0x80000000, 0, true, {0x80000008, 0, 0, 0}},
        {0x80000008, 0, true, {40, 0, 0, 0}},
    };
    fake_hw_set_cpuid(table, 2);
}

constexpr u64 TiB = 1ull << 40;

TEST_F(Slots, BrokenOrUnreachableMapEntriesAreNoCandidates)
{
    use_address_width_40();
    const struct {
        const char* name;
        std::vector<e820> map;
        std::vector<u64> expected;
    } cases[] = {
        // The size wraps past the top: a broken entry, not memory up to the top.
        {"size_wraps", {{2 * MiB, ~0ull}}, {}},
        {"wrapping_entry_beside_real_ram", {{16 * MiB, 16 * MiB}, {2 * MiB, ~0ull}}, run(16 * MiB, 5)},
        {"entry_ending_exactly_at_the_top", {{4 * GiB, 0ull - 4 * GiB}}, {}},
        // 16 TiB of "RAM" on a machine that addresses 1 TiB.
        {"cut_at_the_address_width", {{TiB - 32 * MiB, 16 * TiB}}, run(TiB - 32 * MiB, 13)},
        {"wholly_beyond_the_address_width", {{2 * TiB, 1 * GiB}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kaslr_state_reset();
        use_e820(c.map);
        // cut_at_the_address_width starts 32 MiB below 1 TiB and is cut at 1 TiB, so thirteen 8
        // MiB slots fit, from TiB - 32 MiB to TiB - 8 MiB.
        memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
        EXPECT_EQ(candidates(), c.expected);
        // Whatever the row, no candidate's image may end past the 1 TiB the processor addresses.
        for (u64 a : candidates())
            EXPECT_LE(a + 8 * MiB, TiB);
    }
}

TEST_F(Slots, NoCandidateGivesZero)
{
    // Straight after the fixture's reset, with no walk, both the index lookup and the random pick
    // give 0.
    EXPECT_EQ(slot_at(0), 0u);
    EXPECT_EQ(slot_pick_random(), 0u);
}

// The fields that use_efi_map places into an efi_memory_desc_t. Padding and the virtual address
// are written as zero.
struct efi_desc {
    u32 type;
    u64 addr, pages, attribute;
};

struct EfiWalk : Slots {
    // The map lives inside the machine's firmware memory, 1 MiB above FW_BASE.
    static constexpr u64 MAP = placement_machine::FW_BASE + 0x100000;

    // Descriptors are written desc_size apart, and efi_memmap_size is the count times desc_size,
    // so a stride above the record size leaves gaps the walk must step over. The 64-bit map
    // address is split into efi_memmap and efi_memmap_hi.
    void use_efi_map(u32 signature, const std::vector<efi_desc>& descs, u32 desc_size = 48)
    {
        for (size_t i = 0; i < descs.size(); i++) {
            efi_memory_desc_t d{descs[i].type, 0, descs[i].addr, 0, descs[i].pages, descs[i].attribute};
            m.put_value(MAP + i * desc_size, d);
        }
        auto& ei = m.bp()->efi_info;
        ei.efi_loader_signature = signature;
        ei.efi_memmap = (u32)MAP;
        ei.efi_memmap_hi = (u32)(MAP >> 32);
        ei.efi_memdesc_size = desc_size;
        ei.efi_memmap_size = (u32)(descs.size() * desc_size);
    }
};

constexpr u64 MIRROR = EFI_MEMORY_MORE_RELIABLE;
// The number of 4096-byte EFI pages in 16 MiB.
constexpr u64 PAGES_16M = 16 * MiB / 4096;

TEST_F(EfiWalk, ConventionalMemoryOnly)
{
    struct {
        const char* name;
        std::vector<efi_desc> descs;
        std::vector<u64> expected;
    } cases[] = {
        {"conventional_only",
         {{7, 32 * MiB, PAGES_16M, 0}, {4, 64 * MiB, PAGES_16M, 0}, {7, 96 * MiB, PAGES_16M, 0}},
         run(32 * MiB, 5) + run(96 * MiB, 5)},
        {"mirror_present_uses_only_mirrored",
         {{7, 32 * MiB, PAGES_16M, 0}, {7, 64 * MiB, PAGES_16M, MIRROR}, {4, 96 * MiB, PAGES_16M, MIRROR}},
         run(64 * MiB, 5)},
        {"specific_purpose_skipped",
         {{7, 32 * MiB, PAGES_16M, EFI_MEMORY_SP}, {7, 64 * MiB, PAGES_16M, 0}},
         run(64 * MiB, 5)},
        {"nothing_usable", {{4, 32 * MiB, PAGES_16M, 0}}, {}},
        // Overlapping descriptors: where conventional memory and another
        // type meet, the other type wins.
        {"reserved_inside_conventional", {{7, 32 * MiB, 3 * PAGES_16M, 0}, {0, 48 * MiB, PAGES_16M, 0}},
         run(32 * MiB, 5) + run(64 * MiB, 5)},
        {"boot_services_over_the_end", {{4, 72 * MiB, PAGES_16M, 0}, {7, 32 * MiB, 3 * PAGES_16M, 0}},
         run(32 * MiB, 17)},
        {"specific_purpose_over_the_start", {{7, 32 * MiB, 3 * PAGES_16M, 0}, {7, 32 * MiB, PAGES_16M, EFI_MEMORY_SP}},
         run(48 * MiB, 13)},
        // Unmirrored conventional memory is still RAM: it hides nothing.
        {"unmirrored_over_mirrored", {{7, 32 * MiB, 3 * PAGES_16M, MIRROR}, {7, 48 * MiB, PAGES_16M, 0}},
         run(32 * MiB, 21)},
        // A descriptor of no pages covers nothing.
        {"empty_reserved_inside_conventional", {{7, 32 * MiB, 3 * PAGES_16M, 0}, {0, 41 * MiB, 0, 0}},
         run(32 * MiB, 21)},
        {"empty_boot_services_below_a_real_one", {{7, 32 * MiB, 3 * PAGES_16M, 0}, {4, 37 * MiB, 0, 0}, {0, 64 * MiB, PAGES_16M, 0}},
         run(32 * MiB, 13)},
    };
    // Every row runs once for each EFI loader signature. The E820 entry at 1 GiB would add slots
    // if it were read.
    for (u32 sig : {LOADER_SIGNATURE_EL64, LOADER_SIGNATURE_EL32}) {
        for (auto& c : cases) {
            SCOPED_TRACE(c.name);
            kaslr_state_reset();
            // The E820 table is never consulted under an EFI signature.
            use_e820({{1 * GiB, 1 * GiB}});
            use_efi_map(sig, c.descs);
            memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
            // boot_services_over_the_end as a trace: conventional [32, 80) MiB minus boot services
            // [72, 88) leaves [32, 72), which holds seventeen 8 MiB slots (64 + 8 = 72). In
            // mirror_present_uses_only_mirrored the unmirrored conventional range at 32 MiB gives
            // nothing.
            EXPECT_EQ(candidates(), c.expected);
        }
    }
}

TEST_F(EfiWalk, SpecificPurposeMemoryOnlyWithSoftReserveOff)
{
    // Only the UEFI stub's "efi=nosoftreserve" turns it off; the
    // boot-protocol path keeps the default.
    use_efi_map(LOADER_SIGNATURE_EL64, {{7, 32 * MiB, PAGES_16M, EFI_MEMORY_SP}});
    // Called directly with the last argument false, the walk takes the specific-purpose descriptor
    // and finds five slots. memory_map_walk takes none from it.
    efi_region_walk(m.bp(), 16 * MiB, 8 * MiB, false);
    EXPECT_EQ(candidates(), run(32 * MiB, 5));
    kaslr_state_reset();
    memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
    EXPECT_EQ(candidates(), std::vector<u64>{});
}

TEST_F(EfiWalk, DescriptorSizeBelowTheRecordIsAnEmptyMap)
{
    for (u32 size : {0u, 24u, 39u}) {
        SCOPED_TRACE(size);
        kaslr_state_reset();
        // The descriptors are laid out 40 bytes apart, and then the stated size is replaced by one
        // smaller than an efi_memory_desc_t. Each such size yields no slot at all.
        use_efi_map(LOADER_SIGNATURE_EL64, {{7, 32 * MiB, PAGES_16M, 0}, {7, 64 * MiB, PAGES_16M, 0}}, 40);
        m.bp()->efi_info.efi_memdesc_size = size;
        memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
        EXPECT_EQ(placement_slot_total, 0u);
    }
    kaslr_state_reset();
    // A 40-byte stride, the record's own size, is accepted: one 16 MiB descriptor gives five
    // slots.
    use_efi_map(LOADER_SIGNATURE_EL64, {{7, 32 * MiB, PAGES_16M, 0}}, 40);
    memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
    EXPECT_EQ(placement_slot_total, 5u);
}

TEST_F(EfiWalk, BrokenOrUnreachableDescriptorsAreNoCandidates)
{
    use_address_width_40();
    const struct {
        const char* name;
        std::vector<efi_desc> descs;
        std::vector<u64> expected;
    } cases[] = {
        {"pages_wrap_past_the_top", {{7, 32 * MiB, (~0ull - 16 * MiB) / 4096, 0}}, {}},
        {"byte_count_overflows", {{7, 32 * MiB, 1ull << 53, 0}, {7, 64 * MiB, PAGES_16M, 0}}, run(64 * MiB, 5)},
        {"cut_at_the_address_width", {{7, TiB - 32 * MiB, 16 * TiB / 4096, 0}}, run(TiB - 32 * MiB, 13)},
        {"wholly_beyond_the_address_width", {{7, 2 * TiB, PAGES_16M, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kaslr_state_reset();
        // In pages_wrap_past_the_top the byte range runs past 2^64 and the descriptor is dropped.
        // In byte_count_overflows, 2^53 pages times 4096 is 2^65, so that descriptor is skipped,
        // yet the next one still yields five slots.
        use_efi_map(LOADER_SIGNATURE_EL64, c.descs);
        memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
        EXPECT_EQ(candidates(), c.expected);
    }
}

TEST_F(EfiWalk, MapRunningOffMemoryStops)
{
    // The map claims more descriptors than there is memory behind it.
    use_efi_map(LOADER_SIGNATURE_EL64, {{7, 32 * MiB, PAGES_16M, 0}});
    // The map now starts 48 bytes before the end of the machine's firmware memory and claims 1000
    // descriptors, running far past the backed bytes. The walk ends with no slot at all.
    m.bp()->efi_info.efi_memmap = (u32)(placement_machine::FW_BASE + m.fw.size() - 48);
    m.bp()->efi_info.efi_memmap_size = 48 * 1000;
    memory_map_walk(m.bp(), 16 * MiB, 8 * MiB);
    EXPECT_EQ(placement_slot_total, 0u);
}

}  // namespace

/*
 * These tests cover how the fixed, non-hot-pluggable memory ranges of the SRAT are collected,
 * starting from the RSDP. Each test lays an RSDP, RSDT, XSDT, FACP and SRAT into the firmware area
 * of a placement_machine and calls srat_collect_from_rsdp. It then reads the returned count and
 * the ranges left in immovable_regions. A result of 0 stands for no restriction. Missing or
 * malformed tables, ranges that are all hot-pluggable or empty, and too many ranges all expect 0.
 */
#include <gtest/gtest.h>

#include "acpi_builder.h"
#include "placement/srat.h"

namespace {

constexpr u64 FW = placement_machine::FW_BASE;
constexpr u64 RSDP = FW + 0x10000;
constexpr u64 RSDT = FW + 0x11000;
constexpr u64 XSDT = FW + 0x12000;
constexpr u64 FACP = FW + 0x13000;
constexpr u64 SRAT = FW + 0x20000;
// SRAT2 is a second table, pointed at only by the RSDT in RootTableChoice, so the two roots lead
// to different results.
constexpr u64 SRAT2 = FW + 0x80000;
constexpr u32 HOTPLUG = ACPI_SRAT_MEM_HOT_PLUGGABLE;

struct Srat : ::testing::Test {
    placement_machine m;

    Srat() { build_tables(); }

    void build_tables()
    {
        // The whole firmware area is zeroed first, so nothing from a damaged case survives the
        // rebuild.
        std::fill(m.fw.begin(), m.fw.end(), 0);
        m.put_value(FACP, make_header("FACP", 36));
        m.put_value(RSDP, make_rsdp(2, (u32)RSDT, XSDT));
        put_root(m, RSDT, "RSDT", {FACP, SRAT}, 4);
        // The XSDT's first entry is 0. The walk must pass over it and still reach the SRAT.
        put_root(m, XSDT, "XSDT", {0, FACP, SRAT}, 8);
    }

    // Copies the first n collected ranges. A negative n yields an empty vector.
    std::vector<mem_region> collected(int n) { return {immovable_regions, immovable_regions + (n > 0 ? n : 0)}; }
};

TEST_F(Srat, CollectsFixedMemoryInTableOrder)
{
    // Of the four memory entries, the hot-pluggable one and the zero-length one are skipped. The
    // processor entry is passed over by its length. Two ranges remain, in table order: 0x100000000
    // first, then 0.
    srat_bytes()
        .add(mem_affinity(0x100000000, 0x40000000, 0))
        .add_raw({0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})  // a processor entry
        .add(mem_affinity(0x200000000, 0x40000000, HOTPLUG))
        .add(mem_affinity(0x300000000, 0, 0))  // empty
        .add(mem_affinity(0, 0xa0000, 0))
        .put(m, SRAT);
    int n = srat_collect_from_rsdp(RSDP, false);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(collected(n), (std::vector<mem_region>{{0x100000000, 0x40000000}, {0, 0xa0000}}));
}

TEST_F(Srat, RootTableChoice)
{
    // The XSDT and RSDT lead to different SRATs, so the result tells which
    // root table was walked.
    srat_bytes().add(mem_affinity(0x1000000, 0x1000000, 0)).put(m, SRAT);
    // The XSDT leads to SRAT with one range, and the RSDT now leads to SRAT2 with two. A result of
    // 1 means the XSDT was walked; 2 means the RSDT.
    srat_bytes().add(mem_affinity(0x5000000, 0x1000000, 0)).add(mem_affinity(0x7000000, 0x1000000, 0)).put(m, SRAT2);
    put_root(m, RSDT, "RSDT", {FACP, SRAT2}, 4);
    struct {
        const char* name;
        u8 revision;
        u64 xsdt;
        bool force_rsdt;
        int expected;
    } cases[] = {
        {"xsdt_of_revision_2", 2, XSDT, false, 1},
        {"acpi_rsdt_forces_rsdt", 2, XSDT, true, 2},
        {"revision_1_ignores_xsdt", 1, XSDT, false, 2},
        {"no_xsdt_address", 2, 0, false, 2},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        m.put_value(RSDP, make_rsdp(c.revision, (u32)RSDT, c.xsdt));
        EXPECT_EQ(srat_collect_from_rsdp(RSDP, c.force_rsdt), c.expected);
    }
}

TEST_F(Srat, NoRestriction)
{
    struct {
        const char* name;
        void (*build)(placement_machine&);
    } cases[] = {
        {"all_hot_pluggable",
         [](placement_machine& m) {
             srat_bytes().add(mem_affinity(0x1000000, 0x1000000, HOTPLUG)).add(mem_affinity(0, 0x1000, HOTPLUG)).put(m, SRAT);
         }},
        {"all_empty",
         [](placement_machine& m) { srat_bytes().add(mem_affinity(0x1000000, 0, 0)).put(m, SRAT); }},
        {"no_srat_listed", [](placement_machine& m) { put_root(m, XSDT, "XSDT", {FACP}, 8); }},
        {"root_too_short", [](placement_machine& m) { put_root(m, XSDT, "XSDT", {}, 8); }},
        {"zero_length_first_subtable",
         [](placement_machine& m) { srat_bytes().add_raw({1, 0, 0, 0}).add(mem_affinity(0, 0x1000, 0)).put(m, SRAT); }},
        {"zero_length_later_subtable",
         [](placement_machine& m) { srat_bytes().add(mem_affinity(0, 0x1000, 0)).add_raw({1, 0, 0, 0}).put(m, SRAT); }},
        {"table_of_50_bytes",
         [](placement_machine& m) { srat_bytes().add(mem_affinity(0, 0x1000, 0)).put(m, SRAT, 50); }},
        // A memory entry that claims fewer bytes than its record, or runs
        // past the end of the table, is not read.
        {"short_memory_entry",
         [](placement_machine& m) {
             auto a = mem_affinity(0x1000000, 0x1000000, 0);
             // A memory affinity record is 40 bytes, so a length of 24 claims fewer bytes than the
             // record holds.
             a.header.length = 24;
             srat_bytes().add(a).add(mem_affinity(0x3000000, 0x1000000, 0)).put(m, SRAT);
         }},
        {"memory_entry_past_table_end",
         [](placement_machine& m) {
             // A table length 30 bytes past the sub-table start cuts the 40-byte entry short.
             srat_bytes().add(mem_affinity(0x1000000, 0x1000000, 0)).put(m, SRAT, ACPI_SRAT_SUBTABLES + 30);
         }},
        {"no_rsdp", [](placement_machine& m) { std::memset(m.at(RSDP), 0, 36); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.build(m);
        EXPECT_EQ(srat_collect_from_rsdp(RSDP, false), 0);
        build_tables();  // undo this case's damage
    }
    // A null RSDP address also gives no restriction.
    EXPECT_EQ(srat_collect_from_rsdp(0, false), 0);
}

TEST_F(Srat, CountLimit)
{
    // 2047 ranges are all reported; a 2048th lifts the restriction.
    for (int total : {2047, 2048}) {
        SCOPED_TRACE(total);
        srat_bytes s;
        for (int i = 0; i < total; i++)
            s.add(mem_affinity((u64)i << 30, 1 << 30, 0));
        // A hot-pluggable entry follows the fixed ones and must not count toward the limit or be
        // stored.
        s.add(mem_affinity(0, 1 << 20, HOTPLUG));
        s.put(m, SRAT);
        int n = srat_collect_from_rsdp(RSDP, false);
        EXPECT_EQ(n, total == 2047 ? 2047 : 0);
        if (n == 2047) {
            // Slot 2046 holds the last fixed range, i = 2046, which starts at 2046 << 30.
            EXPECT_EQ(immovable_regions[2046].start, 2046ull << 30);
        }
    }
}

TEST_F(Srat, LastSubtableHeaderMustEndBeforeTheTable)
{
    // The walk stops once the next sub-table's header would not end before
    // the table does; a one-byte tail is ignored, not read as a header.
    srat_bytes().add(mem_affinity(0x1000000, 0x1000000, 0)).add_raw({1, 0}).put(m, SRAT, ACPI_SRAT_SUBTABLES + 41);
    // The table ends 41 bytes after the sub-tables start: one 40-byte memory entry and one byte of
    // tail. Only the entry counts.
    EXPECT_EQ(srat_collect_from_rsdp(RSDP, false), 1);
}

}  // namespace

/*
 * Unit tests for physical and virtual kernel placement, run against a simulated machine. The
 * fixture resets placement state and the scan heap, points active_boot_params at the machine's
 * boot params, scripts CPUID and RDRAND, and installs an e820 map of low RAM plus RAM from 1 MiB
 * to 2 GiB. Each test writes a command line, calls kaslr_scan_memory_options,
 * kaslr_choose_location, kaslr_virtual_address or rsdp_locate, and then reads back the globals
 * those calls leave: avoid_regions, memory_limit, gb_pages_wanted and the slot table. Captured
 * serial text is compared exactly. Table-driven tests reset placement state and the serial capture
 * before each row, so no row inherits ranges, limits or warnings from the one before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "acpi_builder.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/cpu_features.h"
#include "decompressor/heap.h"
#include "placement/kaslr.h"
#include "placement/kaslr_state.h"
#include "placement/memory_options.h"
#include "placement/rsdp.h"
#include "placement/slots.h"
#include "placement/srat.h"
#include "placement_machine.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

struct Kaslr : ::testing::Test {
    placement_machine m;

    // Placement state and the heap are reset before active_boot_params is set, so no call made
    // during setup can see a previous test's machine.
    Kaslr()
    {
        kaslr_state_reset();
        heap_setup();
        // The allocation cursor and live count start at zero; after a scan, tests expect the
        // cursor to be back at heap_start and nothing left live.
        kaslr_heap_next = 0;
        kaslr_heap_live_count = 0;
        active_boot_params = m.bp();
        // RDRAND only: each call takes the next scripted value.
        fake_cpuid_entry table[] = {
            {0, 0, true, {1, 0, 0, 0}},
            {1, 0, true, {0x600, 0, 1u << 30, 0}},
        };
        fake_hw_set_cpuid(table, 2);
        // Cleared so the feature record is filled again from the CPUID table above rather than
        // kept from an earlier test.
        cpu_feature_record_filled = 0;
        // Sixty-four scripted RDRAND results; the factor i + 1 keeps every value distinct and
        // non-zero.
        for (u64 i = 0; i < 64; i++)
            fake_hw_state().rdrand_values.push_back(0x9e3779b97f4a7c15ull * (i + 1));
        // The init_size of 0x2000000 (32 MiB) sets the end of the decompression window at output +
        // 32 MiB.
        m.bp()->hdr.init_size = 0x2000000;
        m.bp()->e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
        // Entry 1 covers [1 MiB, 2 GiB), since its length is 2 GiB - 1 MiB.
        m.bp()->e820_table[1] = {1 * MiB, 2 * GiB - 1 * MiB, E820_TYPE_RAM};
        m.bp()->e820_entries = 2;
    }
    ~Kaslr() override
    {
        // Cleared so a later test that does not use this fixture cannot read through a pointer
        // into a destroyed machine.
        active_boot_params = nullptr;
        kaslr_state_reset();
    }

    // Lists the slots in index order from 0 to placement_slot_total. The tests compare these lists
    // element by element, so the order of slot_at matters as well as the set of slots.
    std::vector<u64> candidates()
    {
        std::vector<u64> out;
        for (u64 r = 0; r < placement_slot_total; r++)
            out.push_back(slot_at(r));
        return out;
    }
    // Scans the copy of the line held in machine memory at CMDLINE, with its length taken from
    // strlen and no terminator counted.
    void scan(const char* line)
    {
        m.set_cmdline(line);
        kaslr_scan_memory_options(reinterpret_cast<const char*>(m.at(placement_machine::CMDLINE)), strlen(line));
    }
};

TEST_F(Kaslr, MemoryOptions)
{
    // The all-ones value is what memory_limit holds when no option sets a limit.
    const u64 NO_LIMIT = ~(u64)0;
    // A row's expected results show the parsing rules. A bare size such as memmap=512M becomes a
    // limit, while @, exactmap and an unknown first element add nothing. hugepages counts only
    // after hugepagesz=1G. The last mem= wins. A line starting with -- stops the scan with a
    // warning.
    struct {
        const char* line;
        // The memmap ranges in the order they were added, read from avoid_regions starting at
        // AVOID_MEMMAP_BEGIN.
        std::vector<mem_region> ranges;
        // Expected memmap_overflow. Five ranges in one option keep four and set the flag, but the
        // fifth range given as a separate option keeps four without setting it.
        bool overflow;
        u64 limit;
        u64 gb_pages;
        // The exact serial text, empty when no warning is printed.
        std::string warnings;
    } cases[] = {
        {"memmap=64M$256M", {{256 * MiB, 64 * MiB}}, false, NO_LIMIT, 0, ""},
        {"memmap=64M#1G memmap=4K!0x100000", {{1 * GiB, 64 * MiB}, {1 * MiB, 4096}}, false, NO_LIMIT, 0, ""},
        {"memmap=512M", {}, false, 512 * MiB, 0, ""},
        {"memmap=64M@256M", {}, false, NO_LIMIT, 0, ""},
        {"memmap=exactmap,64M$256M", {}, false, NO_LIMIT, 0, ""},
        {"memmap=x,64M$256M", {}, false, NO_LIMIT, 0, ""},
        // A reserved range at address 0 is taken as a memory limit, on purpose.
        {"memmap=64M$0", {}, false, 64 * MiB, 0, ""},
        {"memmap=1M#2M,1M#4M,1M#6M,1M#8M,1M#10M",
         {{2 * MiB, 1 * MiB}, {4 * MiB, 1 * MiB}, {6 * MiB, 1 * MiB}, {8 * MiB, 1 * MiB}}, true, NO_LIMIT, 0, ""},
        {"memmap=1M#2M,1M#4M,1M#6M,1M#8M memmap=1M#10M",
         {{2 * MiB, 1 * MiB}, {4 * MiB, 1 * MiB}, {6 * MiB, 1 * MiB}, {8 * MiB, 1 * MiB}}, false, NO_LIMIT, 0, ""},
        {"memmap", {}, false, NO_LIMIT, 0, ""},
        {"hugepagesz=1G hugepages=4", {}, false, NO_LIMIT, 4, ""},
        {"hugepagesz=1G hugepages=0x10", {}, false, NO_LIMIT, 16, ""},
        {"hugepages=4 hugepagesz=1G", {}, false, NO_LIMIT, 0, ""},
        {"hugepagesz=2M hugepages=4", {}, false, NO_LIMIT, 0, ""},
        {"hugepagesz=1G hugepagesz=1G hugepages=2", {}, false, NO_LIMIT, 2,
         placement_machine::warning(KASLR_REPEATED_GB_PAGES_MESSAGE)},
        {"hugepagesz=1G default_hugepages=3 hugepages_x=5", {}, false, NO_LIMIT, 0, ""},
        {"mem=nopentium", {}, false, NO_LIMIT, 0, ""},
        {"mem=4G mem=8G", {}, false, 8 * GiB, 0, ""},
        {"mem=8G mem=4G", {}, false, 4 * GiB, 0, ""},
        {"mem=0 memmap=64M$256M mem=1G", {}, false, NO_LIMIT, 0, ""},
        {"mem", {}, false, NO_LIMIT, 0, ""},
        {"-- memmap=64M$256M", {}, false, NO_LIMIT, 0, placement_machine::warning(KASLR_ONLY_DASHES_MESSAGE)},
        {"xmem=1 hugepagesz=1G hugepages=2", {}, false, NO_LIMIT, 2, ""},
        {"  \t memmap=\"64M$256M\" mem=1G", {{256 * MiB, 64 * MiB}}, false, 1 * GiB, 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        kaslr_state_reset();
        m.serial.clear();
        scan(c.line);
        // The slice covers exactly memmap_region_count entries, so a stale entry beyond the count
        // is never compared.
        std::vector<mem_region> ranges(avoid_regions + AVOID_MEMMAP_BEGIN, avoid_regions + AVOID_MEMMAP_BEGIN + memmap_region_count);
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(memmap_overflow, c.overflow);
        EXPECT_EQ(memory_limit, c.limit);
        EXPECT_EQ(gb_pages_wanted, c.gb_pages);
        EXPECT_EQ(m.serial, c.warnings);
        // The copy is released: the scan's allocator is empty again.
        EXPECT_EQ(kaslr_heap_live_count, 0u);
        EXPECT_EQ(kaslr_heap_next, heap_start);
    }
}

TEST_F(Kaslr, LineThatDoesNotFitTheHeapStops)
{
    // Only 16 bytes of heap are available, too few for a copy of the 22-byte line, so the scan
    // must stop.
    heap_limit = heap_start + 16;
    m.set_cmdline("mem=1G memmap=64M$256M");
    bool halted = fake_hw_runs_to_halt([&] {
        // 22 is the length of "mem=1G memmap=64M$256M": 6 characters, a space, then 15.
        kaslr_scan_memory_options(reinterpret_cast<const char*>(m.at(placement_machine::CMDLINE)), 22);
    });
    EXPECT_TRUE(halted);
    EXPECT_EQ(m.serial, placement_machine::fatal(KASLR_TMP_CMDLINE_MESSAGE));
}

TEST_F(Kaslr, NokaslrChangesNothing)
{
    for (bool no_line : {false, true}) {
        SCOPED_TRACE(no_line);
        m.serial.clear();
        m.set_cmdline("console=ttyS0 nokaslr");
        if (no_line)
            m.bp()->hdr.cmd_line_ptr = 0, m.bp()->ext_cmd_line_ptr = 0;
        u64 output = 0x1000000, virt = 0x1000000;
        kaslr_choose_location(0x1800000, &output, 0x1000000, &virt);
        EXPECT_EQ(output, 0x1000000u);
        EXPECT_EQ(virt, 0x1000000u);
        // With nokaslr the randomisation flag in loadflags stays clear and both addresses are
        // returned unchanged.
        EXPECT_EQ(m.bp()->hdr.loadflags & LOADFLAG_KASLR, 0);
        EXPECT_EQ(m.serial, placement_machine::warning(KASLR_NOKASLR_MESSAGE));
    }
}

TEST_F(Kaslr, ChoosesAFreeSlotAndAVirtualOffset)
{
    m.set_cmdline("console=ttyS0 memmap=64M$256M");
    // The input is at 20 MiB and the image is 32 MiB; with output at 16 MiB and init_size 32 MiB,
    // the decompressor's region runs from 20 MiB to 48 MiB.
    constexpr u64 input = 0x1400000, size = 0x2000000;
    u64 output = 0x1000000, virt = 0x1000000;
    kaslr_choose_location(input, &output, size, &virt);

    EXPECT_TRUE(m.bp()->hdr.loadflags & LOADFLAG_KASLR);
    EXPECT_EQ(m.serial, "");
    // The avoid list as the data model orders it.
    EXPECT_EQ(avoid_regions[AVOID_DECOMPRESSOR], (mem_region{input, 0x1000000 + 0x2000000 - input}));
    // Length 30 is the 29 characters of "console=ttyS0 memmap=64M$256M" plus the terminating NUL.
    EXPECT_EQ(avoid_regions[AVOID_CMDLINE], (mem_region{placement_machine::CMDLINE, 30}));
    EXPECT_EQ(avoid_regions[AVOID_BOOTPARAMS], (mem_region{placement_machine::BOOT_PARAMS, 4096}));
    EXPECT_EQ(avoid_regions[AVOID_MEMMAP_BEGIN], (mem_region{256 * MiB, 64 * MiB}));

    auto c = candidates();
    EXPECT_NE(std::find(c.begin(), c.end(), output), c.end());
    EXPECT_EQ(output % (2 * MiB), 0u);
    EXPECT_GE(output, 0x3000000u);  // above the decompression window
    // The 32 MiB image must lie wholly below the reserved [256 MiB, 320 MiB) range or wholly above
    // it.
    EXPECT_TRUE(output + size <= 256 * MiB || output >= 320 * MiB);
    EXPECT_EQ(virt % (2 * MiB), 0u);
    EXPECT_GE(virt, 0x1000000u);
    // The virtual offset is 2 MiB aligned and lies between 16 MiB and 1 GiB minus the image size.
    EXPECT_LE(virt, 1 * GiB - size);
}

// Every candidate the driver can pick, for a fixed machine: RAM from 1 MiB,
// the decompressor's window [20 MiB, 48 MiB), boot_params and the command
// line at 2032 MiB, and the options of each line.
TEST_F(Kaslr, EveryCandidateOfTheDriver)
{
    // A run of num consecutive 2 MiB slots starting at addr.
    struct area {
        u64 addr;
        u64 num;
    };
    struct {
        const char* line;
        u64 ram_end;
        std::vector<area> areas;
        // gb_pages_wanted after placement, counting the 1 GiB pages it did not keep.
        u64 gb_pages_left;
    } cases[] = {
        // The gap below the memmap range holds the image; the window's own
        // gap below it (4 MiB) does not.
        {"memmap=64M$256M mem=384M", 2 * GiB, {{48 * MiB, 97}, {320 * MiB, 25}}, 0},
        // The region below boot_params is too short to give up a 1 GiB page;
        // the one above it keeps [2 GiB, 3 GiB) free, and its head below
        // 2 GiB (14 MiB) cannot hold the image.  Of five pages wanted, the
        // three that leave memory behind them are kept.
        {"hugepagesz=1G hugepages=1", 6 * GiB, {{48 * MiB, 985}, {3 * GiB, 1529}}, 0},
        {"hugepagesz=1G hugepages=5", 6 * GiB, {{48 * MiB, 985}, {5 * GiB, 505}}, 2},
        // A limit inside the top region, and a reserved range cut by it.
        {"mem=3G memmap=1G$2560M", 6 * GiB, {{48 * MiB, 985}, {2034 * MiB, 256}}, 0},
    };
    // Worked example for the first row. Slots start at 48 MiB, and the last must end by 256 MiB,
    // giving (240 - 48) / 2 + 1 = 97. Above the reserved range, 320 to 368 MiB under mem=384M
    // gives 25. In the other rows, 48 MiB up to boot_params at 2032 MiB gives (2016 - 48) / 2 + 1
    // = 985.
    constexpr u64 size = 16 * MiB, input = 20 * MiB;
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        kaslr_state_reset();
        m.serial.clear();
        // Only the end of the second RAM entry changes from row to row; it still starts at 1 MiB.
        m.bp()->e820_table[1] = {1 * MiB, c.ram_end - 1 * MiB, E820_TYPE_RAM};
        m.bp()->hdr.init_size = 0x2000000;
        m.set_cmdline(c.line);
        u64 output = 16 * MiB, virt = 16 * MiB;
        kaslr_choose_location(input, &output, size, &virt);

        std::vector<u64> expected;
        for (auto& a : c.areas)
            for (u64 i = 0; i < a.num; i++)
                expected.push_back(a.addr + i * 2 * MiB);
        auto got = candidates();
        EXPECT_EQ(got, expected);
        // Each expected area is one contiguous slot range.
        EXPECT_EQ(placement_slot_range_count, c.areas.size());
        EXPECT_EQ(gb_pages_wanted, c.gb_pages_left);
        EXPECT_NE(std::find(got.begin(), got.end(), output), got.end());
        EXPECT_EQ(m.serial, "");
    }
}

TEST_F(Kaslr, MinimumIsTheOutputCappedAt512M)
{
    for (u64 start : {16 * MiB, 17 * MiB, 1 * GiB}) {
        SCOPED_TRACE(start);
        kaslr_state_reset();
        m.set_cmdline("quiet");
        u64 output = start, virt = 0x1000000;
        // The running image lies high, out of the way of the lowest slots.
        kaslr_choose_location(1536 * MiB, &output, 0x1000000, &virt);
        auto c = candidates();
        ASSERT_FALSE(c.empty());
        // The output is rounded up to 2 MiB and capped at 512 MiB: 16 MiB stays 16 MiB, 17 MiB
        // becomes 18 MiB, and 1 GiB becomes 512 MiB.
        u64 expected_min = std::min<u64>((start + 2 * MiB - 1) & ~(2 * MiB - 1), 512 * MiB);
        EXPECT_EQ(*std::min_element(c.begin(), c.end()), expected_min);
    }
}

TEST_F(Kaslr, PhysicalChoiceGivenUp)
{
    struct {
        const char* name;
        const char* line;
        bool no_ram;
    } cases[] = {
        {"memmap_overflow", "memmap=1M#2G,1M#4G,1M#6G,1M#8G,1M#10G", false},
        {"no_usable_memory", "quiet", true},
        {"limit_below_minimum", "mem=20M", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        kaslr_state_reset();
        m.serial.clear();
        // loadflags is cleared so the check below shows that randomisation still marks the flag.
        m.bp()->hdr.loadflags = 0;
        m.bp()->e820_entries = c.no_ram ? 0 : 2;
        m.set_cmdline(c.line);
        u64 output = 0x1000000, virt = 0x1000000;
        kaslr_choose_location(0x1400000, &output, 0x1000000, &virt);
        // The physical choice falls back to the loader's address and the warning is printed, but
        // the virtual offset is still randomised within its window.
        EXPECT_EQ(output, 0x1000000u);
        EXPECT_EQ(m.serial, placement_machine::warning(KASLR_NO_REGION_MESSAGE));
        EXPECT_TRUE(m.bp()->hdr.loadflags & LOADFLAG_KASLR);
        EXPECT_EQ(virt % (2 * MiB), 0u);
        EXPECT_LE(virt, 1 * GiB - 0x1000000);
    }
}

// Records the walk never reached could lie on any candidate: a list that
// cannot be followed to its end leaves the loader's address in place.
TEST_F(Kaslr, SetupDataListThatDoesNotEndKeepsTheLoadersAddress)
{
    // The records sit 2 MiB above FW_BASE.
    constexpr u64 RECORDS = placement_machine::FW_BASE + 0x200000;
    const struct {
        const char* name;
        void (*build)(placement_machine&);
        // Whether the physical output is expected to move away from the loader's address.
        bool randomised;
    } cases[] = {
        {"list_that_ends",
         [](placement_machine& m) {
             // Two hundred records are followed to their end, while the 300-record row is not, so
             // the walk's bound lies between those two counts.
             for (u64 i = 0; i < 200; i++)
                 m.add_setup_data(RECORDS + i * 32, 99, nullptr, 0);
         },
         true},
        {"loop",
         [](placement_machine& m) {
             m.add_setup_data(RECORDS, 99, nullptr, 0);
             m.add_setup_data(RECORDS + 0x100, 99, nullptr, 0);
             m.put_value(RECORDS + 0x100, u64{RECORDS});  // the second record's next: back to the first
         },
         false},
        {"300_records",
         [](placement_machine& m) {
             for (u64 i = 0; i < 300; i++)
                 m.add_setup_data(RECORDS + i * 32, 99, nullptr, 0);
         },
         false},
        {"over_long_record",
         [](placement_machine& m) {
             m.add_setup_data(RECORDS, 99, nullptr, 0);
             // A record length of 65 MiB counts as over-long and makes the walk give up.
             m.put_value(RECORDS + offsetof(setup_data, len), (u32)(65u << 20));
         },
         false},
        // This processor has no width leaf: 52 bits, the page tables' own.
        {"record_beyond_the_address_width",
         [](placement_machine& m) {
             m.add_setup_data(RECORDS, 99, nullptr, 0);
             // Offset 0 is the next field, so the walk meets an address at 2^52.
             m.put_value(RECORDS, u64{1} << 52);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kaslr_state_reset();
        m.serial.clear();
        m.bp()->hdr.loadflags = 0;
        // setup_data is cleared first so the list holds only the records that build adds.
        m.bp()->hdr.setup_data = 0;
        c.build(m);
        m.set_cmdline("quiet");
        u64 output = 0x1000000, virt = 0x1000000;
        kaslr_choose_location(0x1400000, &output, 0x1000000, &virt);
        EXPECT_TRUE(m.bp()->hdr.loadflags & LOADFLAG_KASLR);
        EXPECT_EQ(virt % (2 * MiB), 0u);
        EXPECT_LE(virt, 1 * GiB - 0x1000000);
        if (c.randomised) {
            EXPECT_EQ(m.serial, "");
            EXPECT_NE(output, 0x1000000u);
        } else {
            EXPECT_EQ(output, 0x1000000u);
            EXPECT_EQ(m.serial, placement_machine::warning(KASLR_SETUP_DATA_MESSAGE));
        }
    }
}

TEST_F(Kaslr, SratConfinesThePlacement)
{
    constexpr u64 FW = placement_machine::FW_BASE;
    // Firmware tables chain together: an RSDP at FW + 0x10000 points to an RSDT, whose single
    // entry is the SRAT.
    m.put_value(FW + 0x10000, make_rsdp(0, (u32)(FW + 0x11000), 0));
    put_root(m, FW + 0x11000, "RSDT", {FW + 0x20000}, 4);
    // The SRAT gives a 64 MiB range at 1 GiB without the hot-pluggable flag, and all of [0, 1 GiB)
    // as hot-pluggable. Placement is then confined to the 64 MiB range.
    srat_bytes().add(mem_affinity(1 * GiB, 64 * MiB, 0)).add(mem_affinity(0, 1 * GiB, ACPI_SRAT_MEM_HOT_PLUGGABLE)).put(m, FW + 0x20000);
    m.bp()->acpi_rsdp_addr = FW + 0x10000;
    for (const char* line : {"quiet", "acpi=off", "acpi=offline"}) {
        SCOPED_TRACE(line);
        kaslr_state_reset();
        m.set_cmdline(line);
        u64 output = 0x1000000, virt = 0x1000000;
        kaslr_choose_location(0x1400000, &output, 0x1000000, &virt);
        // Only the exact option acpi=off stops the SRAT from being read; acpi=offline confines
        // placement like quiet.
        bool confined = std::string(line) != "acpi=off";
        EXPECT_EQ(immovable_region_count, confined ? 1 : 0);
        if (confined) {
            // With a 16 MiB image in the 64 MiB range, (64 - 16) / 2 + 1 = 25 slots run from 1 GiB
            // to 1 GiB + 48 MiB.
            EXPECT_EQ(candidates(), (std::vector<u64>{1 * GiB + 0, 1 * GiB + 2 * MiB, 1 * GiB + 4 * MiB, 1 * GiB + 6 * MiB,
                                                      1 * GiB + 8 * MiB, 1 * GiB + 10 * MiB, 1 * GiB + 12 * MiB,
                                                      1 * GiB + 14 * MiB, 1 * GiB + 16 * MiB, 1 * GiB + 18 * MiB,
                                                      1 * GiB + 20 * MiB, 1 * GiB + 22 * MiB, 1 * GiB + 24 * MiB,
                                                      1 * GiB + 26 * MiB, 1 * GiB + 28 * MiB, 1 * GiB + 30 * MiB,
                                                      1 * GiB + 32 * MiB, 1 * GiB + 34 * MiB, 1 * GiB + 36 * MiB,
                                                      1 * GiB + 38 * MiB, 1 * GiB + 40 * MiB, 1 * GiB + 42 * MiB,
                                                      1 * GiB + 44 * MiB, 1 * GiB + 46 * MiB, 1 * GiB + 48 * MiB}));
        }
    }
}

TEST(KaslrVirtual, WindowAndItsEdges)
{
    struct {
        u64 size;
        u64 slots;  // distinct virtual addresses
    } cases[] = {
        {0x1000000, (0x3f000000 - 0x1000000) / 0x200000 + 1},
        {0x1000001, (0x3f000000 - 0x1200000) / 0x200000 + 1},  // rounded up to 2 MiB first
        {0x3f000000, 1},
        // Larger than the window: 16 MiB, never an underflowed slot count.
        {0x3f200000, 1},
        {~(u64)0 - 0x1000, 1},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.size);
        // r runs two past the slot count so the wrap-around of the random value modulo the count
        // is checked.
        for (u64 r = 0; r < c.slots + 2; r++)
            EXPECT_EQ(kaslr_virtual_address(c.size, r), 0x1000000 + (r % c.slots) * 0x200000);
        // An all-ones random value must also reduce modulo the count without overflow.
        EXPECT_EQ(kaslr_virtual_address(c.size, ~(u64)0), 0x1000000 + (~(u64)0 % c.slots) * 0x200000);
    }
}

TEST_F(Kaslr, RsdpLocateOrder)
{
    auto r = make_rsdp(0, 0x1000, 0);
    // A valid RSDP is placed at 0xe0040 in the BIOS area; it is the answer when neither the
    // command line nor the loader gives an address.
    m.put_value(0xe0040, r);
    struct {
        const char* line;
        u64 loader;
        u64 expected;
    } cases[] = {
        {"acpi_rsdp=0x7f5000", 0x9000, 0x7f5000},  // not checked for a signature
        {"acpi_rsdp=7f5000", 0, 0x7f5000},
        {"acpi_rsdp=zz", 0x9000, 0x9000},
        {"acpi_rsdp=0", 0x9000, 0x9000},
        {"acpi_rsdp=", 0, 0xe0040},
        // 19 characters: longer than any address; ignored rather than cut.
        {"acpi_rsdp=0x0000000000007f5000", 0x9000, 0x9000},
        {"acpi_rsdp=0x00000000007f5000", 0x9000, 0x7f5000},
        {"quiet", 0, 0xe0040},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        m.set_cmdline(c.line);
        m.bp()->acpi_rsdp_addr = c.loader;
        EXPECT_EQ(rsdp_locate(), c.expected);
    }
}

}  // namespace

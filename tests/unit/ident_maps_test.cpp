#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decompressor/active_boot_params.h"
#include "pagetables/ident_maps.h"
#include "pagetables/pt_regs.h"
#include "tests/unit/page_table_fixture.h"

namespace {

constexpr u64 MiB = 1ull << 20;

// One 8 MiB host arena, 2 MiB-aligned, holds what the set-up maps: the
// "image" with its page-table area, boot_params, the command line and the
// setup_data records, so a test can name the 2 MiB pages they lie in.
class IdentMapsSetup : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        reset_page_table_globals();
        set_paging_depth(five());
        head = arena.addr(0x10000);
        area = arena.addr(2 * MiB);  // the image runs from head to area + 18 pages
        bp = reinterpret_cast<boot_params*>(arena.mem + 5 * MiB);
        char* line = reinterpret_cast<char*>(arena.mem + 6 * MiB + 0x100);
        std::strcpy(line, "console=ttyS0");
        bp->hdr.cmd_line_ptr = (u32)(uintptr_t)line;
        bp->ext_cmd_line_ptr = (u32)((uintptr_t)line >> 32);
    }
    void TearDown() override
    {
        reset_page_table_globals();
        active_boot_params = nullptr;
    }

    bool five() const { return GetParam(); }
    bool mapped(u64 va) const { return walk(top_level_table, va, five()).mapped; }

    void add_record(u64 offset, u32 len)
    {
        auto* rec = reinterpret_cast<setup_data*>(arena.mem + offset);
        rec->next = bp->hdr.setup_data;
        rec->len = len;
        bp->hdr.setup_data = arena.addr(offset);
    }

    // Tables of a loader outside the page-table area, mapping nothing.
    void enter_on_loader_tables()
    {
        u64 top = loader.addr();
        if (five()) {
            loader.page(0)[0] = loader.addr(0x1000) | 0x63;
        }
        fake_hw_state().cr3 = top;
    }

    console_capture console;
    host_pages arena{2048, 2 * MiB};  // 8 MiB
    host_pages loader{2};
    u64 head = 0, area = 0;
    boot_params* bp = nullptr;
};

TEST_P(IdentMapsSetup, FromALoadersTablesBuildsAFreshHierarchyFromAll17Pages)
{
    add_record(7 * MiB, 0x10);
    add_record(3 * MiB + 0x800, 0x100000);  // reaches into the next 2 MiB page
    enter_on_loader_tables();

    ident_maps_setup_at(bp, head, area);

    EXPECT_EQ(pgt_buffer.base, area);
    EXPECT_EQ(pgt_buffer.size, 0x11000u);
    EXPECT_EQ(top_level_table, area);
    EXPECT_EQ(fake_hw_state().cr3, area);
    EXPECT_EQ(active_boot_params, bp);
    for (u64 off : {u64(0), 2 * MiB, 3 * MiB, 4 * MiB, 5 * MiB, 6 * MiB, 7 * MiB})
        EXPECT_TRUE(mapped(arena.addr(off))) << std::hex << off;
    EXPECT_EQ(ident_map_info.page_flag, LEAF_ENTRY_FLAGS);
    EXPECT_EQ(ident_map_info.kernpg_flag, TABLE_ENTRY_FLAGS);
    EXPECT_EQ(image_head_address, head);
}

TEST_P(IdentMapsSetup, OnThe32BitEntrysTablesExtendsThemWithPages6To16)
{
    // The 32-bit entry's tables in pages 0-5, already mapping the arena.
    page_buffer entry_pages{area + 0x1000, 5 * 0x1000, 0};
    x86_mapping_info entry_info = request_over(&entry_pages);
    u64 top = area;
    if (five()) {
        // After a switch to 5 levels the top-level table is page 17 and
        // its entry 0 leads to the entry's level-4 table in page 0.
        top = area + 17 * 0x1000;
        reinterpret_cast<u64*>(top)[0] = area | 0x63;
        set_paging_depth(false);
    }
    ASSERT_EQ(kernel_ident_mapping_init(&entry_info, reinterpret_cast<u64*>(area), arena.addr(), arena.addr(8 * MiB)), 0);
    set_paging_depth(five());
    fake_hw_state().cr3 = top;

    ident_maps_setup_at(bp, head, area);

    EXPECT_EQ(top_level_table, top);
    EXPECT_EQ(pgt_buffer.base, area + 6 * 0x1000);
    EXPECT_EQ(pgt_buffer.size, 0xb000u);
    EXPECT_EQ(pgt_buffer.used, 0u);  // everything was mapped already
    EXPECT_TRUE(mapped(arena.addr(5 * MiB)));
}

TEST_P(IdentMapsSetup, ALongSetupDataListStopsAtTheWalkersLimitAndACycleEndsIt)
{
    // A record that leads back to itself: the walk ends, the set-up goes on.
    add_record(7 * MiB, 0x10);
    reinterpret_cast<setup_data*>(arena.mem + 7 * MiB)->next = arena.addr(7 * MiB);
    enter_on_loader_tables();
    ident_maps_setup_at(bp, head, area);
    EXPECT_TRUE(mapped(arena.addr(7 * MiB)));
    EXPECT_EQ(fake_hw_state().cr3, top_level_table);
}

TEST_P(IdentMapsSetup, NeitherARecordNorACommandLineBeyondTheAddressLimitIsReadOrMapped)
{
    // Above every host address (the arena's included, so the limit keeps
    // it in reach): reading a record there would crash the test.
    constexpr u64 far = 1ull << 47;
    const u64 far_line = far + 2 * MiB + 0x100;
    add_record(7 * MiB, 0x10);
    reinterpret_cast<setup_data*>(arena.mem + 7 * MiB)->next = far;
    bp->hdr.cmd_line_ptr = (u32)far_line;
    bp->ext_cmd_line_ptr = (u32)(far_line >> 32);
    address_limit_at_entry = far;
    enter_on_loader_tables();
    ident_maps_setup_at(bp, head, area);
    EXPECT_TRUE(mapped(arena.addr(7 * MiB)));
    EXPECT_FALSE(mapped(far));
    EXPECT_FALSE(mapped(far_line));
    EXPECT_EQ(fake_hw_state().cr3, top_level_table);
}

INSTANTIATE_TEST_SUITE_P(Depth, IdentMapsSetup, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FiveLevel" : "FourLevel"; });

// The handler and ident_map_add over a small buffer of their own.
class PageFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_page_table_globals();
        ident_map_info = request_over(&pgt_buffer);
        pgt_buffer = pool.buf;
        top_level_table = pool.addr();
        pgt_buffer.used = 0x1000;  // page 0 is the top-level table
        fake_hw_state().cr3 = top_level_table;
        image_head_address = 0x100000;
        regs.ip = 0x123456;
    }
    void TearDown() override { reset_page_table_globals(); }

    bool mapped(u64 top, u64 va) const { return walk(top, va, false).mapped; }
    // Runs the handler; true when it stopped the machine.
    bool fault(u64 cr2, u64 error_code)
    {
        fake_hw_state().cr2 = cr2;
        return fake_hw_runs_to_halt([&] { page_fault_handle(&regs, error_code); });
    }

    console_capture console;
    host_pages pool{8};
    pt_regs regs{};
};

TEST_F(PageFault, ANotPresentSupervisorAccessMapsThe2MiBAroundIt)
{
    struct {
        u64 cr2, error_code;
    } cases[] = {
        {0x40123456, 0x0},   // read
        {0x40523456, 0x2},   // write
        {0x40a00000, 0x10},  // fetch, at a 2 MiB boundary
        {0x41000010, 0x12},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.cr2);
        ASSERT_FALSE(fault(c.cr2, c.error_code));
        u64 page = c.cr2 & ~(2 * MiB - 1);
        EXPECT_TRUE(mapped(top_level_table, page));
        EXPECT_TRUE(mapped(top_level_table, page + 2 * MiB - 1));
        EXPECT_FALSE(mapped(top_level_table, page - 1));
        EXPECT_FALSE(mapped(top_level_table, page + 2 * MiB));
    }
    EXPECT_EQ(console.text(), "");
}

TEST_F(PageFault, ProtectionUserAndReservedBitFaultsAreReportedExactly)
{
    for (u64 error_code : {0x1ull, 0x4ull, 0x8ull, 0x9ull, 0xbull}) {
        console.pc.com1.sent.clear();
        SCOPED_TRACE(error_code);
        u64 used = pgt_buffer.used;
        ASSERT_TRUE(fault(0xfee01234, error_code));
        char expected[512];
        std::snprintf(expected, sizeof expected,
                      "Unexpected page-fault:\r\nError Code: %016llx\r\nCR2: 0x00000000fee01234\r\n"
                      "RIP relative to _head: 0x0000000000023456\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted",
                      (unsigned long long)error_code);
        EXPECT_EQ(console.text(), expected);
        EXPECT_EQ(pgt_buffer.used, used);
    }
}

TEST_F(PageFault, AnAddressNoIdentityMapCanHoldIsReportedInsteadOfFaultingForEver)
{
    for (u64 cr2 : {~0ull - 0xff, ~0ull - 2 * MiB + 1, 1ull << 52, 0xffff800000000000ull}) {
        console.pc.com1.sent.clear();
        SCOPED_TRACE(cr2);
        ASSERT_TRUE(fault(cr2, 0));
        EXPECT_EQ(console.text().rfind("Unexpected page-fault:\r\nError Code: 0000000000000000\r\nCR2: 0x", 0), 0u);
        EXPECT_EQ(pgt_buffer.used, 0x1000u);
        EXPECT_EQ(pool.page(0)[0], 0u);
    }
    // With an encryption bit at 47 the identity map ends below it.
    phys_addr_mask &= ~(1ull << 47);
    EXPECT_TRUE(fault(1ull << 47, 0));
    EXPECT_FALSE(fault((1ull << 47) - 1, 0));
}

TEST_F(PageFault, WhileAFreshTableIsBuiltTheTablesInCr3GetTheMappingToo)
{
    host_pages active{1};
    fake_hw_state().cr3 = active.addr() | 0x18;  // cache-control bits in CR3
    ASSERT_FALSE(fault(0x80000000, 0));
    EXPECT_TRUE(mapped(top_level_table, 0x80000000));
    EXPECT_TRUE(mapped(active.addr(), 0x80000000));
}

TEST_F(PageFault, RunningOutOfPagesStopsWithTheBuildersMessage)
{
    pgt_buffer.size = pgt_buffer.used + 0x1000;  // one page: a level-3 table, no level-2
    ASSERT_TRUE(fault(0x80000000, 0));
    EXPECT_EQ(console.text(), "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

TEST_F(PageFault, RangesThatWrapOrPassTheLimitStopThereAndMapNothingFromZero)
{
    ident_map_add(~0ull - 0xff, ~0ull - 0xff + 0x800);  // the end wraps
    ident_map_add((1ull << 52) - 0x100, (1ull << 52) + 0x700);
    EXPECT_FALSE(mapped(top_level_table, 0));
    EXPECT_TRUE(mapped(top_level_table, (1ull << 52) - 1));
    EXPECT_EQ(console.text(), "");
}

}  // namespace

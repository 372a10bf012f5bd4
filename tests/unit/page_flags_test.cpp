/*
 * Tests page-flag updates on the decompressor's identity mapping, for four-level and five-level
 * paging selected by the test parameter. SetUp sets the paging depth, then maps a 2 MiB-aligned
 * host arena with one 2 MiB leaf. Table pages are drawn from a host buffer whose first page is the
 * top-level table. Each test calls page_clear_present, page_flags_update or page_clear_encryption,
 * then checks the result with the fixture's independent walk, the table pages used, and the fake
 * hardware's CR3 writes, fences and cache flushes. used_after_map records the buffer use after the
 * initial mapping, so tests can measure exactly what an update allocates.
 */
#include <gtest/gtest.h>

#include "confidential/sev/sev.h"
#include "tests/unit/page_table_fixture.h"

namespace {

constexpr u64 MiB = 1ull << 20;

// The decompressor's own mapping state over host memory: a 2 MiB-aligned
// arena whose pages are really there, so that the update's first read
// lands in memory.
class PageFlags : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        reset_page_table_globals();
        // The depth must be set before the mapping is built, because the builder indexes by
        // top_level_shift and p4d_entries.
        set_paging_depth(GetParam());
        fake_hw_reset();
        // The mapping info keeps a pointer to pgt_buffer, so the assignment on the next lines is
        // what it allocates from.
        ident_map_info = request_over(&pgt_buffer);
        top_level_table = tables.addr();
        // Page 0 of tables is the top-level table, so allocation starts at the second page.
        pgt_buffer = {tables.addr(0x1000), tables.size - 0x1000, 0};
        ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, tables.page(0), arena.addr(), arena.addr() + 2 * MiB), 0);
        used_after_map = pgt_buffer.used;
    }
    void TearDown() override
    {
        encryption_mask = 0;
        reset_page_table_globals();
    }
    walk_result at(u64 va) const { return walk(top_level_table, va, GetParam()); }

    // 512 pages aligned to 2 MiB cover exactly one 2 MiB leaf.
    host_pages arena{512, 2 * MiB};
    host_pages tables{8};
    u64 used_after_map = 0;
};

TEST_P(PageFlags, ClearingPresentSplitsTheLeafAndKeepsTheOther511Pages)
{
    u64 target = arena.addr(0x5000);
    ASSERT_EQ(page_clear_present(target), 0);

    // The split costs exactly one 4 KiB page, the new level-1 table.
    EXPECT_EQ(pgt_buffer.used, used_after_map + 0x1000);
    EXPECT_FALSE(at(target).mapped);
    for (u64 off = 0; off < 2 * MiB; off += 0x1000) {
        if (arena.addr(off) == target)
            continue;
        walk_result w = at(arena.addr(off));
        ASSERT_TRUE(w.mapped) << std::hex << off;
        EXPECT_EQ(w.level, 1u);
        EXPECT_EQ(w.phys, arena.addr(off));
        // Each of the other 511 entries has the leaf flags without bit 7, the page-size bit, which
        // has no place in a 4 KiB entry.
        EXPECT_EQ(w.entry & 0xfff, LEAF_ENTRY_FLAGS & ~0x80ull);
    }
    // Translations flushed after the split and after the change.
    EXPECT_EQ(fake_hw_state().cr3_writes, 2u);
    EXPECT_EQ(fake_hw_state().cr3, top_level_table);
    // Without an encryption bit no cache line is flushed.
    EXPECT_TRUE(fake_hw_state().clflushes.empty());
}

TEST_P(PageFlags, AnAlreadySplitRangeAllocatesNothingAndChangesOneEntry)
{
    ASSERT_EQ(page_clear_present(arena.addr(0x5000)), 0);
    u64 used = pgt_buffer.used;
    walk_result before = at(arena.addr(0x7000));

    // The unaligned address 0x7123 selects the page at 0x7000. Bit 0x10 is set and the write bit
    // is cleared.
    ASSERT_EQ(page_flags_update(arena.addr(0x7123), 0x10, PTE_WRITE), 0);

    EXPECT_EQ(pgt_buffer.used, used);
    EXPECT_EQ(at(arena.addr(0x7000)).entry, (before.entry | 0x10) & ~(u64)PTE_WRITE);
    EXPECT_EQ(at(arena.addr(0x8000)).entry & 0xfff, LEAF_ENTRY_FLAGS & ~0x80ull);
    // A later mapping of the same range keeps the split table.
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, (u64*)(uintptr_t)top_level_table, arena.addr(),
                                        arena.addr() + 2 * MiB),
              0);
    EXPECT_FALSE(at(arena.addr(0x5000)).mapped);
}

TEST_P(PageFlags, EncryptionChangesFlushThePageFirst)
{
    encryption_mask = 1ull << 47;
    u64 target = arena.addr(0x3000);
    ASSERT_EQ(page_flags_update(target, encryption_mask, 0), 0);
    ASSERT_EQ(page_clear_encryption(target + 8), 0);

    EXPECT_EQ(fake_hw_state().mfences, 2u);
    // Each of the two updates flushes one 4 KiB page in 64-byte lines: 2 × 64 = 128. target + 8
    // rounds down to the same page.
    ASSERT_EQ(fake_hw_state().clflushes.size(), 128u);
    for (unsigned i = 0; i < 64; i++)
        EXPECT_EQ(fake_hw_state().clflushes[i], target + i * 64);
    EXPECT_EQ(at(target).entry & encryption_mask, 0u);
}

TEST_P(PageFlags, NoPageLeftForTheSplitGivesMinus12AndLeavesTheLeaf)
{
    // Capacity is set equal to use, so the split cannot get a page; the result is -12 and the 2
    // MiB leaf stays.
    pgt_buffer.size = pgt_buffer.used;
    u64 target = arena.addr(0x5000);
    EXPECT_EQ(page_clear_present(target), -12);
    walk_result w = at(target);
    ASSERT_TRUE(w.mapped);
    EXPECT_EQ(w.level, 2u);
}

TEST_P(PageFlags, AnAddressTheTablesDoNotMapIsRefusedWithoutAWrite)
{
    // Host memory outside the arena: readable, but not in these tables.
    host_pages elsewhere{1};
    std::vector<u8> before(tables.mem, tables.mem + tables.size);
    // The result is -22, and the table pages are byte-for-byte unchanged.
    EXPECT_EQ(page_clear_present(elsewhere.addr()), -22);
    EXPECT_EQ(before, std::vector<u8>(tables.mem, tables.mem + tables.size));
}

INSTANTIATE_TEST_SUITE_P(Depth, PageFlags, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FiveLevel" : "FourLevel"; });

}  // namespace

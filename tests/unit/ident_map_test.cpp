#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/page_table_fixture.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

class IdentMap : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        reset_page_table_globals();
        set_paging_depth(five());
    }
    void TearDown() override { reset_page_table_globals(); }

    bool five() const { return GetParam(); }
    // Pages a first 2 MiB mapping takes in an empty hierarchy.
    unsigned first_mapping_pages() const { return five() ? 3 : 2; }

    int map(u64 start, u64 end) { return kernel_ident_mapping_init(&info, top.page(0), start, end); }
    walk_result at(u64 va) const { return walk(top.addr(), va, five()); }

    host_pages top{1};
    host_pages pool{32};
    x86_mapping_info info = request_over(&pool.buf);
};

TEST_P(IdentMap, RangeAcrossA2MiBBoundaryMapsBothPagesAsIdentityLeaves)
{
    ASSERT_EQ(map(2 * MiB - 0x1000, 2 * MiB + 0x1000), 0);

    for (u64 va : {u64(0), 2 * MiB - 0x1000, 2 * MiB, 4 * MiB - 1}) {
        walk_result w = at(va);
        ASSERT_TRUE(w.mapped) << std::hex << va;
        EXPECT_EQ(w.level, 2u);
        EXPECT_EQ(w.phys, va);
        EXPECT_EQ(w.entry & 0xfff, LEAF_ENTRY_FLAGS);
    }
    EXPECT_FALSE(at(4 * MiB).mapped);
    EXPECT_EQ(pool.pages_used(), first_mapping_pages());

    // Every entry on the way down points to its table with the table flags.
    u64 e = top.page(0)[0];
    EXPECT_EQ(e & 0xfff, TABLE_ENTRY_FLAGS);
}

TEST_P(IdentMap, MappingTheSameRangeAgainTakesNoPageAndWritesNothing)
{
    ASSERT_EQ(map(3 * GiB, 3 * GiB + 6 * MiB), 0);
    unsigned used = pool.pages_used();
    std::vector<u8> before(pool.mem, pool.mem + pool.size);
    std::vector<u8> top_before(top.mem, top.mem + top.size);

    ASSERT_EQ(map(3 * GiB + 1, 3 * GiB + 6 * MiB), 0);

    EXPECT_EQ(pool.pages_used(), used);
    EXPECT_EQ(before, std::vector<u8>(pool.mem, pool.mem + pool.size));
    EXPECT_EQ(top_before, std::vector<u8>(top.mem, top.mem + top.size));
}

TEST_P(IdentMap, RangesAcross1GiBAnd512GiBBoundariesAreFilledTableByTable)
{
    constexpr u64 T512 = 512 * GiB;
    ASSERT_EQ(map(T512 - 2 * MiB, T512 + 2 * MiB), 0);
    ASSERT_EQ(map(GiB - 2 * MiB, GiB + 2 * MiB), 0);
    for (u64 va : {T512 - 2 * MiB, T512, GiB - 2 * MiB, GiB}) {
        walk_result w = at(va);
        ASSERT_TRUE(w.mapped) << std::hex << va;
        EXPECT_EQ(w.phys, va);
    }
    EXPECT_FALSE(at(T512 + 2 * MiB).mapped);
    EXPECT_FALSE(at(T512 - 4 * MiB).mapped);
    // 4-level: the top-level table itself holds both level-4 entries.
    // 5-level: one top-level entry, one level-4 table with both.
    if (five()) {
        EXPECT_NE(top.page(0)[0], 0u);
        EXPECT_EQ(top.page(0)[1], 0u);
    } else {
        EXPECT_NE(top.page(0)[0], 0u);
        EXPECT_NE(top.page(0)[1], 0u);
    }
}

TEST_P(IdentMap, AnEmptyRangeMapsNothing)
{
    EXPECT_EQ(map(5 * MiB, 5 * MiB), 0);
    EXPECT_EQ(pool.pages_used(), 0u);
    EXPECT_FALSE(at(4 * MiB).mapped);
}

TEST_P(IdentMap, RunningOutOfPagesGivesMinus12AndLinksNoHalfFilledTable)
{
    for (unsigned free_pages = 0; free_pages < first_mapping_pages(); free_pages++) {
        SCOPED_TRACE(free_pages);
        std::memset(top.mem, 0, top.size);
        std::memset(pool.mem, 0, pool.size);
        pool.buf = {pool.addr(), free_pages * 0x1000ull, 0};

        EXPECT_EQ(map(0, 2 * MiB), -12);
        EXPECT_EQ(pool.pages_used(), free_pages);
        EXPECT_EQ(top.page(0)[0], 0u);  // nothing reachable from the top
        EXPECT_FALSE(at(0).mapped);
    }
    // With exactly enough the same request works.
    pool.buf = {pool.addr(), first_mapping_pages() * 0x1000ull, 0};
    EXPECT_EQ(map(0, 2 * MiB), 0);
    EXPECT_TRUE(at(0).mapped);
    // ...and the next page that is needed is one too many.
    EXPECT_EQ(map(2 * GiB, 2 * GiB + 1), -12);
}

TEST_P(IdentMap, TheTopOfTheAddressSpaceEndsTheWalkInsteadOfWrappingToZero)
{
    // The last two 2 MiB pages: every "next boundary" wraps to 0 up here.
    ASSERT_EQ(map(~0ull - 4 * MiB + 1, ~0ull), 0);
    EXPECT_TRUE(at(~0ull - 4 * MiB + 1).mapped);
    EXPECT_TRUE(at(~0ull).mapped);
    EXPECT_FALSE(at(0).mapped);
    EXPECT_EQ(top.page(0)[0], 0u);
}

TEST_P(IdentMap, ExistingLeavesAreNeverReplaced)
{
    ASSERT_EQ(map(0, 2 * MiB), 0);
    ASSERT_TRUE(at(0).mapped);
    // A second request with other leaf flags shows any rewrite.
    info.page_flag = LEAF_ENTRY_FLAGS | 0x8;
    ASSERT_EQ(map(0, 4 * MiB), 0);
    EXPECT_EQ(at(0).entry & 0xfff, LEAF_ENTRY_FLAGS);         // kept
    EXPECT_EQ(at(2 * MiB).entry & 0xfff, LEAF_ENTRY_FLAGS | 0x8);  // new
}

TEST_P(IdentMap, APresent1GiBLeafOfALoaderIsNotWrittenThrough)
{
    // A loader's level-3 table with a 1 GiB leaf: its address is memory,
    // not a table; the builder must leave both alone.
    host_pages loader_pud{1};
    host_pages victim{1};
    loader_pud.page(0)[0] = victim.addr() | 0x80 | 0x63;
    if (five()) {
        host_pages* p4d = new host_pages(1);
        p4d->page(0)[0] = loader_pud.addr() | 0x63;
        top.page(0)[0] = p4d->addr() | 0x63;
        ASSERT_EQ(map(0, 4 * MiB), 0);
        delete p4d;
    } else {
        top.page(0)[0] = loader_pud.addr() | 0x63;
        ASSERT_EQ(map(0, 4 * MiB), 0);
    }
    for (unsigned i = 0; i < 512; i++)
        ASSERT_EQ(victim.page(0)[i], 0u) << i;
    EXPECT_EQ(pool.pages_used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Depth, IdentMap, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FiveLevel" : "FourLevel"; });

TEST(PgtPageAlloc, HandsOutPagesInOrderUntilTheBufferEnds)
{
    page_buffer buf{0x100000, 0x3000, 0};
    EXPECT_EQ((u64)(uintptr_t)pgt_page_alloc(&buf), 0x100000u);
    EXPECT_EQ((u64)(uintptr_t)pgt_page_alloc(&buf), 0x101000u);
    EXPECT_EQ((u64)(uintptr_t)pgt_page_alloc(&buf), 0x102000u);
    EXPECT_EQ(pgt_page_alloc(&buf), nullptr);
    EXPECT_EQ(buf.used, 0x3000u);
}

}  // namespace

/*
 * Exercises a bump allocator over a fixed region: each block starts at the cursor heap_next, sizes
 * round up to multiples of 8, and heap_live_count counts blocks not yet released. Releasing the
 * last live block rewinds the cursor to heap_start. A request that would reach heap_limit fails
 * and leaves every later request failing until that rewind, and a heap_limit of 0 lifts the bound.
 */
#include <gtest/gtest.h>

#include <vector>

#include "decompressor/heap.h"

namespace {

class Heap : public ::testing::Test {
protected:
    void SetUp() override
    {
        heap_next = 0;
        heap_live_count = 0;
        heap_setup();
    }
    u64 at(void* p) { return (u64)(uintptr_t)p; }
};

TEST_F(Heap, RequestEndingExactlyAtTheLimitFails)
{
    EXPECT_EQ(heap_alloc(0x10000), nullptr);
    EXPECT_EQ(heap_live_count, 0);
    // Zeroing the cursor clears the failed state the refused request left, so the next block
    // starts at heap_start again.
    heap_next = 0;
    EXPECT_EQ(at(heap_alloc(0x10000 - 8)), heap_start);
}

TEST_F(Heap, BlocksAreEightByteAligned)
{
    EXPECT_EQ(at(heap_alloc(1)), heap_start);
    EXPECT_EQ(at(heap_alloc(8)), heap_start + 8);
    EXPECT_EQ(at(heap_alloc(3)), heap_start + 16);
    EXPECT_EQ(at(heap_alloc(0)), heap_start + 24);
    // A zero-size request takes no room, so the 5-byte block after it starts at the same address.
    EXPECT_EQ(at(heap_alloc(5)), heap_start + 24);
}

TEST_F(Heap, AfterAFailureEverythingFailsUntilAllIsReleased)
{
    void* a = heap_alloc(0x100);
    void* b = heap_alloc(0x200);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(heap_alloc(0x10000), nullptr);
    EXPECT_EQ(heap_alloc(8), nullptr);
    heap_free(a);
    EXPECT_EQ(heap_alloc(8), nullptr);
    heap_free(b);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(at(heap_alloc(8)), heap_start);
}

TEST_F(Heap, ReleaseOfEverythingRewinds)
{
    void* a = heap_alloc(24);
    void* b = heap_alloc(40);
    heap_free(a);
    // One block still live: the cursor stays behind the second block.
    EXPECT_EQ(at(heap_alloc(8)), at(b) + 40);
    heap_free(b);
    // Release only lowers the count: this second release of a balances the unnamed 8-byte block,
    // the count reaches 0 and the cursor rewinds.
    heap_free(a);
    EXPECT_EQ(heap_next, heap_start);
    EXPECT_EQ(at(heap_alloc(8)), heap_start);
}

TEST_F(Heap, NoLimitMeansEveryRequestSucceeds)
{
    heap_limit = 0;
    EXPECT_NE(heap_alloc(0x10000), nullptr);
    EXPECT_NE(heap_alloc(0x7fffffff), nullptr);
}

TEST_F(Heap, NegativeSizeIsRefusedWithoutMovingTheCursor)
{
    void* a = heap_alloc(16);
    EXPECT_EQ(heap_alloc(-64), nullptr);
    EXPECT_EQ(at(heap_alloc(8)), at(a) + 16);
}

// The unpacker's pattern: the stream record and workspace, released, then
// the program-header copy, each step starting from an empty heap, and no
// block ever overlapping another or the limit.
TEST_F(Heap, UnpackerPatternReusesTheWholeHeap)
{
    for (int round = 0; round < 3; round++) {
        void* stream = heap_alloc(0x60);
        void* work = heap_alloc(0x2548);
        ASSERT_EQ(at(stream), heap_start);
        ASSERT_GE(at(work), at(stream) + 0x60);
        ASSERT_LE(at(work) + 0x2548, heap_limit);
        heap_free(stream);
        heap_free(work);
        void* phdrs = heap_alloc(40 * 56);
        ASSERT_EQ(at(phdrs), heap_start);
        heap_free(phdrs);
    }
}

}  // namespace

// The firmware allocators, against the fake firmware: each claims exactly
// the address it chose, and gives its copy of the map back whatever happens.
#include "tests/unit/uefi_test_support.h"

#include "uefi_stub/alloc.h"

namespace {

constexpr u64 MiB = 1 << 20;
// Attributes that make a conventional region special-purpose; the SP rows expect each allocator to
// pass over such a region unless opt_nosoftreserve is set.
constexpr u64 SP = EFI_MEMORY_WB | EFI_MEMORY_SP;

enum class allocator { highest_below, lowest_above, random_slot };

// One table row: the map the fake firmware reports, the request, and the status and address the
// row expects; addr is compared only on success.
struct alloc_case {
    const char* name;
    allocator which;
    std::vector<fake_efi_region> map;
    u64 size, align;
    u64 low, high;  // the limit(s) the allocator takes
    u64 seed;
    bool nosoftreserve;
    unsigned refused_claims;  // the firmware refuses this many claims first
    efi_status_t status;
    u64 addr;
};

class Allocators : public UefiTest, public ::testing::WithParamInterface<alloc_case> {};

TEST_P(Allocators, ClaimTheChosenAddressAndGiveTheMapBack)
{
    const alloc_case& c = GetParam();
    // The fake's map is replaced whole, so each row sees only its own regions.
    fw().memory = c.map;
    opt_nosoftreserve = c.nosoftreserve;
    // Queues a failure for AllocatePages calls 1 to refused_claims, so the first N claims are
    // refused and later ones reach the fake's normal handling.
    for (unsigned i = 1; i <= c.refused_claims; i++)
        fake_firmware_fail(fake_efi_service::AllocatePages, i, EFI_OUT_OF_RESOURCES);

    // A value no row expects, so a failed call that writes addr anyway shows up below.
    u64 addr = 0xdeadbeef;
    efi_status_t status = 0;
    // random_slot takes the memory type as an argument, and passing EfiLoaderCode there checks
    // that the type is passed through; the other two allocators are expected to claim
    // EfiLoaderData.
    u32 memory_type = EfiLoaderData;
    switch (c.which) {
    case allocator::highest_below:
        status = efi_alloc_highest_below(fw().system_table, c.size, c.align, &addr, c.high);
        break;
    case allocator::lowest_above:
        status = efi_alloc_lowest_above(fw().system_table, c.size, c.align, &addr, c.low);
        break;
    case allocator::random_slot:
        memory_type = EfiLoaderCode;
        status = efi_alloc_random_slot(fw().system_table, c.size, c.align, &addr, c.seed, memory_type,
                                       c.low, c.high);
        break;
    }
    EXPECT_EQ(status, c.status);
    // This holds on success and on failure alike: the pool copy of the map used for the search
    // must be freed.
    EXPECT_EQ(fw().pool.size(), 0u) << "the map copy is given back";
    if (c.status == EFI_SUCCESS) {
        EXPECT_EQ(addr, c.addr);
        ASSERT_EQ(fw().pages.count(addr), 1u);
        // Claims are whole pages, rounded up: 0x3000 bytes give 3 pages.
        EXPECT_EQ(fw().pages[addr].pages, (c.size + 4095) / 4096);
        EXPECT_EQ(fw().pages[addr].memory_type, memory_type);
        // One outstanding allocation, the claimed pages, and nothing left over from the search.
        EXPECT_EQ(fake_firmware_outstanding(), 1u);
    } else {
        EXPECT_EQ(addr, 0xdeadbeefu) << "nothing stored on failure";
        EXPECT_EQ(fake_firmware_outstanding(), 0u);
    }
}

// Two 2-page regions that touch at 0x102000. A 0x3000-byte request fits only if adjacent
// descriptors are joined, and the rows expect them not to be.
const std::vector<fake_efi_region> TWO_LOW_PAGES_APART = {conventional(0x100000, 2), conventional(0x102000, 2)};
const std::vector<fake_efi_region> SLOTS_3_AND_1 = {conventional(2 * MiB, 6 * MiB / 4096),
                                                    conventional(32 * MiB, 2 * MiB / 4096)};

// In the first row the block ends at the limit: 16 MiB + 0x8000 - 0x3000 = 16 MiB + 0x5000, in the
// higher of the two regions. In aligned_down the last page start, 0x1ff000, is rounded down to the
// 64 KiB boundary 0x1f0000. When the claim of the top page 0x10f000 is refused, the page below it,
// 0x10e000, is taken.
INSTANTIATE_TEST_SUITE_P(
    HighestBelow, Allocators,
    ::testing::Values(
        alloc_case{"highest_fit_below_the_limit", allocator::highest_below,
                   {conventional(1 * MiB, 256), conventional(16 * MiB, 256)}, 0x3000, 0x1000, 0,
                   16 * MiB + 0x8000, 0, false, 0, EFI_SUCCESS, 16 * MiB + 0x5000},
        alloc_case{"aligned_down", allocator::highest_below, {conventional(1 * MiB, 256)}, 0x1000,
                   0x10000, 0, ~0ull, 0, false, 0, EFI_SUCCESS, 0x1f0000},
        alloc_case{"never_address_zero", allocator::highest_below, {conventional(0, 1)}, 0x1000, 0x1000, 0,
                   ~0ull, 0, false, 0, EFI_NOT_FOUND, 0},
        alloc_case{"descriptors_are_not_joined", allocator::highest_below, TWO_LOW_PAGES_APART, 0x3000,
                   0x1000, 0, ~0ull, 0, false, 0, EFI_NOT_FOUND, 0},
        alloc_case{"a_refused_claim_searches_below_it", allocator::highest_below,
                   {conventional(1 * MiB, 16)}, 0x1000, 0x1000, 0, ~0ull, 0, false, 1, EFI_SUCCESS,
                   1 * MiB + 0xe000},
        alloc_case{"special_purpose_is_not_used", allocator::highest_below, {conventional(1 * MiB, 16, SP)},
                   0x1000, 0x1000, 0, ~0ull, 0, false, 0, EFI_NOT_FOUND, 0},
        alloc_case{"special_purpose_with_nosoftreserve", allocator::highest_below,
                   {conventional(1 * MiB, 16, SP)}, 0x1000, 0x1000, 0, ~0ull, 0, true, 0, EFI_SUCCESS,
                   1 * MiB + 0xf000}),
    [](const auto& info) { return std::string(info.param.name); });

// With a limit of 8 and alignment 1 the result is still 0x1000, the first page start above 8.
// After a refused claim at 1 MiB, the next descriptor at 2 MiB is tried.
INSTANTIATE_TEST_SUITE_P(
    LowestAbove, Allocators,
    ::testing::Values(
        alloc_case{"above_8_from_0_gives_4096", allocator::lowest_above, {conventional(0, 16)}, 0x1000, 1, 8,
                   0, 0, false, 0, EFI_SUCCESS, 0x1000},
        alloc_case{"descriptors_are_not_joined", allocator::lowest_above, TWO_LOW_PAGES_APART, 0x3000, 0x1000,
                   0, 0, 0, false, 0, EFI_NOT_FOUND, 0},
        alloc_case{"a_refused_claim_tries_the_next_descriptor", allocator::lowest_above,
                   {conventional(1 * MiB, 1), conventional(2 * MiB, 1)}, 0x1000, 0x1000, 0, 0, 0, false, 1,
                   EFI_SUCCESS, 2 * MiB},
        alloc_case{"special_purpose_is_not_used", allocator::lowest_above, {conventional(1 * MiB, 16, SP)},
                   0x1000, 0x1000, 0, 0, 0, false, 0, EFI_NOT_FOUND, 0},
        alloc_case{"special_purpose_with_nosoftreserve", allocator::lowest_above,
                   {conventional(1 * MiB, 16, SP)}, 0x1000, 0x1000, 0, 0, 0, true, 0, EFI_SUCCESS, 1 * MiB}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows pick among the four slots of SLOTS_3_AND_1 by the low 32 bits of the seed: 0 picks the
// first slot, 0xffffffff the last, and a seed with only its upper half set behaves like 0. Unlike
// the other two allocators, a refused claim ends the call with the firmware's status.
INSTANTIATE_TEST_SUITE_P(
    RandomSlot, Allocators,
    ::testing::Values(
        alloc_case{"seed_0_takes_the_lowest_slot", allocator::random_slot, SLOTS_3_AND_1, 2 * MiB, 2 * MiB, 0,
                   ~0ull, 0, false, 0, EFI_SUCCESS, 2 * MiB},
        alloc_case{"all_ones_takes_the_highest_slot", allocator::random_slot, SLOTS_3_AND_1, 2 * MiB, 2 * MiB,
                   0, ~0ull, 0xffffffff, false, 0, EFI_SUCCESS, 32 * MiB},
        alloc_case{"only_the_low_half_of_the_seed_counts", allocator::random_slot, SLOTS_3_AND_1, 2 * MiB,
                   2 * MiB, 0, ~0ull, 0xffffffff00000000ull, false, 0, EFI_SUCCESS, 2 * MiB},
        // Four slots: a seed just below 3/4 picks the third, 3/4 the fourth.
        alloc_case{"just_below_three_quarters", allocator::random_slot, SLOTS_3_AND_1, 2 * MiB, 2 * MiB, 0,
                   ~0ull, 0xbfffffff, false, 0, EFI_SUCCESS, 6 * MiB},
        alloc_case{"three_quarters_crosses_into_the_next_descriptor", allocator::random_slot, SLOTS_3_AND_1,
                   2 * MiB, 2 * MiB, 0, ~0ull, 0xc0000000, false, 0, EFI_SUCCESS, 32 * MiB},
        alloc_case{"an_exact_region_is_one_slot", allocator::random_slot, {conventional(4 * MiB, 512)},
                   2 * MiB, 2 * MiB, 0, ~0ull, 0xffffffff, false, 0, EFI_SUCCESS, 4 * MiB},
        alloc_case{"limits_bound_the_slots", allocator::random_slot, {conventional(0, 16 * MiB / 4096)},
                   2 * MiB, 2 * MiB, 4 * MiB, 8 * MiB - 1, 0xffffffff, false, 0, EFI_SUCCESS, 6 * MiB},
        alloc_case{"nothing_fits", allocator::random_slot, {conventional(4 * MiB, 511)}, 2 * MiB, 2 * MiB, 0,
                   ~0ull, 0, false, 0, EFI_NOT_FOUND, 0},
        alloc_case{"a_refused_claim_is_final", allocator::random_slot, SLOTS_3_AND_1, 2 * MiB, 2 * MiB, 0,
                   ~0ull, 0, false, 1, EFI_OUT_OF_RESOURCES, 0},
        alloc_case{"special_purpose_is_not_used", allocator::random_slot, {conventional(4 * MiB, 512, SP)},
                   2 * MiB, 2 * MiB, 0, ~0ull, 0, false, 0, EFI_NOT_FOUND, 0},
        alloc_case{"special_purpose_with_nosoftreserve", allocator::random_slot,
                   {conventional(4 * MiB, 512, SP)}, 2 * MiB, 2 * MiB, 0, ~0ull, 0, true, 0, EFI_SUCCESS,
                   4 * MiB}),
    [](const auto& info) { return std::string(info.param.name); });

// The page count crosses the call to AllocatePages, which 32-bit firmware
// receives cut to 32 bits: 2^32 + 1 pages would arrive as one page, of
// which the caller would then use 16 TiB.  At the edge the count is asked
// for whole; past it nothing is claimed.
TEST_F(UefiTest, PageCountsBeyond32BitsNeverReach32BitFirmware)
{
    struct row {
        u64 pages;
        bool claimed;
    };
    // 0xffffffff pages is the largest count 32 bits can carry, and it is claimed whole. Counts of
    // 2^32 and 2^32 + 1 would be cut to 0 and 1 pages, so they must fail without any claim.
    const row rows[] = {{0xffffffff, true}, {0x100000000, false}, {0x100000001, false}};
    for (allocator which : {allocator::highest_below, allocator::lowest_above, allocator::random_slot}) {
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << "allocator " << (int)which << ", pages " << r.pages);
            // Resets the fake as 32-bit firmware before every row, so no claim from an earlier row
            // is still held.
            uefi_test_reset(false);
            // A region as large as 32-bit firmware may describe.
            fw().memory = {conventional(1ull << 32, 1ull << 33)};
            // 0xffffffff pages is 16 TiB less 4 KiB, well inside the 32 TiB region at 4 GiB.
            u64 size = r.pages * 4096, addr = 0;
            efi_status_t status = 0;
            if (which == allocator::highest_below)
                status = efi_alloc_highest_below(fw().system_table, size, 0x1000, &addr, ~0ull);
            else if (which == allocator::lowest_above)
                status = efi_alloc_lowest_above(fw().system_table, size, 0x1000, &addr, 0);
            else
                status = efi_alloc_random_slot(fw().system_table, size, 0x1000, &addr, 0, EfiLoaderData, 0, ~0ull);
            // A failure status is expected exactly when the row is not claimed.
            EXPECT_EQ(efi_error(status), !r.claimed);
            std::vector<u64> held;
            // Collects the page counts of every allocation the fake holds, so a claim with a cut
            // count, such as 1 page, shows up as a mismatch.
            for (const auto& [a, alloc] : fw().pages)
                held.push_back(alloc.pages);
            EXPECT_EQ(held, r.claimed ? std::vector<u64>{r.pages} : std::vector<u64>{});
            EXPECT_EQ(fw().pool.size(), 0u);
        }
    }
}

// GetMemoryMap fails on its first four calls. Each allocator is expected to return the firmware's
// status, and efi_lowest_wb_address to answer ~0.
TEST_F(UefiTest, AllocatorsReturnTheMapFailure)
{
    fw().memory = {conventional(1 * MiB, 16)};
    fake_firmware_fail(fake_efi_service::GetMemoryMap, 1, EFI_DEVICE_ERROR);
    fake_firmware_fail(fake_efi_service::GetMemoryMap, 2, EFI_DEVICE_ERROR);
    fake_firmware_fail(fake_efi_service::GetMemoryMap, 3, EFI_DEVICE_ERROR);
    fake_firmware_fail(fake_efi_service::GetMemoryMap, 4, EFI_DEVICE_ERROR);
    u64 addr = 0;
    EXPECT_EQ(efi_alloc_highest_below(fw().system_table, 0x1000, 0, &addr, ~0ull), EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_alloc_lowest_above(fw().system_table, 0x1000, 0, &addr, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_alloc_random_slot(fw().system_table, 0x1000, 0, &addr, 0, EfiLoaderData, 0, ~0ull),
              EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_lowest_wb_address(fw().system_table), ~0ull);
    // No map copy and no claim is left after any of these failures.
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

TEST_F(UefiTest, FreeingGivesBackWholePages)
{
    fw().memory = {conventional(1 * MiB, 16)};
    u64 addr = 0;
    // 0x1001 bytes take two pages.
    ASSERT_EQ(efi_alloc_lowest_above(fw().system_table, 0x1001, 0, &addr, 0), EFI_SUCCESS);
    // A zero size must not reach FreePages, so the two pages are still held after this call.
    efi_free_allocation(fw().system_table, 0, addr);
    EXPECT_TRUE(fake_firmware_calls(fake_efi_service::FreePages).empty()) << "size 0 frees nothing";
    // efi_free_pages rounds 0x1001 up to the same 2 pages the allocation claimed.
    EXPECT_EQ(efi_free_pages(0x1001, addr), EFI_SUCCESS);
    auto frees = fake_firmware_calls(fake_efi_service::FreePages);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].args[0], addr);
    EXPECT_EQ(frees[0].args[1], 2u);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);

    // A one-byte request still takes, and gives back, one whole page.
    ASSERT_EQ(efi_alloc_lowest_above(fw().system_table, 1, 0, &addr, 0), EFI_SUCCESS);
    efi_free_allocation(fw().system_table, 1, addr);
    EXPECT_EQ(fake_firmware_calls(fake_efi_service::FreePages).back().args[1], 1u);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

TEST_F(UefiTest, LowestWriteBackAddress)
{
    // The MMIO descriptor at 0 is not write-back memory, and the 3 MiB region is listed first, yet
    // the expected answer is the lowest address, 2 MiB. When there is no write-back memory at all,
    // the answer is ~0.
    fw().memory = {{EfiMemoryMappedIO, 0, 1, 0}, conventional(3 * MiB, 1), conventional(2 * MiB, 1)};
    EXPECT_EQ(efi_lowest_wb_address(fw().system_table), 2 * MiB);
    fw().memory = {{EfiMemoryMappedIO, 0, 1, 0}};
    EXPECT_EQ(efi_lowest_wb_address(fw().system_table), ~0ull);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

}  // namespace

// Moving an image into pages of its own, against the fake firmware: the
// preferred address when the firmware gives exactly it, else the lowest
// aligned fit above the minimum; every refusal leaves nothing allocated.
#include <cstring>
#include <vector>

#include "tests/unit/uefi_test_support.h"
#include "uefi_stub/alloc.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/move_image.h"

namespace {

constexpr u64 MiB = 1 << 20;
// With the 8 MiB that SetUp adds, usable RAM runs from 1 MiB to 9 MiB, which bounds every
// placement the cases below expect.
constexpr u64 RAM = 1 * MiB;  // 8 MiB of backed RAM from here
constexpr u64 OLD = RAM;      // where the image lies before the move

// The RAM the image moves in, as the stub reaches it.
u8* ram_at(u64 addr, u64 len) { return static_cast<u8*>(hw_phys_ptr_rw(addr, len)); }

// Each test starts from 8 MiB of conventional RAM holding a 5000-byte pattern at OLD, with OLD's
// own pages already taken from the fake firmware.
struct MoveImage : UefiTest {
    void SetUp() override
    {
        UefiTest::SetUp();
        fake_firmware_add_ram(RAM, 8 * MiB / EFI_PAGE_SIZE);
        fw().memory = {conventional(RAM, 8 * MiB / EFI_PAGE_SIZE)};
        // Adding i/251 breaks the 256-byte period of i*7+1, so a copy displaced by a multiple of
        // 256 bytes does not compare equal.
        for (u64 i = 0; i < 5000; i++)
            image.push_back((u8)(i * 7 + 1 + i / 251));
        std::memcpy(ram_at(OLD, 5000), image.data(), 5000);
        // The old image's own pages, so that nothing is placed over it.
        u64 where = OLD;
        // 5000 bytes round up to two 4096-byte pages, from 1 MiB to 1 MiB + 8192.
        ASSERT_EQ(efi_bs_call(efi_bs::AllocatePages, AllocateAddress, EfiLoaderData, 2, efi_addr(&where)),
                  EFI_SUCCESS);
    }
    bool moved_intact(u64 addr) { return std::memcmp(ram_at(addr, 5000), image.data(), 5000) == 0; }
    std::vector<u8> image;
};

TEST_F(MoveImage, PreferredAddressOrTheLowestAlignedFit)
{
    // Worked cases: preferred_over_the_old_image asks for 1 MiB, which SetUp already took, so the
    // lowest 1 MiB-aligned free place is 2 MiB; small_alignment rounds the minimum 5 MiB + 1 up to
    // the next 4096 boundary, 5 MiB + 4096; with minimum 3 MiB and 2 MiB alignment the first
    // candidate is 4 MiB.
    struct {
        const char* name;
        u64 preferred, alignment, minimum;
        bool preferred_refused;
        u64 expected;
    } cases[] = {
        {"preferred_free", 4 * MiB, 2 * MiB, 0, false, 4 * MiB},
        {"preferred_refused_lowest_fit_above_minimum", 4 * MiB, 2 * MiB, 3 * MiB, true, 4 * MiB},
        {"preferred_over_the_old_image", OLD, 1 * MiB, 0, false, 2 * MiB},
        {"small_alignment", 7 * MiB, 4096, 5 * MiB + 1, true, 5 * MiB + 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        u64 before = fake_firmware_outstanding();
        // Failing just the next AllocatePages call refuses the preferred address, so the fallback
        // search is what places the image.
        if (c.preferred_refused)
            fake_firmware_fail(fake_efi_service::AllocatePages, fw().counts[(unsigned)fake_efi_service::AllocatePages] + 1,
                               EFI_NOT_FOUND);
        u64 addr = OLD;
        // 5000 image bytes in a 3 * 4096 allocation; the new pages must be exactly those three, as
        // the checks below show.
        ASSERT_EQ(efi_move_image(fw().system_table, &addr, 5000, 3 * 4096, c.preferred, c.alignment, c.minimum),
                  EFI_SUCCESS);
        EXPECT_EQ(addr, c.expected);
        ASSERT_EQ(fw().pages.count(addr), 1u);
        EXPECT_EQ(fw().pages[addr].pages, 3u);
        EXPECT_EQ(fw().pages[addr].memory_type, (u32)EfiLoaderData);
        EXPECT_TRUE(moved_intact(addr));
        EXPECT_TRUE(moved_intact(OLD)) << "the old image stays as it was";
        EXPECT_EQ(fake_firmware_outstanding(), before + 1);  // the old pages are not released
        EXPECT_EQ(fake_firmware_console_text(), "");
        // Freeing the new pages lets the next case search the same RAM, while OLD's pages stay
        // taken.
        efi_free_pages(3 * 4096, addr);
    }
}

// A loader's image need not lie in pages the firmware counts as taken:
// the new pages may then overlap it, and the copy still arrives whole.
TEST_F(MoveImage, ANewPlaceOverlappingTheOldImageGetsItWhole)
{
    // With OLD's pages released, the moves one page up and one page down both overlap the 5000
    // bytes being copied, so the result must match an overlap-aware copy such as memmove.
    efi_free_pages(2 * 4096, OLD);
    struct {
        u64 from, to;
    } moves[] = {{OLD, OLD + 4096}, {OLD + 2 * 4096, OLD + 4096}};
    for (const auto& m : moves) {
        SCOPED_TRACE(m.from < m.to ? "up" : "down");
        // The pattern is laid down again at the source, since the previous move overwrote part of
        // it.
        std::memcpy(ram_at(m.from, 5000), image.data(), 5000);
        u64 addr = m.from;
        ASSERT_EQ(efi_move_image(fw().system_table, &addr, 5000, 3 * 4096, m.to, 0, 0), EFI_SUCCESS);
        EXPECT_EQ(addr, m.to);
        EXPECT_TRUE(moved_intact(addr));
        efi_free_pages(3 * 4096, addr);
    }
}

TEST_F(MoveImage, RefusalsLeaveNothingAllocated)
{
    // ~0ull - 10 cannot be rounded up to whole pages without wrapping, an image at ~0ull - 4095
    // with 5000 bytes would run past 2^64, and 3 MiB has more than one bit set.
    struct {
        const char* name;
        bool pointer;
        u64 old_addr, image_size, alloc_size, alignment;
        bool no_memory;
        efi_status_t status;
        const char* printed;
    } cases[] = {
        {"no_pointer", false, OLD, 5000, 8192, 2 * MiB, false, EFI_INVALID_PARAMETER, ""},
        {"image_size_zero", true, OLD, 0, 8192, 2 * MiB, false, EFI_INVALID_PARAMETER, ""},
        {"allocation_size_zero", true, OLD, 5000, 0, 2 * MiB, false, EFI_INVALID_PARAMETER, ""},
        {"image_larger_than_the_allocation", true, OLD, 5000, 4096, 2 * MiB, false, EFI_INVALID_PARAMETER, ""},
        {"allocation_that_cannot_round_to_pages", true, OLD, 5000, ~0ull - 10, 2 * MiB, false,
         EFI_INVALID_PARAMETER, ""},
        {"image_past_the_top_of_memory", true, ~0ull - 4095, 5000, 8192, 2 * MiB, false, EFI_INVALID_PARAMETER,
         ""},
        {"alignment_not_a_power_of_two", true, OLD, 5000, 8192, 3 * MiB, false, EFI_INVALID_PARAMETER, ""},
        {"no_memory_anywhere", true, OLD, 5000, 8192, 2 * MiB, true, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        u64 before = fake_firmware_outstanding();
        // The call count lets the parameter refusals be shown to come before any firmware call.
        size_t calls = fw().calls.size();
        if (c.no_memory) {
            // The failed preferred attempt plus an empty memory map leaves the fallback nothing to
            // choose, which gives EFI_NOT_FOUND and the printed error.
            fake_firmware_fail(fake_efi_service::AllocatePages, fw().counts[(unsigned)fake_efi_service::AllocatePages] + 1,
                               EFI_NOT_FOUND);
            fw().memory.clear();
        }
        u64 addr = c.old_addr;
        EXPECT_EQ(efi_move_image(fw().system_table, c.pointer ? &addr : nullptr, c.image_size, c.alloc_size, 4 * MiB,
                                 c.alignment, 0),
                  c.status);
        // A refusal leaves the caller's address as it was.
        EXPECT_EQ(addr, c.old_addr);
        EXPECT_EQ(fake_firmware_outstanding(), before);
        EXPECT_EQ(fake_firmware_console_text(), c.printed);
        if (c.status == EFI_INVALID_PARAMETER) {
            EXPECT_EQ(fw().calls.size(), calls) << "refused before any firmware call";
        }
    }
}

}  // namespace

// The initrd against the protocol entries' working window [output, output +
// init_size) and against the running image, read the way the decompressor
// will read the block.
#include <gtest/gtest.h>

#include "records/initrd_window.h"

namespace {

constexpr u64 MiB = 0x100000, GiB = 1ull << 30;
constexpr u64 OUTPUT = 16 * MiB;
constexpr u32 INIT_SIZE = 24 * MiB;  // the window is [16 MiB, 40 MiB)

struct window_case {
    const char* name;
    u64 start, size;
    u8 sentinel;
    bool overlaps;
};

const window_case cases[] = {
    {"no_initrd", 0, 0, 0, false},
    {"no_initrd_but_an_address", 20 * MiB, 0, 0, false},
    {"ends_exactly_at_the_window", 8 * MiB, 8 * MiB, 0, false},
    {"ends_one_byte_inside", 8 * MiB, 8 * MiB + 1, 0, true},
    {"starts_exactly_at_the_window_end", 40 * MiB, 8 * MiB, 0, false},
    {"starts_one_byte_before_the_window_end", 40 * MiB - 1, 8 * MiB, 0, true},
    {"inside_the_copy_at_the_top", 36 * MiB, 2 * MiB, 0, true},
    {"over_the_whole_window", 8 * MiB, 64 * MiB, 0, true},
    {"at_the_top_of_a_small_guest", 24 * MiB, 40 * MiB, 0, true},
    {"above_4_GiB", 4 * GiB, 64 * MiB, 0, false},
    {"size_beyond_4_GiB_from_below", 8 * MiB, 4 * GiB, 0, true},
    {"end_past_2_to_the_64", 8 * MiB, ~0ull - MiB, 0, true},
    // A scrubbed block keeps only the header's halves: stale upper halves
    // that would move the initrd away, or stretch it over the window, count
    // for nothing.
    {"stale_upper_address_ignored", 20 * MiB | 0x5aull << 32, MiB, 0xff, true},
    {"stale_upper_size_ignored", 8 * MiB | 0x5aull << 32, MiB | 0x5bull << 32, 0xff, false},
};

boot_params block(const window_case& c)
{
    boot_params bp{};
    bp.hdr.init_size = INIT_SIZE;
    bp.hdr.ramdisk_image = (u32)c.start;
    bp.hdr.ramdisk_size = (u32)c.size;
    bp.ext_ramdisk_image = (u32)(c.start >> 32);
    bp.ext_ramdisk_size = (u32)(c.size >> 32);
    bp.sentinel = c.sentinel;
    return bp;
}

class InitrdWindow : public ::testing::TestWithParam<window_case> {};

TEST_P(InitrdWindow, OverlapsOnlyWhereTheWindowIs)
{
    boot_params bp = block(GetParam());
    EXPECT_EQ(initrd_overlaps_window(&bp, OUTPUT), GetParam().overlaps);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitrdWindow, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The running image at 1 MiB, below the window: its file ends at 1 MiB +
// 120 KiB, its stack, heap and page-table area at 1 MiB + 332 KiB.
constexpr u64 IMAGE = MiB, IMAGE_FILE = 0x1e000, IMAGE_SIZE = 0x53000;

const window_case image_cases[] = {
    {"no_initrd_but_an_address", IMAGE + IMAGE_FILE, 0, 0, false},
    {"ends_exactly_at_the_image", IMAGE - MiB, MiB, 0, false},
    {"ends_one_byte_inside", IMAGE - MiB, MiB + 1, 0, true},
    // A loader keeps the initrd off the file it loaded, but not off the
    // memory the image needs behind it.
    {"over_the_stack_behind_the_file", IMAGE + IMAGE_FILE, 0x80003, 0, true},
    {"in_the_page_table_area", IMAGE + IMAGE_SIZE - 0x1000, MiB, 0, true},
    {"starts_one_byte_before_the_image_end", IMAGE + IMAGE_SIZE - 1, MiB, 0, true},
    {"starts_exactly_at_the_image_end", IMAGE + IMAGE_SIZE, MiB, 0, false},
    {"over_the_whole_image", 0, 64 * MiB, 0, true},
    {"above_4_GiB", 4 * GiB, 64 * MiB, 0, false},
    {"end_past_2_to_the_64", 0x80000, ~0ull - MiB, 0, true},
    {"stale_upper_address_ignored", (IMAGE + IMAGE_FILE) | 0x5aull << 32, MiB, 0xff, true},
    {"stale_upper_size_ignored", IMAGE - MiB, MiB | 0x5bull << 32, 0xff, false},
};

class InitrdImage : public ::testing::TestWithParam<window_case> {};

TEST_P(InitrdImage, OverlapsOnlyWhereTheRunningImageIs)
{
    boot_params bp = block(GetParam());
    EXPECT_EQ(initrd_overlaps_image(&bp, IMAGE, IMAGE_SIZE), GetParam().overlaps);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitrdImage, ::testing::ValuesIn(image_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

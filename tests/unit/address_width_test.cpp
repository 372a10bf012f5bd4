/*
 * Checks physical_address_limit against fake CPUID tables. Per the cases, the limit is 2 to the
 * power of EAX bits 0-7 of leaf 0x80000008 when leaf 0x80000000 reports that leaf and the width
 * lies from 32 to 52; any other width, or a missing leaf, gives 1 << 52. Each case installs its
 * own two-entry table.
 */
#include <gtest/gtest.h>

#include "decompressor/address_width.h"
#include "hw/fake/fake_hw.h"

namespace {

TEST(AddressWidth, FromTheWidthLeafWithinSaneBounds)
{
    const struct {
        const char* name;
        u32 highest_extended_leaf;
        u32 width_leaf_eax;
        u64 limit;
    } cases[] = {
        // EAX bits 8-15 (the linear width) do not count.
        {"qemu_default_40_bits", 0x80000008, 0x3028, 1ull << 40},
        {"48_bits", 0x80000008, 0x3030, 1ull << 48},
        {"no_width_leaf", 0x80000001, 0x28, 1ull << 52},
        {"no_extended_leaves_but_a_basic_leaf_echo", 0x0000000d, 0x28, 1ull << 52},
        // A narrow width is believed: a hypervisor may give a guest 33 bits.
        {"33_bits", 0x80000008, 0x3021, 1ull << 33},
        {"32_bits", 0x80000008, 32, 1ull << 32},
        {"35_bits", 0x80000008, 35, 1ull << 35},
        {"52_bits", 0x80000008, 52, 1ull << 52},
        {"width_of_zero", 0x80000008, 0, 1ull << 52},
        {"width_below_the_first_4_gib", 0x80000008, 31, 1ull << 52},
        {"width_beyond_page_tables", 0x80000008, 53, 1ull << 52},
        {"width_of_57", 0x80000008, 57, 1ull << 52},
        {"width_of_255", 0x80000008, 0xff, 1ull << 52},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting per case keeps one case's CPUID table from leaking into the next; the reset
        // after the loop leaves clean state for later tests.
        fake_hw_reset();
        const fake_cpuid_entry table[] = {
            {0x80000000, 0, true, {c.highest_extended_leaf, 0, 0, 0}},
            {0x80000008, 0, true, {c.width_leaf_eax, 0, 0, 0}},
        };
        fake_hw_set_cpuid(table, 2);
        EXPECT_EQ(physical_address_limit(), c.limit);
    }
    fake_hw_reset();
}

}  // namespace

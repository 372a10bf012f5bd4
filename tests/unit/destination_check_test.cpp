/*
 * Drives destination_check through a table of output, virtual, heap and needed values, each row
 * naming the message expected from the first check that fails, or null when every check passes.
 * The rows also fix the order of the checks: a case that breaks two rules expects the earlier
 * rule's message. For example, output_checked_before_virtual has both addresses misaligned but
 * expects the physical message.
 */
#include <gtest/gtest.h>

#include <string>

#include "decompressor/destination_check.h"

namespace {

struct check_case {
    const char* name;
    // Passed to destination_check in this order: output, virt, heap, needed.
    u64 output, virt, heap, needed;
    const char* message;  // null: accepted
};

// In kernel_ends_exactly_at_1_GiB, 0x3c000000 + 0x4000000 = 0x40000000 is accepted. In
// kernel_ends_past_1_GiB, 0x3c200000 + 0x4000000 goes 2 MiB past that and is refused. In
// sum_that_would_wrap, needed is chosen so that a plain 64-bit sum wraps past zero, yet the row is
// still refused.
const check_case cases[] = {
    {"plain_boot", 0x1000000, 0x1000000, 0x4500000, 0x4000000, nullptr},
    {"output_off_by_a_page", 0x1001000, 0x1000000, 0x4500000, 0x4000000,
     "Destination physical address inappropriately aligned"},
    {"output_checked_before_virtual", 0x1001000, 0x1000001, 0x4500000, 0x4000000,
     "Destination physical address inappropriately aligned"},
    {"virtual_misaligned", 0x1000000, 0x1100000, 0x4500000, 0x4000000,
     "Destination virtual address inappropriately aligned"},
    {"heap_at_the_limit", 0x1000000, 0x1000000, 0x3fffffffffff, 0x4000000, nullptr},
    {"heap_one_past_the_limit", 0x1000000, 0x1000000, 0x400000000000, 0x4000000, "Destination address too large"},
    {"kernel_ends_exactly_at_1_GiB", 0x1000000, 0x3c000000, 0x4500000, 0x4000000, nullptr},
    {"kernel_ends_past_1_GiB", 0x1000000, 0x3c200000, 0x4500000, 0x4000000,
     "Destination virtual address is beyond the kernel mapping area"},
    {"sum_that_would_wrap", 0x1000000, 0x200000, 0x4500000, ~0ull - 0x100000,
     "Destination virtual address is beyond the kernel mapping area"},
    {"virtual_far_above_the_area", 0x1000000, 0xffffffffffe00000ull, 0x4500000, 0x400000,
     "Destination virtual address is beyond the kernel mapping area"},
};

class DestinationCheck : public ::testing::TestWithParam<check_case> {};

TEST_P(DestinationCheck, FirstFailingCheckSpeaks)
{
    const auto& c = GetParam();
    const char* got = destination_check(c.output, c.virt, c.heap, c.needed);
    // A null expectation cannot go through EXPECT_STREQ, so accepted rows compare the pointer
    // instead. The failure text streams got only when it is a real message.
    if (!c.message)
        EXPECT_EQ(got, nullptr) << got;
    else
        EXPECT_STREQ(got, c.message);
}

INSTANTIATE_TEST_SUITE_P(Table, DestinationCheck, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

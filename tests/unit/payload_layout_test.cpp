// The payload tool's refusal of kernels whose segments cannot be laid out:
// memory beyond the kernel's mapping area (checked before any buffer is
// sized from it) and segments that share memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/payload/kernel_layout.h"

namespace {

constexpr u64 BASE = KERNEL_VIRT_LINK_BASE;

kernel_segment segment_at(u64 offset, u64 memsz)
{
    return {BASE + offset, KERNEL_PHYS_START + offset, memsz, KERNEL_SEGMENT_ALIGN, 5, std::vector<u8>(16, 0x90)};
}

struct layout_case {
    const char* name;
    std::vector<kernel_segment> segments;
    const char* refusal;  // a part of the message; null: the kernel is laid out
};

class PayloadLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(PayloadLayout, RefusesSegmentsItCannotPlace)
{
    const layout_case& c = GetParam();
    kernel_input in;
    in.entry = KERNEL_PHYS_START;
    in.segments = c.segments;
    unpacked_payload p;
    std::string error;
    const bool built = build_unpacked_payload(in, &p, &error);
    if (!c.refusal) {
        EXPECT_TRUE(built) << error;
        return;
    }
    EXPECT_FALSE(built);
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    EXPECT_TRUE(p.bytes.empty()) << "sized a buffer of " << p.bytes.size() << " bytes before refusing";
}

constexpr u64 TOP = 0xfffffffffffff000 - BASE;  // the last page of the address space
constexpr u64 MIB2 = 0x200000;

INSTANTIATE_TEST_SUITE_P(
    PayloadLayout, PayloadLayout,
    ::testing::Values(
        layout_case{"last_page_of_the_address_space", {segment_at(0, MIB2), segment_at(TOP, 0x1000)},
                    "ends beyond the 1 GiB kernel mapping area"},
        layout_case{"one_byte_past_the_mapping_area", {segment_at(0, KERNEL_MAX_MEMORY + 1)},
                    "ends beyond the 1 GiB kernel mapping area"},
        layout_case{"memory_size_wraps", {segment_at(0, MIB2), segment_at(MIB2, ~0ull - 0x1000)},
                    "ends beyond the 1 GiB kernel mapping area"},
        layout_case{"two_segments_at_one_address", {segment_at(0, 0x1000), segment_at(0, 0x1000)},
                    "two loadable segments at the same address 0xffffffff81000000"},
        layout_case{"second_segment_inside_the_first", {segment_at(0, 3 * MIB2), segment_at(MIB2, 0x1000)},
                    "loadable segments at 0xffffffff81000000 and 0xffffffff81200000 overlap"},
        layout_case{"bss_running_into_the_next_segment", {segment_at(2 * MIB2, 0x1000), segment_at(0, MIB2 * 2 + 1)},
                    "overlap"},
        layout_case{"segments_end_to_end", {segment_at(0, MIB2), segment_at(MIB2, MIB2)}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

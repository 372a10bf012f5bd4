#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/fake/fake_hw.h"
#include "records/setup_data_walk.h"

namespace {

// Loader memory seen through a window at a fake physical base, with no
// identity fallback: a walk that leaves the window is caught, not followed.
struct loader_memory {
    static constexpr u64 BASE = 0x40000000;
    std::vector<u8> bytes = std::vector<u8>(1 << 20);

    loader_memory()
    {
        fake_hw_reset();
        fake_hw_state().phys_identity = false;
        fake_hw_state().phys_windows.push_back({BASE, bytes.data(), bytes.size()});
    }
    ~loader_memory() { fake_hw_reset(); }

    // Writes a record at BASE + off and returns its physical address.
    u64 put(u64 off, u64 next, u32 type, u32 len)
    {
        setup_data hdr{next, type, len};
        std::memcpy(bytes.data() + off, &hdr, sizeof hdr);
        return BASE + off;
    }
};

struct visit_log {
    std::vector<u64> addrs;
    size_t stop_after = SIZE_MAX;
};

bool record_visit(void* ctx, u64 addr, const setup_data*)
{
    auto* log = static_cast<visit_log*>(ctx);
    log->addrs.push_back(addr);
    return log->addrs.size() < log->stop_after;
}

constexpr u64 B = loader_memory::BASE;

struct walk_case {
    const char* name;
    // Builds the list and returns its head.
    u64 (*build)(loader_memory&);
    setup_data_walk_end end;
    // Records visited; for a cycle, the records in the list: the walk may
    // go round part of it again before it notices, but never twice over.
    size_t visits;
    // The caller's address limit: nothing at or above it is read.
    u64 limit = ~(u64)0;
};

const walk_case walk_cases[] = {
    {"empty_list", [](loader_memory&) -> u64 { return 0; }, setup_data_walk_end::end_of_list, 0},
    {"three_records",
     [](loader_memory& m) {
         m.put(0x3000, 0, SETUP_DATA_EFI, 96);
         m.put(0x2000, B + 0x3000, SETUP_DATA_CC_BLOB, 4);
         return m.put(0x1000, B + 0x2000, 99, 0);
     },
     setup_data_walk_end::end_of_list, 3},
    {"record_pointing_at_itself", [](loader_memory& m) { return m.put(0x1000, B + 0x1000, 1, 0); },
     setup_data_walk_end::cycle, 1},
    {"cycle_back_to_head",
     [](loader_memory& m) {
         m.put(0x1000, B + 0x2000, 1, 0);
         m.put(0x2000, B + 0x3000, 1, 0);
         return m.put(0x3000, B + 0x1000, 1, 0) - 0x2000;
     },
     setup_data_walk_end::cycle, 3},
    {"cycle_into_the_middle",
     [](loader_memory& m) {
         m.put(0x1000, B + 0x2000, 1, 0);
         m.put(0x2000, B + 0x3000, 1, 0);
         m.put(0x3000, B + 0x4000, 1, 0);
         m.put(0x4000, B + 0x2000, 1, 0);
         return B + 0x1000;
     },
     setup_data_walk_end::cycle, 4},
    {"length_beyond_any_record",
     [](loader_memory& m) {
         m.put(0x2000, 0, 1, SETUP_DATA_MAX_LEN + 1);
         return m.put(0x1000, B + 0x2000, 1, 0);
     },
     setup_data_walk_end::bad_record, 1},
    {"data_runs_past_memory",
     [](loader_memory& m) { return m.put(m.bytes.size() - 32, 0, 1, 17); },
     setup_data_walk_end::bad_record, 0},
    {"data_ends_exactly_at_memory_end",
     [](loader_memory& m) { return m.put(m.bytes.size() - 32, 0, 1, 16); },
     setup_data_walk_end::end_of_list, 1},
    {"next_points_nowhere", [](loader_memory& m) { return m.put(0x1000, 0x1234, 1, 0); },
     setup_data_walk_end::bad_record, 1},
    {"next_at_top_of_address_space", [](loader_memory& m) { return m.put(0x1000, ~(u64)0 - 7, 1, 0); },
     setup_data_walk_end::bad_record, 1},
    {"endless_distinct_records",
     [](loader_memory& m) {
         for (u64 i = 0; i < 1000; i++)
             m.put(i * 32, B + (i + 1) * 32, 1, 0);
         return B;
     },
     setup_data_walk_end::too_many, SETUP_DATA_MAX_RECORDS},
    // Nothing lies at 1 TiB in this memory: a read there would end the walk
    // as bad_record, so out_of_reach shows that the record was not read.
    {"next_at_the_address_limit", [](loader_memory& m) { return m.put(0x1000, 1ull << 40, 1, 0); },
     setup_data_walk_end::out_of_reach, 1, 1ull << 40},
    {"header_crosses_the_address_limit",
     [](loader_memory& m) {
         m.put(0x2000, 0, 1, 8);
         return m.put(0x1000, B + 0x2000, 1, 0);
     },
     setup_data_walk_end::out_of_reach, 1, B + 0x2000 + 15},
    {"data_crosses_the_address_limit",
     [](loader_memory& m) {
         m.put(0x2000, 0, 1, 8);
         return m.put(0x1000, B + 0x2000, 1, 0);
     },
     setup_data_walk_end::out_of_reach, 1, B + 0x2000 + 23},
    {"data_ends_exactly_at_the_address_limit",
     [](loader_memory& m) {
         m.put(0x2000, 0, 1, 8);
         return m.put(0x1000, B + 0x2000, 1, 0);
     },
     setup_data_walk_end::end_of_list, 2, B + 0x2000 + 24},
};

class SetupDataWalk : public ::testing::TestWithParam<walk_case> {};

TEST_P(SetupDataWalk, EndsAsExpected)
{
    loader_memory mem;
    const auto& c = GetParam();
    u64 head = c.build(mem);
    visit_log log;
    EXPECT_EQ(setup_data_walk(head, record_visit, &log, c.limit), c.end);
    if (c.end == setup_data_walk_end::cycle) {
        EXPECT_GE(log.addrs.size(), c.visits);
        EXPECT_LE(log.addrs.size(), 2 * c.visits);
    } else {
        EXPECT_EQ(log.addrs.size(), c.visits);
    }
}

// What the UEFI stub links its records to: a last record only of a list
// walked whole, never of one cut short by a loop, a length or a record
// count.  The stub sets no address limit (efi_main has refused a list that
// reaches beyond the processor's), so the lists are walked without one.
TEST_P(SetupDataWalk, FindLastNamesTheLastRecordOfAWholeListOnly)
{
    loader_memory mem;
    const auto& c = GetParam();
    u64 head = c.build(mem);
    visit_log log;
    setup_data_walk_end end = setup_data_walk(head, record_visit, &log);
    u64 last = 0x5a5a;
    bool whole = setup_data_find_last(head, &last);
    EXPECT_EQ(whole, end == setup_data_walk_end::end_of_list);
    if (whole) {
        EXPECT_EQ(last, log.addrs.empty() ? 0 : log.addrs.back());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SetupDataWalk, ::testing::ValuesIn(walk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetupDataWalk, VisitsInListOrderAndStopsWhenAsked)
{
    loader_memory mem;
    mem.put(0x3000, 0, 3, 8);
    mem.put(0x2000, B + 0x3000, 2, 8);
    u64 head = mem.put(0x1000, B + 0x2000, 1, 8);

    visit_log all;
    EXPECT_EQ(setup_data_walk(head, record_visit, &all), setup_data_walk_end::end_of_list);
    EXPECT_EQ(all.addrs, (std::vector<u64>{B + 0x1000, B + 0x2000, B + 0x3000}));

    visit_log two;
    two.stop_after = 2;
    EXPECT_EQ(setup_data_walk(head, record_visit, &two), setup_data_walk_end::stopped);
    EXPECT_EQ(two.addrs.size(), 2u);
}

// Loader-written counts never exceed their tables.
TEST(BootParams, CountsAreClampedToTheirTables)
{
    boot_params bp{};
    bp.e820_entries = 200;
    bp.eddbuf_entries = 7;
    bp.edd_mbr_sig_buf_entries = 255;
    EXPECT_EQ(boot_params_e820_count(&bp), 128u);
    EXPECT_EQ(boot_params_edd_count(&bp), 6u);
    EXPECT_EQ(boot_params_edd_mbr_sig_count(&bp), 16u);
    bp.e820_entries = 3;
    EXPECT_EQ(boot_params_e820_count(&bp), 3u);
}

TEST(BootParams, SplitAddressesJoin)
{
    boot_params bp{};
    bp.hdr.cmd_line_ptr = 0x89abcdef;
    bp.ext_cmd_line_ptr = 0x1;
    bp.hdr.ramdisk_image = 0x1000;
    bp.ext_ramdisk_image = 0x2;
    bp.hdr.ramdisk_size = 0xffffffff;
    bp.ext_ramdisk_size = 0;
    EXPECT_EQ(boot_params_cmd_line_ptr(&bp), 0x189abcdefull);
    EXPECT_EQ(boot_params_ramdisk_image(&bp), 0x200001000ull);
    EXPECT_EQ(boot_params_ramdisk_size(&bp), 0xffffffffull);
}

}  // namespace

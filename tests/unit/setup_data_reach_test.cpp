#include <gtest/gtest.h>

#include <string>

#include "decompressor/setup_data_reach.h"
#include "placement_machine.h"

namespace {

constexpr u64 TiB = 1ull << 40;
constexpr u64 RECORDS = placement_machine::FW_BASE + 0x10000;

void use_address_width(u32 eax_of_leaf, bool leaf_present = true)
{
    const fake_cpuid_entry table[] = {
        {0x80000000, 0, true, {leaf_present ? 0x80000008u : 0x80000001u, 0, 0, 0}},
        {0x80000008, 0, true, {eax_of_leaf, 0, 0, 0}},
    };
    fake_hw_set_cpuid(table, 2);
}

struct SetupDataReach : ::testing::Test {
    placement_machine m;
    SetupDataReach() { use_address_width(40); }
};

TEST_F(SetupDataReach, RecordBeyondTheWidthStopsWithAMessage)
{
    // Its predecessor is real; the record itself is never read (nothing of
    // the fake machine lies there, so a read would fail the test).
    m.add_setup_data(RECORDS, 99, nullptr, 0);
    m.put_value(RECORDS, TiB);
    bool halted = fake_hw_runs_to_halt([&] { setup_data_refuse_unreachable(m.bp()); });
    EXPECT_TRUE(halted);
    std::string expected = "setup_data record at 0x0000010000000000 lies beyond the processor's physical address width\r\n";
    EXPECT_EQ(m.serial, expected + placement_machine::fatal("Stopping.\n"));
}

TEST_F(SetupDataReach, ReachableListsGoOnQuietly)
{
    for (int head_list : {0, 1}) {
        SCOPED_TRACE(head_list);
        m.bp()->hdr.setup_data = 0;
        if (head_list) {
            m.add_setup_data(RECORDS, 99, nullptr, 0);
            m.add_setup_data(RECORDS + 0x100, 99, nullptr, 0);
        }
        bool halted = fake_hw_runs_to_halt([&] { setup_data_refuse_unreachable(m.bp()); });
        EXPECT_FALSE(halted);
        EXPECT_EQ(m.serial, "");
    }
}

TEST_F(SetupDataReach, OtherBrokenListsAreLeftToTheirReaders)
{
    // A cycle is not a reach problem: placement and the kernel deal with it.
    m.add_setup_data(RECORDS, 99, nullptr, 0);
    m.put_value(RECORDS, RECORDS);
    bool halted = fake_hw_runs_to_halt([&] { setup_data_refuse_unreachable(m.bp()); });
    EXPECT_FALSE(halted);
}

}  // namespace

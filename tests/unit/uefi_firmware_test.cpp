// The firmware-call records, configuration-table lookup and the way back
// to the firmware.
#include "tests/unit/uefi_test_support.h"

#include <cstring>

namespace {

// Builds a GUID whose bytes step by 7 from the seed and wrap in u8. Seed 1 gives 1, 8, 15 and so
// on, so seeds 1, 2 and 3 already differ in their first byte.
efi_guid_t guid(u8 seed)
{
    efi_guid_t g;
    for (int i = 0; i < 16; i++)
        g.b[i] = (u8)(seed + i * 7);
    return g;
}

// The parameter is the firmware width, true for 64-bit; the instantiation below names the runs
// firmware64 and firmware32.
class ConfigTables : public UefiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConfigTables, FirstEntryWithTheGuidWins)
{
    uefi_test_reset(GetParam());
    fake_firmware_add_config_table(guid(1), 0x1000);
    fake_firmware_add_config_table(guid(2), 0x2000);
    // A second guid(1) entry follows the first. The lookup must stop at the earlier match, so
    // 0x3000 is never returned.
    fake_firmware_add_config_table(guid(1), 0x3000);
    efi_guid_t one = guid(1), two = guid(2), three = guid(3);
    EXPECT_EQ(efi_find_config_table(fw().system_table, &one), 0x1000u);
    EXPECT_EQ(efi_find_config_table(fw().system_table, &two), 0x2000u);
    EXPECT_EQ(efi_find_config_table(fw().system_table, &three), 0u);
}

TEST_P(ConfigTables, ACountOfZeroOrLessReadsNoArray)
{
    bool is64 = GetParam();
    uefi_test_reset(is64);
    fake_firmware_add_config_table(guid(1), 0x1000);
    fake_hw_state().phys_identity = false;  // a read outside the window would crash
    // The count and the array pointer sit at different offsets for the two widths. Only 4 bytes of
    // the count are overwritten below.
    u64 count_at = fw().system_table + (is64 ? 0x68 : 0x40);
    u64 array_at = fw().system_table + (is64 ? 0x70 : 0x44);
    std::memset(fake_firmware_mem(array_at, 4), 0xee, 4);  // points nowhere
    efi_guid_t one = guid(1);
    // 0x80000000 and 0xffffffff are negative as signed 32-bit values. Each of these, and 0, must
    // give 0 without the lookup following the 0xee pointer.
    for (u32 count : {0u, 0x80000000u, 0xffffffffu}) {
        std::memcpy(fake_firmware_mem(count_at, 4), &count, 4);
        EXPECT_EQ(efi_find_config_table(fw().system_table, &one), 0u) << count;
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ConfigTables, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "firmware64" : "firmware32"); });

class FirmwareExit : public UefiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FirmwareExit, CallsExitAndStopsIfItReturns)
{
    bool is64 = GetParam();
    uefi_test_reset(is64);
    // The fake Exit records its arguments and returns. firmware_exit must then say so on the
    // serial line and halt instead of returning to the test.
    EXPECT_TRUE(fake_hw_runs_to_halt([] { firmware_exit(FAKE_FIRMWARE_IMAGE_HANDLE, EFI_LOAD_ERROR); }));
    EXPECT_TRUE(fw().exit_called);
    EXPECT_EQ(fw().exit_status, EFI_LOAD_ERROR);
    auto exits = fake_firmware_calls(fake_efi_service::Exit);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].args[0], FAKE_FIRMWARE_IMAGE_HANDLE);
    // The status as the firmware's width has it: an error either way.
    EXPECT_EQ(exits[0].args[1], is64 ? EFI_LOAD_ERROR : 0x80000001u);
    EXPECT_EQ(exits[0].args[2], 0u);
    EXPECT_EQ(exits[0].args[3], 0u);
    EXPECT_NE(serial_text().find("Exit returned"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Widths, FirmwareExit, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "firmware64" : "firmware32"); });

TEST(FirmwareRecords, LieBackToBackAndSelectingTwiceRelocatesOnce)
{
    // firmware_config_64 must start right after firmware_config_32. The record is global, so it is
    // saved and restored around the test. A second select must leave call at call_firmware_64
    // instead of adjusting it again.
    EXPECT_EQ((u8*)&firmware_config_64 - (u8*)&firmware_config_32, (long)sizeof(firmware_config));
    firmware_config saved = firmware_config_64;
    firmware_config_64.is64 = 1;
    firmware_config_select(&firmware_config_64);
    u64 call = firmware_config_64.call;
    firmware_config_select(&firmware_config_64);
    EXPECT_EQ(firmware_config_64.call, call);
    EXPECT_EQ(call, (u64)(uintptr_t)&call_firmware_64);
    EXPECT_EQ(firmware_config_current, (u64)(uintptr_t)&firmware_config_64);
    firmware_config_64 = saved;
}

}  // namespace

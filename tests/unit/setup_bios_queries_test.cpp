// The main sequence's own BIOS calls on a scripted PC: the operating mode
// announced, the keyboard's shift flags and typematic rate, the IST query.
// What lands in boot_params is what the machine answered, carry or not.
#include "decompressor/cpu_features.h"
#include "image/setup/bios_queries.h"
#include "tests/unit/setup_pc_fixture.h"

namespace {

class SetupBiosQueries : public SetupPc {
protected:
    boot_params& bp = setup_boot_params;
    void TearDown() override
    {
        cpu_feature_record = {};
        SetupPc::TearDown();
    }
};

TEST_F(SetupBiosQueries, LongModeIsAnnouncedAndNothingReadBack)
{
    start();
    const boot_params before = bp;
    announce_long_mode();  // the PC answers "unsupported", as SeaBIOS does
    EXPECT_EQ(pc.operating_modes, std::vector<u16>{2});
    ASSERT_EQ(fake_bios_state().calls.size(), 1u);
    EXPECT_EQ(fake_bios_state().calls[0].number, 0x15);
    EXPECT_EQ(fake_bios_state().calls[0].in.ax, 0xec00);
    EXPECT_EQ(std::memcmp(&before, &bp, sizeof bp), 0);
}

TEST_F(SetupBiosQueries, KeyboardShiftFlagsThenTheFastestTypematicRate)
{
    for (u8 flags : {0x00, 0x20, 0x62, 0xff}) {
        SCOPED_TRACE(flags);
        SetUp();
        pc.low[0x417] = flags;  // the BIOS data area's shift flags
        start();
        bp.kbd_status = 0x5a;
        query_keyboard(&bp);
        EXPECT_EQ(bp.kbd_status, flags);
        ASSERT_EQ(pc.typematic_sets.size(), 1u);
        EXPECT_EQ(pc.typematic_sets[0].delay, 0);  // 250 ms
        EXPECT_EQ(pc.typematic_sets[0].rate, 0);   // 30 per second
        EXPECT_EQ(calls(0x16, 0x02), 1u);
        EXPECT_EQ(calls(0x16, 0x03), 1u);
    }
}

TEST_F(SetupBiosQueries, IstAboveLevelFiveGetsWhatTheBiosLeft)
{
    struct {
        const char* name;
        s32 level;
        bool ist;
        ist_info want;
    } cases[] = {
        // A BIOS with IST support answers in all four registers.
        {"answered", 6, true, {0x47534943, 0x11, 0x22, 0x33}},
        // One without: AH=86h and carry, the other registers as they went in.
        {"unsupported", 15, false, {0x8680, 0, 0, 0x47534943}},
        {"level 5: no call", 5, true, {0, 0, 0, 0}},
        {"level 3: no call", 3, true, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bp = boot_params{};
        pc.ist = c.ist;
        pc.ist_signature = 0x47534943, pc.ist_command = 0x11, pc.ist_event = 0x22, pc.ist_perf_level = 0x33;
        start();
        cpu_feature_record.level = c.level;
        query_ist(&bp);
        EXPECT_EQ(bp.ist_info.signature, c.want.signature);
        EXPECT_EQ(bp.ist_info.command, c.want.command);
        EXPECT_EQ(bp.ist_info.event, c.want.event);
        EXPECT_EQ(bp.ist_info.perf_level, c.want.perf_level);
        EXPECT_EQ(calls(0x15, 0xe9), c.level > 5 ? 1u : 0u);
    }
}

}  // namespace

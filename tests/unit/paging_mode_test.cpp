/*
 * Tests how paging_mode_configure picks four-level or five-level paging from the CPUID LA57 bit
 * and a no5lvl option, and how it switches modes through a trampoline in low memory. The fixture
 * provides 1 MiB of patterned low memory at physical 0, with BIOS data putting the end of base
 * memory at 0x9fc00, so the trampoline lands at PLACE. The fake paging switch copies the
 * trampoline as it stands at that moment, flips LA57 in CR4 and loads the given CR3. Tests then
 * check the copied top table and code, the final CR3 on the spare page, and that low memory
 * matches its saved pattern again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decompressor/active_boot_params.h"
#include "pagetables/paging_mode.h"
#include "tests/unit/page_table_fixture.h"

namespace {

constexpr u64 LOW_MEMORY = 0x100000;
constexpr u64 PLACE = 0x9d000;  // 639 KiB of base memory, one RAM entry

class PagingMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_page_table_globals();
        fake_hw_reset();
        low.assign(LOW_MEMORY, 0);
        // Varied, mostly non-zero bytes make any write that is not restored show up in the
        // comparison with pattern.
        for (u64 i = 0; i < LOW_MEMORY; i++)
            low[i] = (u8)(i * 7 + 3);
        put16(BDA_BASE_MEMORY_KIB, 639);
        // Segment 0x9fc0 gives the EBDA at 0x9fc00, the same as 639 KiB.
        put16(BDA_EBDA_SEGMENT, 0x9fc0);
        // The snapshot is taken after the BIOS data fields, so it is exactly what low memory must
        // hold after the call.
        pattern = low;
        fake_hw_state().phys_windows.push_back({0, low.data(), LOW_MEMORY});
        bp.e820_entries = 1;
        bp.e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
        // The switch copies the trampoline before low memory is restored. Flipping LA57 models the
        // processor entering the other paging mode.
        fake_hw_state().paging_switch = [this](u64 code, u64 table) {
            at_switch.assign(low.begin() + PLACE, low.begin() + PLACE + TRAMPOLINE_SIZE);
            fake_hw_state().cr4 ^= CR4_LA57;
            fake_hw_state().cr3 = table;
            (void)code;
        };
    }
    void TearDown() override
    {
        reset_page_table_globals();
        active_boot_params = nullptr;
        trampoline_base = 0;
    }

    void put16(u64 at, u16 v) { std::memcpy(&low[at], &v, 2); }
    void command_line(const char* text)
    {
        // The text is kept in a member so the address stays valid. A null text gives a zero
        // address, and the address is split into low and high 32-bit halves.
        line = text ? text : "";
        u64 a = text ? (u64)(uintptr_t)line.c_str() : 0;
        bp.hdr.cmd_line_ptr = (u32)a;
        bp.ext_cmd_line_ptr = (u32)(a >> 32);
    }
    void processor(bool la57)
    {
        // Leaf 0 reports 0xd as the highest leaf, so leaf 7 is read and its ECX carries LA57 or
        // not.
        fake_cpuid_entry t[] = {
            {0, 0, true, {0xd, 0, 0, 0}},
            {7, 0, false, {0, 0, la57 ? CPUID_7_ECX_LA57 : 0u, 0}},
        };
        fake_hw_set_cpuid(t, 2);
    }
    // The first 4 KiB of the trampoline as it was copied at the switch, read as the table that was
    // loaded.
    const u64* switch_table() const { return reinterpret_cast<const u64*>(at_switch.data()); }

    std::vector<u8> low, pattern, at_switch;
    boot_params bp{};
    std::string line;
    // The page the final top-level table is copied to, and that CR3 ends up pointing at.
    host_pages spare{1};
};

TEST_F(PagingMode, FourLevelWhereNothingAllowsFiveAndNothingIsTouched)
{
    struct {
        const char* name;
        bool la57;
        const char* line;
    } cases[] = {
        {"no LA57", false, "console=ttyS0"},
        {"no5lvl", true, "quiet no5lvl"},
        {"no command line", true, nullptr},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        processor(c.la57);
        command_line(c.line);
        paging_mode_configure(&bp, spare.addr());
        EXPECT_EQ(active_boot_params, &bp);
        EXPECT_EQ(paging_l5_enabled, 0u);
        EXPECT_EQ(top_level_shift, 39u);
        EXPECT_EQ(p4d_entries, 1u);
        EXPECT_TRUE(fake_hw_state().paging_switches.empty());
        EXPECT_EQ(low, pattern);
    }
}

// A loader that copied the image's first sector leaves the sentinel set and
// whatever the sector held in the upper half of the command-line address;
// the scrub clears that half later, so the choice must not follow it now.
TEST_F(PagingMode, WithTheSentinelSetTheStaleUpperHalfOfTheCommandLineIsNotFollowed)
{
    processor(true);
    constexpr u64 LINE = 0x11000;
    std::memcpy(&low[LINE], "no5lvl", 7);
    pattern = low;
    bp.hdr.cmd_line_ptr = (u32)LINE;
    // With the upper half set to 0x5c, the full address would be 0x5c00011000.
    bp.ext_cmd_line_ptr = 0x5c;
    bp.sentinel = 0xff;
    fake_hw_state().phys_identity = false;  // a read at 0x5c00011000 finds nothing

    paging_mode_configure(&bp, spare.addr());

    // The no5lvl option at the low address is read, so four levels stay in force and no switch
    // happens.
    EXPECT_EQ(paging_l5_enabled, 0u);
    EXPECT_TRUE(fake_hw_state().paging_switches.empty());
    EXPECT_EQ(low, pattern);
}

TEST_F(PagingMode, FiveLevelAlreadyInForceIsKeptWithoutASwitch)
{
    processor(true);
    command_line("console=ttyS0");
    fake_hw_state().cr4 = CR4_LA57;
    fake_hw_state().cr3 = 0x5000;

    paging_mode_configure(&bp, spare.addr());

    EXPECT_EQ(paging_l5_enabled, 1u);
    EXPECT_EQ(top_level_shift, 48u);
    EXPECT_EQ(p4d_entries, 512u);
    EXPECT_TRUE(fake_hw_state().paging_switches.empty());
    // CR3 is left as it was, and no trampoline is set up.
    EXPECT_EQ(fake_hw_state().cr3, 0x5000u);
    EXPECT_EQ(trampoline_base, 0u);
    EXPECT_EQ(low, pattern);
}

TEST_F(PagingMode, ToFiveLevelTheOldTableBecomesEntry0WithItsCacheControlBits)
{
    processor(true);
    command_line("console=ttyS0");
    host_pages old_top{1};
    u64 cr3 = old_top.addr() | 0x018;  // PWT and PCD
    fake_hw_state().cr3 = cr3;

    paging_mode_configure(&bp, spare.addr());

    EXPECT_EQ(paging_l5_enabled, 1u);
    EXPECT_EQ(top_level_shift, 48u);
    EXPECT_EQ(p4d_entries, 512u);
    ASSERT_EQ(fake_hw_state().paging_switches.size(), 1u);
    // The table occupies the first page at PLACE and the code follows at PLACE + 0x1000.
    EXPECT_EQ(fake_hw_state().paging_switches[0].code, PLACE + 0x1000);
    EXPECT_EQ(fake_hw_state().paging_switches[0].top_table, PLACE);
    EXPECT_EQ(trampoline_base, PLACE);

    ASSERT_EQ(at_switch.size(), TRAMPOLINE_SIZE);
    // The entry keeps CR3's PWT and PCD bits and adds 0x67: present, writable, user, accessed and
    // dirty.
    EXPECT_EQ(switch_table()[0], cr3 | 0x67);
    for (unsigned i = 1; i < 512; i++)
        ASSERT_EQ(switch_table()[i], 0u);
    // The code copy, its far jump made absolute.
    const u8* code = at_switch.data() + 0x1000;
    u32 target, landing;
    // The 32-bit value at offset 0x60 of the code is made absolute by adding the code's address,
    // PLACE + 0x1000. The 0x60 bytes before it are copied unchanged.
    std::memcpy(&target, code + 0x60, 4);
    std::memcpy(&landing, paging_switch_code + 0x60, 4);
    EXPECT_EQ(target, landing + PLACE + 0x1000);
    EXPECT_EQ(std::memcmp(code, paging_switch_code, 0x60), 0);

    // The table moved to the spare page, CR3 follows, low memory is back.
    EXPECT_EQ(spare.page(0)[0], cr3 | 0x67);
    EXPECT_EQ(fake_hw_state().cr3, spare.addr());
    EXPECT_NE(fake_hw_state().cr4 & CR4_LA57, 0u);
    EXPECT_EQ(low, pattern);
}

// Bits 7-11 of CR3 mean nothing to the processor, but in the entry bit 7
// is the page-size bit, reserved at this level: a fault on every access.
TEST_F(PagingMode, ToFiveLevelCr3BitsWithoutMeaningStayOutOfTheEntry)
{
    processor(true);
    command_line("console=ttyS0");
    host_pages old_top{1};
    // 0xf98 is PWT and PCD plus bits 7 to 11; only 0x18 may reach the entry.
    fake_hw_state().cr3 = old_top.addr() | 0xf98;

    paging_mode_configure(&bp, spare.addr());

    ASSERT_EQ(fake_hw_state().paging_switches.size(), 1u);
    EXPECT_EQ(switch_table()[0], old_top.addr() | 0x18 | 0x67);
}

TEST_F(PagingMode, ToFourLevelTheLevel4TableUnderEntry0IsCopied)
{
    processor(true);
    command_line("no5lvl");
    host_pages top5{1}, level4{1};
    for (unsigned i = 0; i < 512; i++)
        level4.page(0)[i] = 0x1000ull * i + 0x63;
    // Entry 0 of the five-level top table points to the level-4 table that becomes the new top.
    top5.page(0)[0] = level4.addr() | 0x67;
    fake_hw_state().cr3 = top5.addr();
    fake_hw_state().cr4 = CR4_LA57;

    paging_mode_configure(&bp, spare.addr());

    EXPECT_EQ(paging_l5_enabled, 0u);
    ASSERT_EQ(fake_hw_state().paging_switches.size(), 1u);
    // Both the trampoline's table and the spare page are full copies of that level-4 table, and
    // CR3 ends on the spare page with LA57 cleared.
    EXPECT_EQ(std::memcmp(switch_table(), level4.page(0), 4096), 0);
    EXPECT_EQ(std::memcmp(spare.page(0), level4.page(0), 4096), 0);
    EXPECT_EQ(fake_hw_state().cr3, spare.addr());
    EXPECT_EQ(fake_hw_state().cr4 & CR4_LA57, 0u);
    EXPECT_EQ(low, pattern);
}

}  // namespace

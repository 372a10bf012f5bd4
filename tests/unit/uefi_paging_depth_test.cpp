// The paging depth under firmware against the fake firmware and processor:
// when the trampoline is prepared and what it holds, the switch in both
// directions with the tables it builds or reuses, and the cases where
// nothing happens.
#include "tests/unit/uefi_test_support.h"

#include <cstring>

#include "confidential/sev/sev.h"
#include "pagetables/paging_mode.h"
#include "uefi_stub/efi_main.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/options.h"
#include "uefi_stub/paging_depth.h"
#include "uefi_stub/unprotect.h"

namespace {

// Host-backed memory: trampoline pages below 4 GiB and the firmware's
// tables, one set below and one above 4 GiB.
constexpr u64 LOW_RAM = 0x200000;
// 16 pages from 0x200000 end at 0x210000, so the highest two-page fit starts at 0x20e000.
constexpr u64 LOW_RAM_PAGES = 16;
constexpr u64 TABLES_LOW = 0x400000;  // top-level table, then a level-4 table
// 0x140000000 is 5 GiB, above the 4 GiB line.
constexpr u64 TABLES_HIGH = 0x140000000;
constexpr u64 PAGE = 0x1000;

// Each test starts on 64-bit firmware with fresh fake RAM; machine() can restart it as 32-bit.
class PagingDepth : public UefiTest {
protected:
    void SetUp() override
    {
        UefiTest::SetUp();
        machine(true);
    }

    void machine(bool is64)
    {
        uefi_test_reset(is64);
        // These globals are read by the setup and the switch and are changed by tests, so every
        // reset clears them.
        stub_paging_trampoline = 0;
        opt_no5lvl = 0;
        encryption_mask = 0;
        stub_memattr_protocol = 0;
        fake_firmware_add_ram(LOW_RAM, LOW_RAM_PAGES);
        // The firmware's own tables are not conventional memory.
        fake_firmware_add_ram(TABLES_LOW, 2);
        fake_firmware_add_ram(TABLES_HIGH, 1);
        fw().memory.resize(1);
    }

    void processor(bool la57, u32 max_leaf = 0xd)
    {
        // Leaf 0 reports the highest leaf; leaf 7, subleaf 0, carries the LA57 bit in ECX.
        fake_cpuid_entry t[] = {
            {0, 0, true, {max_leaf, 0, 0, 0}},
            {7, 0, false, {0, 0, la57 ? CPUID_7_ECX_LA57 : 0u, 0}},
        };
        fake_hw_set_cpuid(t, 2);
    }

    u64* page(u64 addr) { return static_cast<u64*>(hw_phys_ptr_rw(addr, PAGE)); }

    // The firmware runs in 4-level paging on its table at TABLES_LOW.
    void firmware_in_4_levels()
    {
        fake_hw_state().cr4 = 0x20;  // PAE
        fake_hw_state().cr3 = TABLES_LOW | 0x18;  // with cache-control bits
    }

    // The firmware runs in 5-level paging; its level-4 table lies at
    // `level4`.
    void firmware_in_5_levels(u64 level4)
    {
        fake_hw_state().cr4 = 0x20 | CR4_LA57;
        fake_hw_state().cr3 = TABLES_LOW;
        std::memset(page(TABLES_LOW), 0, PAGE);
        // Entry 0 points to the level-4 table with present, writable, accessed and dirty bits
        // (0x63); every level-4 entry gets a distinct value so a whole-page comparison shows any
        // missed entry.
        page(TABLES_LOW)[0] = level4 | 0x63;
        for (unsigned i = 0; i < 512; i++)
            page(level4)[i] = 0x1000000ull * i | 0x83;
    }

    bool nothing_prepared()
    {
        // True when setup neither recorded a trampoline nor asked the firmware for pages.
        return stub_paging_trampoline == 0 && fake_firmware_calls(fake_efi_service::AllocatePages).empty();
    }
};

TEST_F(PagingDepth, NothingIsPreparedWithoutLa57OrOn32BitFirmware)
{
    struct row {
        const char* name;
        bool is64, la57;
        u32 max_leaf;
    };
    // The second row's processor has the LA57 bit but reports 6 as its highest leaf, so leaf 7 is
    // out of range; the third has LA57 but 32-bit firmware.
    const row rows[] = {
        {"no LA57", true, false, 0xd},
        {"LA57 bit but no leaf 7", true, true, 6},
        {"32-bit firmware on an LA57 processor", false, true, 0xd},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        machine(r.is64);
        processor(r.la57, r.max_leaf);
        firmware_in_4_levels();
        EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
        EXPECT_TRUE(nothing_prepared());
        // With nothing prepared the switch neither changes depth nor loads a GDT.
        efi_switch_paging_depth();
        EXPECT_TRUE(fake_hw_state().paging_switches.empty());
        EXPECT_EQ(fake_hw_state().lgdt_count, 0u);
        EXPECT_EQ(fake_hw_state().cr4 & CR4_LA57, 0u);
    }
}

TEST_F(PagingDepth, TheTrampolineHoldsTheSwitchCodeBoundToItsPlace)
{
    processor(true);
    // With the memory attribute protocol in place, setup must clear the execute-protect attribute
    // on the code page.
    u64 memattr = fake_firmware_install_memory_attribute();
    stub_memattr_protocol = memattr;
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);

    auto allocs = fake_firmware_calls(fake_efi_service::AllocatePages);
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].args[0], (u64)AllocateMaxAddress);
    EXPECT_EQ(allocs[0].args[1], (u64)EfiLoaderData);
    // Two pages: the switch code in the first, a top-level table in the second.
    EXPECT_EQ(allocs[0].args[2], 2u);
    u64 t = stub_paging_trampoline;
    // The fake takes the highest fit below the limit given.
    EXPECT_EQ(t, LOW_RAM + (LOW_RAM_PAGES - 2) * PAGE);

    const u8* code = reinterpret_cast<const u8*>(page(t));
    u32 landing_offset;
    // The jump operand in the switch code holds an offset; in the trampoline those four bytes must
    // hold the offset plus the trampoline's address, little-endian, and every byte past the code
    // proper must be 0x90.
    std::memcpy(&landing_offset, paging_switch_code + paging_switch_jump_offset, 4);
    for (u64 i = 0; i < PAGE; i++) {
        u8 want = i < PAGING_SWITCH_CODE_PROPER ? paging_switch_code[i] : 0x90;
        if (i >= paging_switch_jump_offset && i < paging_switch_jump_offset + 4u)
            want = (u8)((landing_offset + t) >> (8 * (i - paging_switch_jump_offset)));
        ASSERT_EQ(code[i], want) << "byte " << i;
    }
    // Page 0 made executable, page 1 left alone.
    auto clears = fake_firmware_calls(fake_efi_service::MemAttrClearMemoryAttributes);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].args[1], t);
    EXPECT_EQ(clears[0].args[2], PAGE);
    EXPECT_EQ(clears[0].args[3], EFI_MEMORY_XP);
}

TEST_F(PagingDepth, FourLevelFirmwareEntersTheKernelInFiveLevelsOverItsOwnTable)
{
    processor(true);
    firmware_in_4_levels();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    u64 t = stub_paging_trampoline;
    // Filling the table page with 0xee shows that the switch writes every one of its 512 entries.
    std::memset(page(t + PAGE), 0xee, PAGE);  // as allocated: anything
    u64 firmware_cr3 = fake_hw_state().cr3;
    ASSERT_EQ(firmware_cr3 & 0x18, 0x18u);

    efi_switch_paging_depth();

    // The firmware's CR3, its cache-control bits with it, under entry 0.
    const u64* top = page(t + PAGE);
    // 0x67 sets present, writable, user, accessed and dirty; with the firmware's CR3 of 0x400018,
    // entry 0 is 0x40007f, the cache-control bits 0x18 kept.
    EXPECT_EQ(top[0], firmware_cr3 | 0x67);
    for (unsigned i = 1; i < 512; i++)
        ASSERT_EQ(top[i], 0u) << "entry " << i;
    ASSERT_EQ(fake_hw_state().paging_switches.size(), 1u);
    EXPECT_EQ(fake_hw_state().paging_switches[0].code, t);
    EXPECT_EQ(fake_hw_state().paging_switches[0].top_table, t + PAGE);
    EXPECT_NE(fake_hw_state().cr4 & CR4_LA57, 0u);

    // The switch code's selectors are in the GDT loaded before it runs.
    ASSERT_EQ(fake_hw_state().lgdt_count, 1u);
    // Three 8-byte descriptors give a limit of 3 * 8 - 1 = 0x17: a null entry, a flat 32-bit code
    // segment and a 64-bit code segment with the L bit set.
    EXPECT_EQ(fake_hw_state().gdt.size, 0x17);
    const u64* gdt = reinterpret_cast<const u64*>(fake_hw_state().gdt.address);
    EXPECT_EQ(gdt[0], 0u);
    EXPECT_EQ(gdt[1], 0x00cf9b000000ffffull);
    EXPECT_EQ(gdt[2], 0x00af9b000000ffffull);
}

TEST_F(PagingDepth, FiveLevelFirmwareWithNo5lvlEntersInFourLevels)
{
    struct row {
        const char* name;
        u64 level4;
        bool copied;
    };
    const row rows[] = {
        {"level-4 table below 4 GiB: used in place", TABLES_LOW + PAGE, false},
        {"level-4 table above 4 GiB: copied to page 1", TABLES_HIGH, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        machine(true);
        processor(true);
        firmware_in_5_levels(r.level4);
        ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
        // no5lvl is set only after setup, so the direction comes from the option as it stands when
        // the switch runs.
        opt_no5lvl = 1;
        u64 t = stub_paging_trampoline;

        efi_switch_paging_depth();

        ASSERT_EQ(fake_hw_state().paging_switches.size(), 1u);
        u64 table = fake_hw_state().paging_switches[0].top_table;
        // The level-4 table at 0x401000 is used in place; the one at 5 GiB is copied into the
        // trampoline's table page, which lies below 4 GiB.
        EXPECT_EQ(table, r.copied ? t + PAGE : r.level4);
        EXPECT_EQ(std::memcmp(page(table), page(r.level4), PAGE), 0);
        EXPECT_EQ(fake_hw_state().cr4 & CR4_LA57, 0u);
    }
}

TEST_F(PagingDepth, TheEncryptionBitIsNotPartOfATableAddress)
{
    processor(true);
    encryption_mask = 1ull << 51;
    firmware_in_5_levels(TABLES_LOW + PAGE);
    // Bit 51 is set in both CR3 and the top-level entry; the table the switch uses must still be
    // 0x401000, the mask stripped.
    page(TABLES_LOW)[0] |= encryption_mask;
    fake_hw_state().cr3 |= encryption_mask;
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    opt_no5lvl = 1;
    efi_switch_paging_depth();
    ASSERT_EQ(fake_hw_state().paging_switches.size(), 1u);
    EXPECT_EQ(fake_hw_state().paging_switches[0].top_table, TABLES_LOW + PAGE);
    // The mask is global, so it is cleared for the tests after this one.
    encryption_mask = 0;
}

TEST_F(PagingDepth, TheDepthInForceIsKept)
{
    struct row {
        const char* name;
        bool firmware_l5, no5lvl;
    };
    const row rows[] = {
        {"4 levels with no5lvl: the pages stay allocated, unused", false, true},
        {"5 levels without no5lvl", true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        machine(true);
        processor(true);
        if (r.firmware_l5)
            firmware_in_5_levels(TABLES_LOW + PAGE);
        else
            firmware_in_4_levels();
        u64 cr3 = fake_hw_state().cr3;
        ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
        opt_no5lvl = r.no5lvl;
        efi_switch_paging_depth();
        // When the wanted depth equals the current one, no switch occurs and CR3 is unchanged, yet
        // the two trampoline pages from setup remain the only allocation.
        EXPECT_TRUE(fake_hw_state().paging_switches.empty());
        EXPECT_EQ(fake_hw_state().cr3, cr3);
        EXPECT_EQ(fw().pages.size(), 1u);
    }
}

TEST_F(PagingDepth, AFailedAllocationIsReturnedWithNothingPrepared)
{
    processor(true);
    // The first page request fails: its status is returned, no trampoline is recorded, and a later
    // switch does nothing.
    fake_firmware_fail(fake_efi_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(stub_paging_trampoline, 0u);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
    efi_switch_paging_depth();
    EXPECT_TRUE(fake_hw_state().paging_switches.empty());
}

TEST_F(PagingDepth, PagesAboveTheLimitAreGivenBackAndRefused)
{
    // A firmware that ignores the highest address it was given.
    processor(true);
    // This handler ignores the highest address it was given and hands back 0xfffff000, recording
    // the pages as allocated so the check below sees whether setup gave them back.
    fw().handlers[(unsigned)fake_efi_service::AllocatePages] = [](const u64* a) -> efi_status_t {
        u64 addr = 0xfffff000;
        std::memcpy(const_cast<void*>(hw_phys_ptr(a[3], 8)), &addr, 8);
        fw().pages[addr] = {a[2], (u32)a[1]};
        return EFI_SUCCESS;
    };
    EXPECT_TRUE(efi_error(efi_setup_5level_paging()));
    EXPECT_EQ(stub_paging_trampoline, 0u);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

}  // namespace

/*
 * Checks two pieces of the paging-mode code against expected values. The first test gives
 * trampoline_place a base memory size in KiB, an EBDA segment and an E820 table, and compares the
 * address it returns. Its cases trace an end of 0x9f000 that a plausible base size or an EBDA can
 * lower, with a result 8 KiB below that end or below the top of a usable RAM entry. The second
 * test reads the bytes of paging_switch_code and checks where its far jump operand lies and what
 * that operand points to.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pagetables/paging_mode.h"

namespace {

struct place_case {
    const char* name;
    // An EBDA segment is a paragraph number: 0x9000 means address 0x90000, which the fifth case
    // turns into 0x90000 - 0x2000 = 0x8e000.
    u16 base_kib, ebda_segment;
    std::vector<boot_e820_entry> e820;
    u64 place;
};

boot_e820_entry ram(u64 addr, u64 size) { return {addr, size, E820_TYPE_RAM}; }
boot_e820_entry reserved(u64 addr, u64 size) { return {addr, size, E820_TYPE_RESERVED}; }

TEST(TrampolinePlace, FromTheBiosDataAreaAndE820)
{
    // In the entry-based rows the answer is the end of a RAM entry minus 8 KiB. For example,
    // ram(0x1000, 0x4000) ends at 0x5000 and gives 0x3000. A 0x1800-byte entry at 0x90000 is
    // shorter than 8 KiB, so the earlier entry, which ends at 0x81000, gives 0x7f000.
    const place_case cases[] = {
        {"639 KiB is above the limit: 0x9f000", 639, 0, {ram(0, 639 * 1024)}, 0x9d000},
        {"no base memory size", 0, 0, {ram(0, 0x9fc00)}, 0x9d000},
        {"below 128 KiB counts as missing", 100, 0, {ram(0, 0x9fc00)}, 0x9d000},
        {"a plausible size is taken", 600, 0, {ram(0, 0xa0000)}, 600 * 1024 - 0x2000},
        {"an EBDA between the limits lowers the end", 0, 0x9000, {ram(0, 0x9fc00)}, 0x8e000},
        {"the EBDA start is rounded down to 4 KiB", 0, 0x8f10, {ram(0, 0x9fc00)}, 0x8d000},
        {"an EBDA at 128 KiB is ignored", 0, 0x2000, {ram(0, 0x9fc00)}, 0x9d000},
        {"an EBDA at the end is ignored", 0, 0x9f00, {ram(0, 0x9fc00)}, 0x9d000},
        {"an empty table: bios_start - 8 KiB", 0, 0, {}, 0x9d000},
        {"reserved entries do not count", 0, 0, {ram(0x1000, 0x4000), reserved(0x10000, 0x80000)}, 0x3000},
        {"entries at or above the end are skipped", 0, 0, {ram(0x10000, 0x40000), ram(0x9f000, 0x1000)}, 0x4e000},
        {"the last short entry gives way to an earlier one", 0, 0,
         {ram(0x1000, 0x80000), ram(0x90000, 0x1800)}, 0x7f000},
        {"an entry ending below 8 KiB ends the search at bios_start - 8 KiB", 0, 0,
         {ram(0x10000, 0x40000), ram(0, 0x1000)}, 0x9d000},
        {"a huge RAM entry does not wrap its end", 0, 0, {ram(0x50000, ~0ull - 0x1000)}, 0x9d000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trampoline_place(c.base_kib, c.ebda_segment, c.e820.data(), (unsigned)c.e820.size()), c.place);
    }
}

TEST(PagingSwitchCode, TheFarJumpOperandSitsWhereTheCopierLooksAndNamesTheLanding)
{
    EXPECT_EQ(paging_switch_jump_offset, 0x60);
    const u8* code = paging_switch_code;
    EXPECT_EQ(code[0x5f], 0xea);  // ljmp ptr16:32
    u32 landing;
    // memcpy reads the 32-bit offset without an unaligned access; the offset must point into the
    // code before the opcode at 0x5f.
    std::memcpy(&landing, code + 0x60, 4);
    EXPECT_GT(landing, 0u);
    EXPECT_LT(landing, 0x5fu);
    // The landing is 64-bit code right after the far return of the 64-bit
    // part (48 cb = lretq).
    EXPECT_EQ(code[landing - 2], 0x48);
    EXPECT_EQ(code[landing - 1], 0xcb);
    // The two bytes after the 4-byte offset are the selector half of the ptr16:32 operand.
    EXPECT_EQ(code[0x64] | code[0x65] << 8, 0x10);  // 64-bit code selector
    for (unsigned i = 0x68; i < 0xa0; i++)
        ASSERT_EQ(code[i], 0) << i;
}

}  // namespace

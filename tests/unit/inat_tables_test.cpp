/*
 * Checks the instruction-attribute tables of the x86 decoder: each opcode map is an array of
 * packed attribute words holding prefix kind, escape id, group id, immediate size and flags. The
 * one-byte map and the XOP maps are read directly, while escape, group and VEX lookups go through
 * index arrays that insn_attr_fill_index_arrays builds, keyed by escape or group id, VEX map and
 * last-prefix id. Tests of those lookups therefore use the IndexArrays fixture, which fills the
 * arrays first; one test zeroes them to show what lookups give before the fill. Other tests tally
 * and bound every word of every map.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "confidential/decoder/inat.h"

namespace {

// Short names for the attribute bits the expected words combine.
constexpr insn_attr_t M = INAT_HAS_MODRM, R = INAT_HAS_VARIANTS, X = INAT_VEX_ALLOWED, F = INAT_FORCE_64;
// An immediate-byte size placed in the immediate field of a word.
constexpr insn_attr_t B = IMMEDIATE_BYTE << INAT_IMMEDIATE_SHIFT;
// Places a group number in the group-id field, as a group word carries it.
constexpr insn_attr_t group_bits(unsigned g) { return g << INAT_GROUP_SHIFT; }

struct IndexArrays : ::testing::Test {
    // Escape, group and VEX lookups read the shared index arrays, so each such test fills them
    // first.
    void SetUp() override { insn_attr_fill_index_arrays(); }
};

TEST(AttributeWord, PrefixKindsAndLastPrefixIndex)
{
    struct {
        u8 byte;
        int last_prefix_id;
        unsigned kind;
    } const cases[] = {
        {0x66, 1, PREFIX_OPERAND_SIZE}, {0xf3, 2, PREFIX_REPE}, {0xf2, 3, PREFIX_REPNE},
        {0xf0, 0, PREFIX_LOCK},         {0x2e, 0, PREFIX_SEG_CS}, {0x3e, 0, PREFIX_SEG_DS},
        {0x26, 0, PREFIX_SEG_ES},       {0x64, 0, PREFIX_SEG_FS}, {0x65, 0, PREFIX_SEG_GS},
        {0x36, 0, PREFIX_SEG_SS},       {0x67, 0, PREFIX_ADDRESS_SIZE}, {0x40, 0, PREFIX_REX},
        {0x4f, 0, PREFIX_REX},          {0xc5, 0, PREFIX_VEX2}, {0xc4, 0, PREFIX_VEX3},
        {0x62, 0, PREFIX_EVEX},         {0x90, 0, PREFIX_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        // The id is the column later lookups take as lpfx: 1 for 66, 2 for F3, 3 for F2, and 0 for
        // any other byte, REX and non-prefix bytes included.
        EXPECT_EQ(c.last_prefix_id, inat_get_last_prefix_id(c.byte));
        EXPECT_EQ(c.kind, inat_prefix_kind(inat_get_opcode_attribute(c.byte)));
    }
}

// The number of non-zero words per table: a check of the whole description
// against the opcode maps' own tally.
TEST(AttributeWord, NonZeroEntriesPerMap)
{
    struct {
        const char* name;
        const insn_attr_map* map;
        int non_zero;
    } const cases[] = {
        {"primary", &insn_attr_primary_map, 196}, {"0f", &insn_attr_map_0f, 215},
        {"0f_66", &insn_attr_map_0f_66, 126},     {"0f_f3", &insn_attr_map_0f_f3, 34},
        {"0f_f2", &insn_attr_map_0f_f2, 34},      {"0f38", &insn_attr_map_0f38, 187},
        {"0f38_66", &insn_attr_map_0f38_66, 179}, {"0f38_f3", &insn_attr_map_0f38_f3, 35},
        {"0f38_f2", &insn_attr_map_0f38_f2, 17},
        {"0f3a", &insn_attr_map_0f3a, 73},        {"0f3a_66", &insn_attr_map_0f3a_66, 71},
        {"0f3a_f2", &insn_attr_map_0f3a_f2, 1},
        {"xop8", &insn_attr_map_xop8, 26},         {"xop9", &insn_attr_map_xop9, 34},
        {"xopa", &insn_attr_map_xopa, 2},
    };
    for (const auto& c : cases) {
        int n = 0;
        // A change to any single word of a map shifts its tally, so these counts pin each table's
        // content.
        for (insn_attr_t w : c.map->word)
            n += w != 0;
        EXPECT_EQ(c.non_zero, n) << c.name;
    }
}

TEST(AttributeWord, NoWordUsesTheReservedBitsOrAnUnknownGroup)
{
    const insn_attr_map* maps[] = {
        &insn_attr_primary_map, &insn_attr_map_0f,      &insn_attr_map_0f_66,   &insn_attr_map_0f_f3,
        &insn_attr_map_0f_f2,   &insn_attr_map_0f38,    &insn_attr_map_0f38_66, &insn_attr_map_0f38_f3,
        &insn_attr_map_0f38_f2, &insn_attr_map_0f3a,    &insn_attr_map_0f3a_66, &insn_attr_map_0f3a_f2,
        &insn_attr_map_xop8,    &insn_attr_map_xop9,    &insn_attr_map_xopa,
    };
    for (const insn_attr_map* m : maps)
        for (insn_attr_t w : m->word) {
            // Bits 22 and up of a word are unused, and a group id above 27 names no group.
            EXPECT_EQ(0u, w >> 22);
            EXPECT_LE(inat_group_id(w), 27u);
            // Only the one-byte map holds prefixes and escapes to 0F; only
            // the 0F map escapes further.
            if (m != &insn_attr_primary_map) {
                EXPECT_EQ(0u, inat_prefix_kind(w));
            }
            if (m != &insn_attr_map_0f && m != &insn_attr_primary_map) {
                EXPECT_EQ(0u, inat_escape_id(w));
            }
        }
    // A word reached through a group table carries no group, escape or prefix of its own, so group
    // resolution ends in one step.
    for (const auto& g : insn_attr_group_tables)
        for (insn_attr_t w : g.word)
            EXPECT_EQ(0u, inat_group_id(w) | inat_escape_id(w) | inat_prefix_kind(w));
}

TEST_F(IndexArrays, EscapeLookups)
{
    const insn_attr_t esc_0f = inat_get_opcode_attribute(0x0f);
    // The 0F escape word from the one-byte map leads to the 0F38 and 0F3A escape words, whose
    // escape ids select rows of the escape index.
    const insn_attr_t esc_0f38 = inat_get_escape_attribute(0x38, 0, esc_0f);
    const insn_attr_t esc_0f3a = inat_get_escape_attribute(0x3a, 0, esc_0f);
    EXPECT_EQ(2u, inat_escape_id(esc_0f38));
    EXPECT_EQ(3u, inat_escape_id(esc_0f3a));
    struct {
        const char* name;
        u8 opcode;
        int lpfx;
        insn_attr_t escape;
        insn_attr_t expected;
    } const cases[] = {
        {"0f 10 under 66 takes the 66 form", 0x10, 1, esc_0f, M | X},
        {"0f 10 without prefix", 0x10, 0, esc_0f, M | R | X},
        {"0f 3a 0f under F3: no F3 table", 0x0f, 2, esc_0f3a, 0},
        {"0f a2 CPUID: opcode bytes only", 0xa2, 0, esc_0f, 0},
        {"0f 31 RDTSC under 66 has no variants", 0x31, 1, esc_0f, 0},
        {"0f b8 under F3 is POPCNT", 0xb8, 2, esc_0f, M},
        {"0f 80 is Jcc rel32", 0x80, 0, esc_0f, (IMMEDIATE_WORD_OR_DWORD << INAT_IMMEDIATE_SHIFT) | F},
        {"0f 38 f0 under F2 is CRC32", 0xf0, 3, esc_0f38, M},
        {"0f 3a f0 under F2 is RORX", 0xf0, 3, esc_0f3a, B | M | X | INAT_VEX_ONLY},
        {"an escape that names no map", 0x10, 0, 0, 0},
    };
    // A missing prefix table gives 0 rather than the no-prefix word, as 0f 3a 0f under F3 shows;
    // an escape word of 0 names no map and also gives 0.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, inat_get_escape_attribute(c.opcode, c.lpfx, c.escape)) << c.name;
}

TEST_F(IndexArrays, GroupLookups)
{
    const insn_attr_t esc_0f = inat_get_opcode_attribute(0x0f);
    // FF and 80 carry group ids in their one-byte words; the lookups below pick the member by the
    // reg field, bits 3-5 of ModRM: 2 << 3 selects /2, and 0xf8 and 0xf9 both select /7.
    const insn_attr_t grp_ff = inat_get_opcode_attribute(0xff);
    const insn_attr_t grp_80 = inat_get_opcode_attribute(0x80);
    const insn_attr_t grp_0f01 = inat_get_escape_attribute(0x01, 0, esc_0f);
    const insn_attr_t grp_0fae = inat_get_escape_attribute(0xae, 0, esc_0f);
    struct {
        const char* name;
        u8 modrm;
        int lpfx;
        insn_attr_t group;
        insn_attr_t expected;
    } const cases[] = {
        {"ff /2 CALL: force_64 added, group gone", 2 << 3, 0, grp_ff, M | F},
        {"ff /0 INC", 0xc0, 0, grp_ff, M},
        {"80 /0: group 1 has no table", 0x00, 0, grp_80, B | M},
        {"80 /7: group 1 has no table", 0xf8, 0, grp_80, B | M},
        {"0f 01 /5 under F3", 5 << 3, 2, grp_0f01, M},
        {"0f 01 /5 without prefix", 5 << 3, 0, grp_0f01, M | R},
        {"0f 01 /7 RDTSCP", 0xf9, 0, grp_0f01, M},
        {"0f ae /6 under 66", 6 << 3, 1, grp_0fae, M},
        {"0f ae /5 under F2: no F2 form", 5 << 3, 3, grp_0fae, M},
        {"0f ae /7 CLFLUSH", 7 << 3, 0, grp_0fae, M},
    };
    // Unlike escape lookups, a group with no table or no form for the prefix falls back to the
    // group's common bits, the word with its group id removed, such as B | M for 80; a member's
    // own bits are added to those.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, inat_get_group_attribute(c.modrm, c.lpfx, c.group)) << c.name;
    // FF's common bits are only M, so F in the /2 case comes from the group table.
    EXPECT_EQ(grp_ff & ~INAT_GROUP_MASK, M);
}

TEST_F(IndexArrays, VexLookups)
{
    struct {
        const char* name;
        // m is the VEX map field, 1 to 3 for 0F, 0F38 and 0F3A, and pp the implied prefix, 1 for
        // 66, 2 for F3 and 3 for F2.
        u8 opcode, m, pp;
        insn_attr_t expected;
    } const cases[] = {
        {"0f 58 under pp 66", 0x58, 1, 1, M | X},
        {"0f 38 00 without pp: no vex_allowed", 0x00, 2, 0, M | R},
        {"0f 77 VZEROUPPER", 0x77, 1, 0, X},
        {"0f 3a under pp F3: no table", 0x0f, 3, 2, 0},
        {"map 4: no table", 0x10, 4, 0, 0},
        {"map 0: no table", 0x10, 0, 0, 0},
        {"map 32 is out of range", 0x10, 32, 0, 0},
        {"pp 4 is out of range", 0x10, 1, 4, 0},
        {"a group keeps its no-prefix word", 0x73, 1, 1, group_bits(18) | M},
        {"0f 38 f7 under pp F2 is SHRX", 0xf7, 2, 3, M | X | INAT_VEX_ONLY},
    };
    // An out-of-range m or pp gives 0; a group word comes back with its group id still set, so the
    // member is not chosen here.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, inat_get_avx_attribute(c.opcode, c.m, c.pp)) << c.name;
}

// The XOP maps need no index array: they answer before the fill too.
TEST(AttributeWord, XopLookups)
{
    // An immediate-dword size, as BEXTR's imm32 takes in XOP map 0xA.
    constexpr insn_attr_t D = IMMEDIATE_DWORD << INAT_IMMEDIATE_SHIFT;
    struct {
        const char* name;
        u8 opcode, map, pp;
        insn_attr_t expected;
    } const cases[] = {
        {"map 8 VPROTD: imm8", 0xc2, 0x8, 0, B | M},
        {"map 9 VPHADDWQ", 0xc7, 0x9, 0, M},
        {"map 0xA BEXTR: imm32", 0x10, 0xa, 0, D | M},
        {"map 9 under pp 66", 0xc7, 0x9, 1, 0},
        {"map 9 opcode 00 does not exist", 0x00, 0x9, 0, 0},
        {"map 1 is no XOP map", 0x10, 0x1, 0, 0},
        {"map 0xB is no XOP map", 0x10, 0xb, 0, 0},
    };
    // Only maps 8, 9 and 0xA with pp 0 answer; any other map, a non-zero pp or an opcode absent
    // from the map gives 0.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, inat_get_xop_attribute(c.opcode, c.map, c.pp)) << c.name;
}

// Before the fill only the one-byte map is reachable.
TEST(IndexArraysEmpty, LookupsGiveZeroOrTheGroupsCommonAttributes)
{
    // Zeroed index arrays give the state before the fill: only the one-byte map, read directly,
    // still answers.
    std::memset(insn_attr_escape_index, 0, sizeof(insn_attr_escape_index));
    std::memset(insn_attr_group_index, 0, sizeof(insn_attr_group_index));
    std::memset(insn_attr_vex_index, 0, sizeof(insn_attr_vex_index));
    const insn_attr_t esc_0f = inat_get_opcode_attribute(0x0f);
    for (unsigned op = 0; op < 256; op++)
        for (int lpfx = 0; lpfx < 4; lpfx++) {
            EXPECT_EQ(0u, inat_get_escape_attribute((u8)op, lpfx, esc_0f));
            EXPECT_EQ(0u, inat_get_avx_attribute((u8)op, 1, (u8)lpfx));
            // A group lookup still returns the common bits of the group word, M for FF and B | M
            // for C6, whatever the ModRM byte and prefix.
            EXPECT_EQ(M, inat_get_group_attribute((u8)op, lpfx, inat_get_opcode_attribute(0xff)));
            EXPECT_EQ(B | M, inat_get_group_attribute((u8)op, lpfx, inat_get_opcode_attribute(0xc6)));
        }
    EXPECT_EQ(M, inat_get_opcode_attribute(0x8b));
    // The fill puts the shared arrays back, and the same 0F lookup now reaches a table.
    insn_attr_fill_index_arrays();
    EXPECT_NE(0u, inat_get_escape_attribute(0x10, 0, esc_0f));
}

TEST_F(IndexArrays, FillSetsExactlyTheListedEntries)
{
    for (unsigned n = 0; n < 32; n++)
        for (unsigned l = 0; l < 4; l++) {
            // A group index slot is set only for a (group, last prefix) pair that some group table
            // lists.
            bool listed = false;
            for (const auto& t : insn_attr_group_tables)
                listed = listed || (t.group == n && t.last_prefix == l);
            EXPECT_EQ(listed, insn_attr_group_index[n][l] != nullptr) << n << " " << l;
        }
    for (unsigned m = 0; m < 32; m++)
        for (unsigned p = 0; p < 4; p++) {
            // VEX maps 1 to 3 are filled for every pp except map 3 under F3, for which no 0F3A
            // table exists.
            bool filled = m >= 1 && m <= 3 && !(m == 3 && p == 2);
            EXPECT_EQ(filled, insn_attr_vex_index[m][p] != nullptr) << m << " " << p;
            if (m < 4) {
                // Below row 4 the escape index holds the same table pointers as the VEX index, row
                // 0 included, where both are null.
                EXPECT_EQ(insn_attr_escape_index[m][p], insn_attr_vex_index[m][p]);
            }
        }
    // Escape id 2 with last-prefix id 3 (F2) leads to the 0F38 F2 table.
    EXPECT_EQ(insn_attr_map_0f38_f2.word, insn_attr_escape_index[2][3]);
}

}  // namespace

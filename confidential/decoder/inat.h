// Instruction attributes: one 32-bit word per opcode (and mandatory-prefix
// form) that tells the decoder what follows the opcode byte.  The words
// live in constant tables; escape, group and VEX lookups reach those tables
// through three small index arrays that hold run-time addresses and are
// filled once by insn_attr_fill_index_arrays before the first decode.
#pragma once

#include "records/types.h"

typedef u8 insn_byte_t;
typedef u32 insn_attr_t;

// Fields of the attribute word.
constexpr insn_attr_t INAT_PREFIX_KIND_MASK = 0xfu;            // bits 0-3
constexpr unsigned INAT_ESCAPE_SHIFT = 4;                     // bits 4-5
constexpr insn_attr_t INAT_ESCAPE_MASK = 0x3u << INAT_ESCAPE_SHIFT;
constexpr unsigned INAT_GROUP_SHIFT = 6;                      // bits 6-10
constexpr insn_attr_t INAT_GROUP_MASK = 0x1fu << INAT_GROUP_SHIFT;
constexpr unsigned INAT_IMMEDIATE_SHIFT = 11;                 // bits 11-13
constexpr insn_attr_t INAT_IMMEDIATE_MASK = 0x7u << INAT_IMMEDIATE_SHIFT;
constexpr insn_attr_t INAT_HAS_MODRM = 1u << 14;
constexpr insn_attr_t INAT_FORCE_64 = 1u << 15;
constexpr insn_attr_t INAT_SECOND_IMMEDIATE = 1u << 16;
constexpr insn_attr_t INAT_MEMORY_OFFSET = 1u << 17;
constexpr insn_attr_t INAT_HAS_VARIANTS = 1u << 18;
constexpr insn_attr_t INAT_VEX_ALLOWED = 1u << 19;
constexpr insn_attr_t INAT_VEX_ONLY = 1u << 20;
constexpr insn_attr_t INAT_EVEX_ONLY = 1u << 21;

enum prefix_kind : u8 {
    PREFIX_NONE = 0,
    PREFIX_OPERAND_SIZE = 1,  // 66
    PREFIX_REPE = 2,          // F3
    PREFIX_REPNE = 3,         // F2
    PREFIX_LOCK = 4,          // F0
    PREFIX_SEG_CS = 5,        // 2E
    PREFIX_SEG_DS = 6,        // 3E
    PREFIX_SEG_ES = 7,        // 26
    PREFIX_SEG_FS = 8,        // 64
    PREFIX_SEG_GS = 9,        // 65
    PREFIX_SEG_SS = 10,       // 36
    PREFIX_ADDRESS_SIZE = 11, // 67
    PREFIX_REX = 12,          // 40-4F
    PREFIX_VEX2 = 13,         // C5
    PREFIX_VEX3 = 14,         // C4
    PREFIX_EVEX = 15,         // 62
};
// Kinds up to this one are the legacy prefixes.
constexpr unsigned PREFIX_LAST_LEGACY = PREFIX_ADDRESS_SIZE;

enum immediate_kind : u8 {
    IMMEDIATE_NONE = 0,
    IMMEDIATE_BYTE = 1,
    IMMEDIATE_WORD = 2,
    IMMEDIATE_DWORD = 3,
    IMMEDIATE_QWORD = 4,
    IMMEDIATE_FAR_POINTER = 5,
    IMMEDIATE_WORD_OR_DWORD = 6,
    IMMEDIATE_OPERAND_SIZE = 7,
};

constexpr unsigned inat_prefix_kind(insn_attr_t a) { return a & INAT_PREFIX_KIND_MASK; }
constexpr unsigned inat_escape_id(insn_attr_t a) { return (a & INAT_ESCAPE_MASK) >> INAT_ESCAPE_SHIFT; }
constexpr unsigned inat_group_id(insn_attr_t a) { return (a & INAT_GROUP_MASK) >> INAT_GROUP_SHIFT; }
constexpr unsigned inat_immediate_kind(insn_attr_t a) { return (a & INAT_IMMEDIATE_MASK) >> INAT_IMMEDIATE_SHIFT; }
constexpr bool inat_is_legacy_prefix(insn_attr_t a)
{
    return inat_prefix_kind(a) != 0 && inat_prefix_kind(a) <= PREFIX_LAST_LEGACY;
}

// The constant tables.  A map holds one word per last opcode byte; a group
// table one word per ModRM.reg.
struct insn_attr_map {
    insn_attr_t word[256];
};
struct insn_attr_group_table {
    u8 group;        // group_id
    u8 last_prefix;  // 0 none, 1 = 66, 2 = F3, 3 = F2
    insn_attr_t word[8];
};
static_assert(sizeof(insn_attr_map) == 1024);
static_assert(sizeof(insn_attr_group_table) == 36);

constexpr unsigned INSN_ATTR_GROUP_TABLE_COUNT = 31;

extern const insn_attr_map insn_attr_primary_map;
extern const insn_attr_map insn_attr_map_0f;
extern const insn_attr_map insn_attr_map_0f_66;
extern const insn_attr_map insn_attr_map_0f_f3;
extern const insn_attr_map insn_attr_map_0f_f2;
extern const insn_attr_map insn_attr_map_0f38;
extern const insn_attr_map insn_attr_map_0f38_66;
extern const insn_attr_map insn_attr_map_0f38_f3;
extern const insn_attr_map insn_attr_map_0f38_f2;
extern const insn_attr_map insn_attr_map_0f3a;
extern const insn_attr_map insn_attr_map_0f3a_66;
extern const insn_attr_map insn_attr_map_0f3a_f2;
// AMD XOP maps 8, 9 and 0xA.
extern const insn_attr_map insn_attr_map_xop8;
extern const insn_attr_map insn_attr_map_xop9;
extern const insn_attr_map insn_attr_map_xopa;
extern const insn_attr_group_table insn_attr_group_tables[INSN_ATTR_GROUP_TABLE_COUNT];

// The index arrays: each entry is the address of a table's first word, or
// null.  Zero until filled.
extern const insn_attr_t* insn_attr_escape_index[4][4];  // [escape_id][last-prefix index]
extern const insn_attr_t* insn_attr_group_index[32][4];  // [group_id][last-prefix index]
extern const insn_attr_t* insn_attr_vex_index[32][4];    // [VEX map][VEX pp]

// Stores the run-time addresses of the constant tables in the index arrays.
// Part of the GHCB set-up: it must run before the first decode whose result
// matters, and only once, before any reader.
void insn_attr_fill_index_arrays();

// The lookups.  None of them fails: a missing table yields 0 (escape, VEX)
// or the group opcode's own attributes (group).
insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
int inat_get_last_prefix_id(insn_byte_t last_pfx);
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr);
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p);
// inat_get_avx_attribute without its range test: vex_m < 32, vex_p < 4.
insn_attr_t opattr_vex_lookup(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p);
// True when the member of a group that modrm picks has mandatory-prefix
// forms and the last prefix lpfx_id (1 to 3) picks none of them: then
// inat_get_group_attribute gives the group's common attributes alone.
bool inat_group_form_missing(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr);
// True for the 0F xx instructions that are their two opcode bytes alone
// (SYSCALL, CPUID, RDTSC, BSWAP, ...).  Their word is 0, as is the word of
// an opcode the 0F map does not hold; this tells the two apart.
bool inat_is_opcode_alone_0f(insn_byte_t opcode);
// The entry of an XOP-prefixed opcode: 0 for a map other than 8, 9 or 0xA,
// for pp other than 0, and for an opcode the map does not hold.  Reads the
// constant maps directly, so it needs no index array.
insn_attr_t inat_get_xop_attribute(insn_byte_t opcode, insn_byte_t xop_map, insn_byte_t xop_pp);

// The attribute tables of the one-byte, 0F, 0F 38 and 0F 3A opcode maps and
// of the opcode-extension groups, written in the listings' notation (see
// inat_notation.h) and turned into constant words by the compiler.
//
// What each map records per opcode is only what the decoder needs to find
// the instruction's end: ModRM, immediate, 64-bit operand size, and how the
// opcode relates to mandatory prefixes and to VEX/EVEX.  A no-prefix entry
// marked R sends a 66/F3/F2-prefixed opcode to the prefix map; an opcode
// that exists only with a mandatory prefix is R alone there.
#include "confidential/decoder/inat.h"
#include "confidential/decoder/inat_notation.h"

using inat_notation::group;
using inat_notation::map;

constexpr insn_attr_map insn_attr_primary_map = map(R"(
M      : 00-03 08-0B 10-13 18-1B 20-23 28-2B 30-33 38-3B 63 84-8E D8-DF
B      : 04 0C 14 1C 24 2C 34 3C 70-7F A8 B0-B7 CD D4-D5 E4-E7
Z      : 05 0D 15 1D 25 2D 35 3D A9
E1     : 0F
prefix : 26 2E 36 3E 64 65 66 67 F0 F2 F3
REX    : 40-4F
F      : 50-5F 9C-9D C9
EVEX M : 62
Z F    : 68 E8-E9
Z M    : 69
B F    : 6A E0-E3 EB
B M    : 6B
G1 B M : 80 82-83
G1 Z M : 81
G2 M F : 8F
P      : 9A EA
O      : A0-A3
V      : B8-BF
G3 B M : C0-C1
W F    : C2
VEX3 M : C4
VEX2 M : C5
G4 B M : C6
G5 Z M : C7
W S    : C8
W      : CA
G3 M   : D0-D3
G6 M   : F6
G7 M   : F7
G8 M   : FE
G9 M   : FF
)");

// 0F xx.  Not listed (opcode bytes only): 04-0C 0E 24-27 30-37 39 3B-3F
// A2 AA C8-CF, and the reserved bytes 19, 1D and FF.
constexpr insn_attr_map insn_attr_map_0f = map(R"(
G10 M     : 00                 # SLDT ... VERW
G11 M     : 01                 # LGDT ..., and the register forms (RDTSCP is /7)
M         : 02-03              # LAR, LSL
G12 M     : 0D                 # PREFETCH
B M       : 0F                 # 3DNow!: ModRM and a trailing opcode byte
M R X     : 10-17 28-29 2B 2E-2F 50-5F  # SSE moves and arithmetic
G13 M     : 18                 # PREFETCHh
M         : 1F                 # NOP Ev
M R       : 1A-1B              # BND* (F3, F2, 66 forms)
G14 M     : 1C                 # CLDEMOTE, hint NOPs
G15 M     : 1E                 # RDSSP, ENDBR
M         : 20-23              # MOV to and from control and debug registers
M R       : 2A 2C-2D           # CVTPI2PS, CVTTPS2PI, CVTPS2PI
E2        : 38
E3        : 3A
M         : 40 43 48-49 4C-4F  # CMOVcc
M X       : 41-42 44-47 4A-4B  # CMOVcc; under VEX the mask-register logic
M R       : 60-6B 6E-6F        # MMX, with SSE2 forms under 66
R         : 6C-6D              # PUNPCKLQDQ, PUNPCKHQDQ: 66 only
B M R     : 70                 # PSHUFW, PSHUFD/HW/LW
G16 M     : 71
G17 M     : 72
G18 M     : 73
M R       : 74-76              # PCMPEQx
X         : 77                 # EMMS, VZEROUPPER, VZEROALL
M R X     : 78-79              # VMREAD, VMWRITE; EVEX conversions
R         : 7A-7D              # prefix-only conversions, HADD, HSUB
M R       : 7E-7F              # MOVD/MOVQ
Z F       : 80-8F              # Jcc rel32
M         : 94-97 9A-9F        # SETcc
M X       : 90-93 98-99        # SETcc; under VEX KMOV, KORTEST, KTEST
F         : A0-A1 A8-A9        # PUSH/POP FS, GS
M         : A3 A5 AB AD AF     # BT, SHLD, BTS, SHRD, IMUL
B M       : A4 AC              # SHLD, SHRD with an immediate
G19 M     : A6
G20 M     : A7
G21 M     : AE                 # FXSAVE ... CLFLUSH, fences
M         : B0-B7 BB BE-BF     # CMPXCHG, LSS, BTR, LFS, LGS, MOVZX, BTC, MOVSX
R         : B8                 # POPCNT: F3 only
G22 M     : B9                 # UD1
G23 B M   : BA                 # BT* with an immediate
M R       : BC-BD              # BSF, BSR; TZCNT, LZCNT under F3
M         : C0-C1 C3           # XADD, MOVNTI
B M R X   : C2 C6              # CMPPS, SHUFPS
B M R     : C4-C5              # PINSRW, PEXTRW
G24 M     : C7                 # CMPXCHG8B/16B, RDRAND, RDSEED, ...
R         : D0 D6 E6 F0        # exist only with a mandatory prefix
M R       : D1-D5 D7-DF E0-E5 E7-EF F1-FE  # MMX, with SSE2 forms under 66
)");

constexpr insn_attr_map insn_attr_map_0f_66 = map(R"(
M X       : 10-17 28-29 2B 2E-2F
M         : 1A-1B 2A 2C-2D
M X       : 41-42 44-47 4A-4B  # KANDB ... KUNPCKBW
M X       : 50-51 54-5F
M X       : 60-6F
B M X     : 70 C2 C4-C6
M X       : 74-76
M X EO    : 78-7B              # VCVTT/VCVT packed to (unsigned) quadwords
M X       : 7C-7F
M X       : 90-93 98-99        # KMOVB/D, KORTESTB/D, KTESTB/D
M X       : D0-DF E0-EF F1-FE
M         : BC-BD              # BSF, BSR with a 16-bit operand
)");

constexpr insn_attr_map insn_attr_map_0f_f3 = map(R"(
M X       : 10-12 16
M         : 1A-1B              # BNDCL, BNDMK
M X       : 2A 2C-2D 51-53 58-5F
M X       : 6F 7E-7F E6
B M X     : 70 C2
M X EO    : 78-7B              # VCVTTSS2USI, VCVTSS2USI, VCVTUDQ2PD, VCVTUSI2SS
M         : B8 BC-BD D6        # POPCNT, TZCNT, LZCNT, MOVQ2DQ
)");

constexpr insn_attr_map insn_attr_map_0f_f2 = map(R"(
M X       : 10-12
M         : 1A-1B              # BNDCU, BNDCN
M X       : 2A 2C-2D 51 58-5A 5C-5F
M X EO    : 6F 7F              # VMOVDQU8/16
B M X     : 70 C2
M X EO    : 78-7B              # VCVTTSD2USI, VCVTSD2USI, VCVTUDQ2PS, VCVTUSI2SD
M X       : 7C-7D 92-93 D0 E6 F0
M         : D6                 # MOVDQ2Q
M         : BC-BD              # BSF, BSR: F2 changes nothing
)");

// 0F 38 xx.
constexpr insn_attr_map insn_attr_map_0f38 = map(R"(
M R       : 00-0B 1C-1E        # SSSE3, MMX and 66 forms
R         : 0C-1B 1F 20-2F 30-3F 40-47 4B 4C-4F 50-55 58-5B 5C 62-66 68
R         : 70-73 75-7F 80-83 88-8F 90-93 96-9F A0-A3 A6-AF B4-BF C4 CF DB-DF F8
M R X XO  : 49 5E              # LDTILECFG/TILERELEASE, TDPBUUD
G25 M     : C6
G26 M     : C7
M R       : C8 CA-CD           # SHA; EVEX 66 forms
M         : C9 F9              # SHA1MSG1, MOVDIRI
M R       : F0-F1              # MOVBE; CRC32 under F2
M X XO    : F2                 # ANDN
G27 M     : F3                 # BLSR, BLSMSK, BLSI
M R X XO  : F5 F7              # BZHI, BEXTR
M R       : F6                 # WRSS; ADCX, ADOX, MULX
)");

constexpr insn_attr_map insn_attr_map_0f38_66 = map(R"(
M X       : 00-0B 10 14-15 17 1C-1E 20-25 28-2B 30-35 37-3F 40-41 CF DB-DF
M X XO    : 0C-0F 13 16 18-1A 2C-2F 36 45-47 49 4B 50-53 58-5A 5E
M X XO    : 78-79 8C 8E 90-93 96-9F A6-AF B4-BF F7
M X EO    : 11-12 1B 1F 26-27 42-44 4C-4F 54-55 5B 62-66 70-73 75-77 7A-7F
M X EO    : 83 88-8B 8D 8F A0-A3 C4 C8 CA-CD
M         : 80-82 F0-F1 F5-F6 F8  # INVEPT, INVVPID, INVPCID, MOVBE, WRUSS, ADCX, MOVDIR64B
)");

constexpr insn_attr_map insn_attr_map_0f38_f3 = map(R"(
M X EO    : 10-15 20-2A 30-35 38-3A 52 72
M X XO    : 4B 5C 5E F5 F7     # TILESTORED, TDPBF16PS, TDPBSUD, PEXT, SARX
M         : F6 F8              # ADOX, ENQCMDS
)");

constexpr insn_attr_map insn_attr_map_0f38_f2 = map(R"(
M         : F0-F1 F8           # CRC32, ENQCMD
M X XO    : 49 4B 5E F5-F7     # TILEZERO, TILELOADD, TDPBSSD, PDEP, MULX, SHRX
M X EO    : 52-53 68 72 9A-9B AA-AB
)");

// 0F 3A xx: every form takes a byte immediate.
constexpr insn_attr_map insn_attr_map_0f3a = map(R"(
R         : 00-06 08-0E 14-1B 1D-1F 20-23 25-27 30-33 38-3B 3E-3F 40-44 46 4A-4C
R         : 50-51 54-57 60-63 66-67 70-73 CE-CF DF F0
B M R     : 0F                 # PALIGNR
B M       : CC                 # SHA1RNDS4
)");

constexpr insn_attr_map insn_attr_map_0f3a_66 = map(R"(
B M X     : 08-0F 14-17 20-22 40-42 44 60-63 CE-CF DF
B M X XO  : 00-02 04-06 18-19 1D 30-33 38-39 46 4A-4C
B M X EO  : 03 1A-1B 1E-1F 23 25-27 3A-3B 3E-3F 43 50-51 54-57 66-67 70-73
)");

constexpr insn_attr_map insn_attr_map_0f3a_f2 = map(R"(
B M X XO  : F0                 # RORX
)");

// AMD's XOP maps, reached through the three-byte XOP prefix (8F with a map
// number of 8, 9 or 0xA) and only with pp = 0.  Every opcode of a map has the
// same shape: map 8 a ModRM and a byte immediate, map 9 a ModRM, map 0xA a
// ModRM and a dword immediate (BEXTR, LWPINS, LWPVAL).
constexpr insn_attr_map insn_attr_map_xop8 = map(R"(
B M       : 85-87 8E-8F 95-97 9E-9F A2-A3 A6 B6  # VPMACS*, VPCMOV, VPPERM, VPMADCS*
B M       : C0-C3 CC-CF EC-EF  # VPROT* with an immediate, VPCOM*, VPCOMU*
)");

constexpr insn_attr_map insn_attr_map_xop9 = map(R"(
M         : 01-02 12           # TBM groups, LLWPCB/SLWPCB
M         : 80-83 90-9B        # VFRCZ*, VPROT*, VPSHL*, VPSHA*
M         : C1-C3 C6-C7 CB D1-D3 D6-D7 DB E1-E3  # VPHADD*, VPHADDU*, VPHSUB*
)");

constexpr insn_attr_map insn_attr_map_xopa = map(R"(
D M       : 10 12              # BEXTR, LWPINS/LWPVAL
)");

// Group tables by ModRM.reg.  Groups 1, 2, 3, 12, 19, 20, 22 and 23 have
// none: their members all share the group opcode's attributes.
constexpr insn_attr_group_table insn_attr_group_tables[INSN_ATTR_GROUP_TABLE_COUNT] = {
    group(4, 0, "B M : 0 \n B : 7"),
    group(5, 0, "Z M : 0 \n Z : 7"),
    group(6, 0, "B M : 0-1 \n M : 2-7"),
    group(7, 0, "Z M : 0-1 \n M : 2-7"),
    group(8, 0, "M : 0-1"),
    group(9, 0, "M : 0-1 3 5 \n M F : 2 4 6"),
    group(10, 0, "M : 0-5"),
    group(11, 0, "M : 0-4 6-7 \n R : 5"),
    group(11, 2, "M : 5"),
    group(13, 0, "M : 0-3"),
    group(14, 0, "M : 0"),
    group(15, 0, "R : 1"),
    group(15, 2, "M : 1"),
    group(16, 0, "B M R : 2 4 6"),
    group(16, 1, "B M X : 2 4 6"),
    group(17, 0, "R : 0-1 \n B M R : 2 4 6"),
    group(17, 1, "B M X EO : 0-1 \n B M X : 2 4 6"),
    group(18, 0, "B M R : 2 6 \n R : 3 7"),
    group(18, 1, "B M X : 2-3 6-7"),
    group(21, 0, "R : 0-1 4-6 \n M R X : 2-3"),
    group(21, 1, "M : 6"),
    group(21, 2, "M : 0-6"),
    group(21, 3, "M : 6"),
    group(24, 0, "M : 1 \n M R : 6-7"),
    group(24, 1, "M : 6"),
    group(24, 2, "M : 6-7"),
    group(25, 0, "R : 1-2 5-6"),
    group(25, 1, "M X EO : 1-2 5-6"),
    group(26, 0, "R : 1-2 5-6"),
    group(26, 1, "M X EO : 1-2 5-6"),
    group(27, 0, "M X XO : 1-3"),
};

// Zero until filled; bss.
const insn_attr_t* insn_attr_escape_index[4][4];
const insn_attr_t* insn_attr_group_index[32][4];
const insn_attr_t* insn_attr_vex_index[32][4];

// Escape id m and VEX map number m reach the same map.
static void set_map(unsigned m, unsigned last_prefix, const insn_attr_map& table)
{
    insn_attr_escape_index[m][last_prefix] = table.word;
    insn_attr_vex_index[m][last_prefix] = table.word;
}

// Plain stores, one by one: a table of addresses in the image would need
// load-time relocation, which the image has none of.
void insn_attr_fill_index_arrays()
{
    set_map(1, 0, insn_attr_map_0f);
    set_map(1, 1, insn_attr_map_0f_66);
    set_map(1, 2, insn_attr_map_0f_f3);
    set_map(1, 3, insn_attr_map_0f_f2);
    set_map(2, 0, insn_attr_map_0f38);
    set_map(2, 1, insn_attr_map_0f38_66);
    set_map(2, 2, insn_attr_map_0f38_f3);
    set_map(2, 3, insn_attr_map_0f38_f2);
    set_map(3, 0, insn_attr_map_0f3a);
    set_map(3, 1, insn_attr_map_0f3a_66);
    // 0F 3A has no F3 form: [3][2] stays empty.
    set_map(3, 3, insn_attr_map_0f3a_f2);
    for (const insn_attr_group_table& g : insn_attr_group_tables)
        insn_attr_group_index[g.group][g.last_prefix] = g.word;
}

// Decoder of one x86 instruction (64-bit or 32-bit code) held in a buffer of
// at most 15 bytes: prefixes, REX, VEX/EVEX/XOP, opcode, ModRM, SIB,
// displacement, immediates, effective sizes and length.
//
// Decoding runs in stages.  Each stage fills its own part of the record and
// sets that part's `got`, runs the earlier stages first when theirs are not
// set, and returns at once when its own is.  A stage that fails leaves its
// `got` clear.  The attribute index arrays must be filled
// (insn_attr_fill_index_arrays) before a decode whose result matters.
#pragma once

#include "confidential/decoder/inat.h"

typedef s32 insn_value_t;

// One part of a decoded instruction.
struct insn_field {
    union {
        insn_value_t value;
        insn_byte_t bytes[4];
    };
    u8 got;     // the stage for this part has run
    u8 nbytes;  // instruction bytes the part occupies, 0 when absent
};
static_assert(sizeof(insn_field) == 8);
static_assert(__builtin_offsetof(insn_field, got) == 4);
static_assert(__builtin_offsetof(insn_field, nbytes) == 5);

struct insn {
    // Legacy prefixes: distinct bytes in order of first appearance (at most
    // four), the last prefix seen moved to bytes[3]; nbytes counts every
    // prefix byte consumed, repeats included.
    insn_field prefixes;
    insn_field rex_prefix;  // 64-bit mode only
    // C5: {C5, byte 1, byte 1 & 0x7f}; C4: {C4, byte 1, byte 2};
    // 62: {62, P0, P1, P2}; AMD XOP: {8F, byte 1, byte 2}.
    insn_field vex_prefix;
    insn_field opcode;      // one to three opcode bytes
    insn_field modrm;
    insn_field sib;
    insn_field displacement;  // sign-extended to 32 bits
    union {
        insn_field immediate;
        insn_field moffset1;
        insn_field immediate1;
    };
    // The second immediate, the high half of an 8-byte immediate or memory
    // offset, or the selector of a far pointer.
    union {
        insn_field moffset2;
        insn_field immediate2;
    };
    int emulate_prefix_size;  // 5 behind an emulation marker, else 0
    insn_attr_t attr;         // after escape, group and VEX lookups
    u8 opnd_bytes;
    u8 addr_bytes;
    u8 length;  // emulation marker included; 0 until the length stage ran
    u8 x86_64;
    const insn_byte_t* kaddr;      // first byte of the instruction
    const insn_byte_t* end_kaddr;  // one past the last byte that may be read
    const insn_byte_t* next_byte;  // the decoding cursor
};
static_assert(__builtin_offsetof(insn, rex_prefix) == 8);
static_assert(__builtin_offsetof(insn, immediate) == 56);
static_assert(__builtin_offsetof(insn, immediate2) == 64);
static_assert(__builtin_offsetof(insn, emulate_prefix_size) == 72);
static_assert(__builtin_offsetof(insn, attr) == 76);
static_assert(__builtin_offsetof(insn, opnd_bytes) == 80);
static_assert(__builtin_offsetof(insn, x86_64) == 83);
static_assert(__builtin_offsetof(insn, kaddr) == 88);
static_assert(__builtin_offsetof(insn, next_byte) == 104);
static_assert(sizeof(insn) == 112);

enum insn_mode {
    INSN_MODE_32 = 0,
    INSN_MODE_64 = 1,
    INSN_MODE_KERN = 2,  // the mode the decoder itself runs in: 64-bit
    INSN_NUM_MODES = 3,
};

// No instruction is longer.
constexpr int INSN_MAX_LENGTH = 15;
// Length of an emulation marker (UD2 and "xen" or "kvm").
constexpr int INSN_EMULATION_MARKER_LENGTH = 5;

// Stage results besides 0.
constexpr int INSN_TRUNCATED = -61;  // the buffer ends before a byte the instruction needs
// The opcode is not valid as prefixed, or the tables do not hold it: where
// they cannot give the length processors use, the decoder gives none.
constexpr int INSN_NOT_VALID = -22;

// Clears the record and prepares it for decoding buf_len bytes (more than
// 15 count as 15, a negative length as 0) at kaddr.
void insn_init(insn* in, const void* kaddr, int buf_len, int x86_64);

int insn_get_prefixes(insn* in);
int insn_get_opcode(insn* in);
int insn_get_modrm(insn* in);
int insn_get_sib(insn* in);
int insn_get_displacement(insn* in);
int insn_get_immediate(insn* in);
int insn_get_length(insn* in);

// True when every stage up to the immediates has run.
bool insn_complete(const insn* in);

// insn_init for the mode, then the length; INSN_NOT_VALID also when a stage
// is missing afterwards.
int insn_decode(insn* in, const void* kaddr, int buf_len, insn_mode mode);

// 1 when the instruction addresses memory relative to RIP (64-bit mode
// only), else 0.
int insn_rip_relative(insn* in);

// Where the decoder and LLVM's disassembler are expected to disagree on an
// instruction's length, and why.  Each class is a predicate over the
// decoder's record and LLVM's answer; a difference that falls in no class
// is a fault of the decoder or its tables.
#pragma once

#include <cstring>

#include "confidential/decoder/insn.h"

namespace decoder_difference {

struct difference_class {
    const char* name;
    const char* reason;
};

inline const difference_class classes[] = {
    {"prefix_alone",
     "LLVM reports a legacy prefix (or REX) that does not suit the instruction behind it as an "
     "instruction of its own; the decoder takes every prefix into the instruction"},
    {"prefix_byte_as_opcode",
     "a prefix byte where the decoder takes no more prefixes (a fifth distinct legacy prefix, a "
     "legacy prefix or second REX after a REX byte): the decoder decodes it as a one-byte "
     "opcode; LLVM keeps reading prefixes"},
    {"emulation_marker",
     "UD2 followed by \"xen\" or \"kvm\" marks the next instruction for emulation: the decoder "
     "counts the 5-byte marker into that instruction; LLVM decodes UD2 alone"},
    {"near_branch_operand_size",
     "66 on CALL, JMP or Jcc rel32 in 64-bit mode: the decoder keeps the operand size 8 and reads "
     "4 bytes, as Intel processors do; LLVM reads 2, as AMD processors do"},
    {"branch_operand_size_under_rep",
     "66 with F2 (BND) or F3 on a rel16/32 branch in 32-bit code: the decoder reads the 2-byte "
     "displacement the operand size gives; LLVM ignores 66 there and reads 4"},
    {"opcode_not_in_tables",
     "an escaped opcode the tables leave empty or list only for a mandatory prefix it lacks "
     "(Key Locker, MOVDIR64B without 66, ...): the decoder takes the opcode bytes alone, as the "
     "tables say"},
    {"no_form_for_last_prefix",
     "the last 66/F3/F2 prefix selects a variant table that holds no form of the opcode: the "
     "decoder takes the opcode bytes alone, as the tables say; LLVM ignores that prefix or uses "
     "an earlier one"},
    {"mandatory_prefix_not_last",
     "a 66/F3/F2 prefix followed by another prefix (a segment, 67 or F0): the decoder picks the "
     "variant by the last prefix only and takes the no-prefix form; LLVM uses the 66/F3/F2"},
    {"last_prefix_form_vex_only",
     "the last 66/F3/F2 prefix selects a form that exists only VEX- or EVEX-encoded (AMD SSE4a "
     "EXTRQ/INSERTQ, SHA under 66, ...): the decoder refuses it; LLVM decodes the legacy opcode"},
    {"vex_opcode_not_in_tables",
     "a VEX or EVEX encoding of an opcode/pp the tables do not list (AVX512-FP16, newer EVEX "
     "forms): the decoder refuses it"},
    {"vex_group_member_not_in_tables",
     "a VEX/EVEX group member the group tables do not list: the decoder refuses it"},
};

inline const difference_class* find(const char* name)
{
    for (const auto& c : classes)
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

inline bool has_prefix(const insn& in, insn_byte_t b)
{
    for (int i = 0; i < 4; i++)
        if (in.prefixes.bytes[i] == b)
            return true;
    return false;
}

inline int last_prefix_index(const insn& in)
{
    return in.prefixes.bytes[3] ? inat_get_last_prefix_id(in.prefixes.bytes[3]) : 0;
}

// The attribute of the decoded escaped opcode without, and with, its last
// prefix; 0 when it is no escaped opcode.
inline void escaped_attributes(const insn& in, insn_attr_t* plain, insn_attr_t* prefixed)
{
    *plain = *prefixed = 0;
    if (in.vex_prefix.nbytes || in.opcode.nbytes < 2)
        return;
    insn_attr_t esc = inat_get_opcode_attribute(in.opcode.bytes[0]);
    for (int i = 1; i + 1 < in.opcode.nbytes; i++)
        esc = inat_get_escape_attribute(in.opcode.bytes[i], 0, esc);
    insn_byte_t op = in.opcode.bytes[in.opcode.nbytes - 1];
    *plain = inat_get_escape_attribute(op, 0, esc);
    *prefixed = inat_get_escape_attribute(op, last_prefix_index(in), esc);
}

// The class of a length difference (decoder result or length `ours`
// against LLVM's non-zero length), or null when none explains it.
inline const char* classify(const insn& in, int result, int llvm_length)
{
    const int ours = result == 0 ? in.length : 0;
    const int prefix_bytes = in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes;
    if (llvm_length <= prefix_bytes)
        return "prefix_alone";

    if (in.emulate_prefix_size && llvm_length == 2)
        return "emulation_marker";

    const insn_attr_t a = in.attr;
    if (result == 0 && in.opcode.nbytes == 1 && !in.vex_prefix.nbytes) {
        unsigned kind = inat_prefix_kind(inat_get_opcode_attribute(in.opcode.bytes[0]));
        if (kind >= PREFIX_OPERAND_SIZE && kind <= PREFIX_REX)
            return "prefix_byte_as_opcode";
    }
    // Reading 2 bytes more may also run past the buffer's end.
    const bool two_more = result == 0 ? ours == llvm_length + 2 : result == INSN_TRUNCATED && in.displacement.got;
    const bool rel32_branch = in.vex_prefix.nbytes == 0 &&
                              (in.opcode.nbytes == 1 ? in.opcode.bytes[0] == 0xe8 || in.opcode.bytes[0] == 0xe9
                                                     : in.opcode.bytes[0] == 0x0f && (in.opcode.bytes[1] & 0xf0) == 0x80);
    if (in.x86_64 && has_prefix(in, 0x66) && rel32_branch && two_more)
        return "near_branch_operand_size";

    if (result == 0 && !in.x86_64 && has_prefix(in, 0x66) && (has_prefix(in, 0xf2) || has_prefix(in, 0xf3)) &&
        inat_immediate_kind(a) == IMMEDIATE_WORD_OR_DWORD && ours + 2 == llvm_length)
        return "branch_operand_size_under_rep";

    // (XOP maps are whole: a refused XOP form has no excuse.)
    if (in.vex_prefix.nbytes && in.vex_prefix.bytes[0] != 0x8f && result == INSN_NOT_VALID)
        return in.modrm.nbytes ? "vex_group_member_not_in_tables" : "vex_opcode_not_in_tables";

    const int lpfx = last_prefix_index(in);
    if (lpfx && !in.vex_prefix.nbytes) {
        insn_attr_t plain, prefixed;
        escaped_attributes(in, &plain, &prefixed);
        if (inat_group_id(plain) && in.modrm.nbytes) {
            // A group member: the variant is chosen per ModRM.reg.
            const insn_attr_t* t = insn_attr_group_index[inat_group_id(plain)][0];
            unsigned reg = (in.modrm.bytes[0] >> 3) & 7;
            if (t && (t[reg] & INAT_HAS_VARIANTS)) {
                const insn_attr_t* v = insn_attr_group_index[inat_group_id(plain)][lpfx];
                if (!v || v[reg] == 0)
                    return result == 0 ? "no_form_for_last_prefix" : nullptr;
                if (result == INSN_NOT_VALID && (v[reg] & (INAT_VEX_ONLY | INAT_EVEX_ONLY)))
                    return "last_prefix_form_vex_only";
            }
        } else if (plain & INAT_HAS_VARIANTS) {
            if (result == 0 && prefixed == 0)
                return "no_form_for_last_prefix";
            if (result == INSN_NOT_VALID && (prefixed & (INAT_VEX_ONLY | INAT_EVEX_ONLY)))
                return "last_prefix_form_vex_only";
        }
    }
    if (!lpfx && !in.vex_prefix.nbytes && (has_prefix(in, 0x66) || has_prefix(in, 0xf2) || has_prefix(in, 0xf3))) {
        insn_attr_t plain, prefixed;
        escaped_attributes(in, &plain, &prefixed);
        bool group_variants = false;
        if (inat_group_id(plain) && in.modrm.nbytes) {
            const insn_attr_t* t = insn_attr_group_index[inat_group_id(plain)][0];
            group_variants = t && (t[(in.modrm.bytes[0] >> 3) & 7] & INAT_HAS_VARIANTS);
        }
        if ((plain & INAT_HAS_VARIANTS) || group_variants)
            return "mandatory_prefix_not_last";
    }
    if (result == 0 && !in.vex_prefix.nbytes && in.opcode.nbytes >= 2 && (a & ~INAT_HAS_VARIANTS) == 0)
        return "opcode_not_in_tables";
    return nullptr;
}

}  // namespace decoder_difference

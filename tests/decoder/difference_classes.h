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

// classify returns only names that appear in this table, and find looks them up by name.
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
    {"mandatory_prefix_not_last",
     "an opcode with mandatory-prefix forms whose last prefix is not the one processors decide "
     "by (the last F2/F3, else 66): the decoder refuses; LLVM picks a form"},
    {"last_prefix_form_vex_only",
     "the last 66/F3/F2 prefix selects a form that exists only VEX- or EVEX-encoded (AMD SSE4a "
     "EXTRQ/INSERTQ, SHA under 66, ...): the decoder refuses it; LLVM decodes the legacy opcode"},
    {"evex_map_beyond_3",
     "an EVEX prefix naming map 4 to 7 (AVX512-FP16): the tables hold maps 1 to 3 only, the "
     "decoder refuses it"},
    {"address_size_before_vex",
     "67 in front of a VEX prefix whose opcode has no VEX form: the decoder refuses it; LLVM "
     "then decodes the legacy opcode of the same map (67 C5 F9 A1 as POP FS)"},
    {"legacy_prefix_before_xop",
     "66, F2, F3, F0 or REX in front of an XOP prefix: processors raise #UD and the decoder "
     "refuses it; LLVM decodes it (and reads a 2-byte immediate of map 0xA under 66)"},
    {"listed_missing_form",
     "a form on the list of forms the tables leave out (expected_missing below): the decoder "
     "refuses it"},
};

inline const difference_class* find(const char* name)
{
    // This is a linear search by strcmp and returns null for a name that no class carries.
    for (const auto& c : classes)
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

inline bool has_prefix(const insn& in, insn_byte_t b)
{
    // This scans all four recorded legacy prefix slots, so the position of b among the prefixes
    // does not matter.
    for (int i = 0; i < 4; i++)
        if (in.prefixes.bytes[i] == b)
            return true;
    return false;
}

inline int last_prefix_index(const insn& in)
{
    // The last legacy prefix is kept in slot 3 and mapped to an id: 0 means none, 1 means 66, 2
    // means F3 and 3 means F2, the numbering that expected_missing uses.
    return in.prefixes.bytes[3] ? inat_get_last_prefix_id(in.prefixes.bytes[3]) : 0;
}

// Processors pick an opcode's mandatory-prefix form by the last F2 or F3,
// else by 66; the tables by the last prefix.  True when both pick the same.
inline bool last_prefix_decides(const insn& in)
{
    const bool rep = has_prefix(in, 0xf2) || has_prefix(in, 0xf3);
    const int last = last_prefix_index(in);
    // With no last prefix among 66/F2/F3, the two agree only when none of them is present. With a
    // last F2 or F3, both pick it. With a last 66, both agree only if there is no F2/F3: for F3 66
    // 0F xx, processors take F3 but the tables take 66, so this is false.
    return last == 0 ? !rep && !has_prefix(in, 0x66) : last != 1 || !rep;
}

// Forms that LLVM decodes and the tables leave out, which the decoder
// therefore refuses: by encoding, opcode map (1 = 0F, 2 = 0F 38, 3 = 0F 3A),
// mandatory prefix or VEX pp (0 none, 1 = 66, 2 = F3, 3 = F2, or any) and opcode.
// A form missing from the tables that is not listed here fails the test.
enum encoding { LEGACY, VEX, EVEX };
// A prefix field holding this value matches any prefix index in listed_missing.
constexpr int ANY_PREFIX = -1;
struct missing_forms {
    encoding space;
    int map;
    int prefix;
    const char* opcodes;  // hex bytes and ranges
    const char* regs;     // for a group opcode: the ModRM.reg values; else null
    const char* what;
};

// Each entry is matched on encoding, map and prefix, then on its opcode list, and then on regs
// when regs is present.
inline const missing_forms expected_missing[] = {
    {LEGACY, 1, 1, "52-53", nullptr, "RSQRTPS, RCPPS have no 66 form"},
    {LEGACY, 1, 1, "ae", "0-5", "FXSAVE ... STMXCSR, XSAVE, XRSTOR: the 66 group table holds CLWB only"},
    {LEGACY, 1, 1, "c7", "7", "RDSEED with a 16-bit operand: the 66 group table holds /6 only"},
    {LEGACY, 1, 1, "01", "5", "0F 01 /5 under 66: the group table holds the F3 forms only"},
    {LEGACY, 1, 2, "13-15 17 28-29 2b 2e-2f 50 54-57 60-6b 6e 74-76 c4-c6 d1-d5 d7-e5 e7-ef f1-fe", nullptr,
     "SSE and MMX opcodes without an F3 form"},
    {LEGACY, 1, 2, "71-72", "2 4 6", "MMX shifts by an immediate without an F3 form"},
    {LEGACY, 1, 2, "73", "2 6", "MMX shifts by an immediate without an F3 form"},
    {LEGACY, 1, 3, "13-17 28-29 2b 2e-2f 50 52-57 5b 60-6b 6e 74-76 7e c4-c6 d1-d5 d7-e5 e7-ef f1-fe", nullptr,
     "SSE and MMX opcodes without an F2 form"},
    {LEGACY, 1, 3, "01", "5", "0F 01 /5 under F2: the group table holds the F3 forms only"},
    {LEGACY, 1, 3, "71-72", "2 4 6", "MMX shifts by an immediate without an F2 form"},
    {LEGACY, 1, 3, "73", "2 6", "MMX shifts by an immediate without an F2 form"},
    {LEGACY, 1, 3, "ae", "0-5", "FXSAVE ... XRSTOR under F2: the group table holds /6 only"},
    {LEGACY, 1, 3, "c7", "6-7", "RDRAND, RDSEED, VMPTRLD, VMPTRST under F2: no F2 group table"},
    {LEGACY, 2, 0, "f8", nullptr, "LLVM takes MOVDIR64B without its 66 (after 67 and REX.W)"},
    {LEGACY, 2, 2, "00-0b 1c-1e c8 ca-cd f0-f1", nullptr, "SSSE3, SHA and MOVBE opcodes without an F3 form"},
    {LEGACY, 2, 2, "dc-df", nullptr, "Key Locker"},
    {LEGACY, 2, ANY_PREFIX, "d8 fa-fb", nullptr, "Key Locker: the 0F 38 map lacks these, whatever the prefix"},
    {LEGACY, 2, 3, "00-0b 1c-1e c8 ca-cd", nullptr, "SSSE3 and SHA opcodes without an F2 form"},
    {LEGACY, 3, 2, "0f", nullptr, "PALIGNR under F3: 0F 3A has no F3 map"},
    {LEGACY, 3, 2, "f0", nullptr, "HRESET (F3 0F 3A F0 C0 ib): 0F 3A has no F3 map"},
    {LEGACY, 3, 3, "0f", nullptr, "PALIGNR has no F2 form"},
    {VEX, 3, 1, "48-49 5c-5f 68-6f 78-7f", nullptr, "AMD FMA4, VPERMIL2PS/PD"},
    {EVEX, 3, 0, "08 0a 26-27 56-57 66-67 c2", nullptr, "AVX512-FP16"},
    {EVEX, 3, 2, "c2", nullptr, "AVX512-FP16 VCMPSH"},
};

inline bool opcode_listed(const char* list, unsigned op)
{
    unsigned first = 0, last = 0;
    int digits = 0;
    bool range = false;
    // The loop reads up to and including the terminating NUL, so the last token is checked before
    // the function returns false. For "71-72" with op 0x72, first is 0x71, the dash sets range,
    // last is 0x72, and at the NUL the range test succeeds.
    for (const char* c = list;; c++) {
        // Only lowercase hex digits count; any other character gives -1 and ends the current
        // token.
        int h = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
        if (h >= 0) {
            (range ? last : first) = (range ? last : first) * 16 + (unsigned)h;
            digits++;
            continue;
        }
        if (*c == '-') {
            range = true;
            continue;
        }
        // A token ends at a space or at the NUL, and digits guards against treating doubled
        // separators as an entry of 0.
        if (digits && op >= first && op <= (range ? last : first))
            return true;
        if (!*c)
            return false;
        first = last = 0;
        digits = 0;
        range = false;
    }
}

inline bool listed_missing(const insn& in)
{
    const insn_field& v = in.vex_prefix;
    encoding space = LEGACY;
    int map = 0, prefix = 0;
    // The last opcode byte is the one the lists name; the escape bytes before it choose the map.
    unsigned op = in.opcode.bytes[in.opcode.nbytes - 1];
    if (!v.nbytes) {
        if (in.opcode.nbytes < 2 || in.opcode.bytes[0] != 0x0f)
            return false;
        // 0F xx is map 1, 0F 38 xx is map 2, and any other three-byte escape (0F 3A) is map 3.
        map = in.opcode.nbytes == 2 ? 1 : in.opcode.bytes[1] == 0x38 ? 2 : 3;
        prefix = last_prefix_index(in);
    } else if (v.bytes[0] == 0x8f) {
        return false;  // the XOP maps are whole
    } else {
        space = v.nbytes == 4 ? EVEX : VEX;
        // A 2-byte VEX prefix always means map 1. A 3-byte VEX prefix keeps its map in the low 5
        // bits of byte 1, and EVEX keeps it in the low 2 bits of byte 1, so EVEX maps 4 to 7 reach
        // this function with a wrong map and match nothing listed here.
        map = v.nbytes == 2 ? 1 : v.bytes[1] & (v.nbytes == 4 ? 0x03 : 0x1f);
        // pp, which stands for the implied 66/F3/F2, sits in the low 2 bits of the last prefix
        // byte that carries it: byte 1 for 2-byte VEX, byte 2 otherwise.
        prefix = (v.nbytes == 2 ? v.bytes[1] : v.bytes[2]) & 0x03;
    }
    // A group member is listed by its ModRM.reg.
    const unsigned reg = in.modrm.nbytes ? (in.modrm.bytes[0] >> 3) & 7 : 8;
    for (const auto& m : expected_missing)
        if (m.space == space && m.map == map && (m.prefix == prefix || m.prefix == ANY_PREFIX) &&
            opcode_listed(m.opcodes, op) &&
            (!m.regs || opcode_listed(m.regs, reg)))
            return true;
    return false;
}

// The attribute of the decoded escaped opcode without, and with, its last
// prefix; 0 when it is no escaped opcode.
inline void escaped_attributes(const insn& in, insn_attr_t* plain, insn_attr_t* prefixed)
{
    *plain = *prefixed = 0;
    // Only legacy opcodes behind at least one escape byte have prefix-selected variants.
    if (in.vex_prefix.nbytes || in.opcode.nbytes < 2)
        return;
    insn_attr_t esc = inat_get_opcode_attribute(in.opcode.bytes[0]);
    // This follows the escape bytes, 0F and then 38 or 3A, to reach the table that holds the final
    // opcode byte.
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
    // A refused decode yields ours = 0, so the length comparisons below hold only for successful
    // decodes.
    const int ours = result == 0 ? in.length : 0;
    const int prefix_bytes = in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes;
    // LLVM stopped within the prefix run: for 66 48 ..., if LLVM reports 1 against 2 prefix bytes,
    // it reported a prefix alone.
    if (llvm_length <= prefix_bytes)
        return "prefix_alone";

    // LLVM reports only UD2's 2 bytes here, while the decoder counts the 5-byte marker into the
    // instruction that follows.
    if (in.emulate_prefix_size && llvm_length == 2)
        return "emulation_marker";

    const insn_attr_t a = in.attr;
    if (result == 0 && in.opcode.nbytes == 1 && !in.vex_prefix.nbytes) {
        unsigned kind = inat_prefix_kind(inat_get_opcode_attribute(in.opcode.bytes[0]));
        // The decoder returned a one-byte "instruction" whose byte is itself a legacy prefix or
        // REX.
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

    // In 32-bit code, 66 F2 E8 with rel16 is 5 bytes to the decoder and 7 to LLVM, which reads a
    // rel32.
    if (result == 0 && !in.x86_64 && has_prefix(in, 0x66) && (has_prefix(in, 0xf2) || has_prefix(in, 0xf3)) &&
        inat_immediate_kind(a) == IMMEDIATE_WORD_OR_DWORD && ours + 2 == llvm_length)
        return "branch_operand_size_under_rep";

    // All the classes below explain only refusals, so a wrong length from a successful decode that
    // reaches this point stays unexplained.
    if (result != INSN_NOT_VALID)
        return nullptr;
    // Bits 2 and 3 of EVEX byte 1 are set only for maps 4 to 7.
    if (in.vex_prefix.nbytes == 4 && (in.vex_prefix.bytes[1] & 0x0c))
        return "evex_map_beyond_3";
    // A 3-byte prefix that starts with 8F is XOP.
    if (in.vex_prefix.bytes[0] == 0x8f && in.vex_prefix.nbytes == 3 &&
        (has_prefix(in, 0x66) || has_prefix(in, 0xf2) || has_prefix(in, 0xf3) || has_prefix(in, 0xf0) ||
         in.rex_prefix.nbytes))
        return "legacy_prefix_before_xop";
    if (in.vex_prefix.nbytes && in.vex_prefix.bytes[0] != 0x8f && has_prefix(in, 0x67)) {
        const insn_field& v = in.vex_prefix;
        insn_byte_t map = v.nbytes == 2 ? 1 : v.bytes[1] & (v.nbytes == 4 ? 0x03 : 0x1f);
        insn_byte_t pp = (v.nbytes == 2 ? v.bytes[1] : v.bytes[2]) & 0x03;
        // This recomputes the attribute that the VEX form would have, resolving a group member by
        // ModRM and pp, to tell whether the opcode has any VEX form at all.
        insn_attr_t a = inat_get_avx_attribute(in.opcode.bytes[0], map, pp);
        if (inat_group_id(a) && in.modrm.nbytes)
            a = inat_get_group_attribute(in.modrm.bytes[0], pp, a);
        if (!(a & INAT_VEX_ALLOWED) || ((a & INAT_EVEX_ONLY) && v.nbytes != 4))
            return "address_size_before_vex";
    }
    if (!in.vex_prefix.nbytes) {
        const int lpfx = last_prefix_index(in);
        insn_attr_t plain, prefixed;
        escaped_attributes(in, &plain, &prefixed);
        bool variants = plain & INAT_HAS_VARIANTS;
        if (inat_group_id(plain) && in.modrm.nbytes) {
            // A group member: the forms are chosen per ModRM.reg.
            const insn_attr_t* t = insn_attr_group_index[inat_group_id(plain)][0];
            const insn_attr_t* v = lpfx ? insn_attr_group_index[inat_group_id(plain)][lpfx] : nullptr;
            unsigned reg = (in.modrm.bytes[0] >> 3) & 7;
            variants = t && (t[reg] & INAT_HAS_VARIANTS);
            // When the last prefix has no group table of its own, prefixed stays 0, so the
            // VEX-only test below cannot fire.
            prefixed = v ? v[reg] : 0;
        }
        if (variants && !last_prefix_decides(in))
            return "mandatory_prefix_not_last";
        // The last prefix leads to a form marked VEX- or EVEX-only, which a legacy encoding cannot
        // reach.
        if (variants && lpfx && (prefixed & (INAT_VEX_ONLY | INAT_EVEX_ONLY)))
            return "last_prefix_form_vex_only";
    }
    // This is checked last, so an instruction that a prefix rule above already explains is never
    // counted as a listed missing form.
    if (listed_missing(in))
        return "listed_missing_form";
    return nullptr;
}

}  // namespace decoder_difference

// Builds attribute tables at compile time from the short notation of the
// opcode-map listings, so that a table can be read and checked line by line
// against a listing instead of as 256 hex words.
//
// A description is lines of "attributes : opcodes".  Opcodes are hex bytes
// or ranges ("70-7F"); in a group table they are ModRM.reg values 0-7.
// Attributes:
//   M has ModRM            B W D Z V P immediate: byte, word, dword,
//   F 64-bit operand size        word-or-dword, operand size, far pointer
//   S second byte immediate O memory offset
//   R has mandatory-prefix variants
//   X VEX/EVEX allowed     XO VEX/EVEX only    EO EVEX only
//   Gn group n             E1 E2 E3 escape (0F, 0F 38, 0F 3A)
//   REX VEX2 VEX3 EVEX     prefix kinds of those bytes
//   prefix                 the prefix kind of the listed legacy prefix byte
// '#' starts a comment.  Opcodes not listed are 0.  A malformed line, an
// unknown attribute or an opcode listed twice stops the build (the
// constant evaluation reaches a call of a function that is not constexpr).
#pragma once

#include "confidential/decoder/inat.h"

namespace inat_notation {

// Never defined: reaching a call at compile time is the error report.
void description_error(const char* why);

constexpr bool blank(char c) { return c == ' ' || c == '\t' || c == ','; }

constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

constexpr bool word_is(const char* s, unsigned n, const char* w)
{
    unsigned i = 0;
    for (; i < n; i++)
        if (w[i] != s[i])
            return false;
    return w[i] == 0;
}

constexpr unsigned legacy_prefix_kind(unsigned byte)
{
    switch (byte) {
    case 0x66: return PREFIX_OPERAND_SIZE;
    case 0xf3: return PREFIX_REPE;
    case 0xf2: return PREFIX_REPNE;
    case 0xf0: return PREFIX_LOCK;
    case 0x2e: return PREFIX_SEG_CS;
    case 0x3e: return PREFIX_SEG_DS;
    case 0x26: return PREFIX_SEG_ES;
    case 0x64: return PREFIX_SEG_FS;
    case 0x65: return PREFIX_SEG_GS;
    case 0x36: return PREFIX_SEG_SS;
    case 0x67: return PREFIX_ADDRESS_SIZE;
    }
    description_error("'prefix' on a byte that is no legacy prefix");
    return 0;
}

constexpr insn_attr_t with_immediate(insn_attr_t a, unsigned kind)
{
    if (a & INAT_IMMEDIATE_MASK)
        description_error("two immediates");
    return a | (kind << INAT_IMMEDIATE_SHIFT);
}

constexpr insn_attr_t with_prefix_kind(insn_attr_t a, unsigned kind)
{
    if (a & INAT_PREFIX_KIND_MASK)
        description_error("two prefix kinds");
    return a | kind;
}

// The attribute word of one token for one opcode.
constexpr insn_attr_t add_token(insn_attr_t a, const char* s, unsigned n, unsigned opcode)
{
    if (word_is(s, n, "M")) return a | INAT_HAS_MODRM;
    if (word_is(s, n, "B")) return with_immediate(a, IMMEDIATE_BYTE);
    if (word_is(s, n, "W")) return with_immediate(a, IMMEDIATE_WORD);
    if (word_is(s, n, "D")) return with_immediate(a, IMMEDIATE_DWORD);
    if (word_is(s, n, "Z")) return with_immediate(a, IMMEDIATE_WORD_OR_DWORD);
    if (word_is(s, n, "V")) return with_immediate(a, IMMEDIATE_OPERAND_SIZE);
    if (word_is(s, n, "P")) return with_immediate(a, IMMEDIATE_FAR_POINTER);
    if (word_is(s, n, "F")) return a | INAT_FORCE_64;
    if (word_is(s, n, "S")) return a | INAT_SECOND_IMMEDIATE;
    if (word_is(s, n, "O")) return a | INAT_MEMORY_OFFSET;
    if (word_is(s, n, "R")) return a | INAT_HAS_VARIANTS;
    if (word_is(s, n, "X")) return a | INAT_VEX_ALLOWED;
    if (word_is(s, n, "XO")) return a | INAT_VEX_ALLOWED | INAT_VEX_ONLY;
    if (word_is(s, n, "EO")) return a | INAT_EVEX_ONLY;
    if (word_is(s, n, "REX")) return with_prefix_kind(a, PREFIX_REX);
    if (word_is(s, n, "VEX2")) return with_prefix_kind(a, PREFIX_VEX2);
    if (word_is(s, n, "VEX3")) return with_prefix_kind(a, PREFIX_VEX3);
    if (word_is(s, n, "EVEX")) return with_prefix_kind(a, PREFIX_EVEX);
    if (word_is(s, n, "prefix")) return with_prefix_kind(a, legacy_prefix_kind(opcode));
    if (n == 2 && s[0] == 'E' && s[1] >= '1' && s[1] <= '3')
        return a | (unsigned)(s[1] - '0') << INAT_ESCAPE_SHIFT;
    if (n >= 2 && n <= 3 && s[0] == 'G') {
        unsigned g = 0;
        for (unsigned i = 1; i < n; i++) {
            if (s[i] < '0' || s[i] > '9')
                description_error("bad group number");
            g = g * 10 + (unsigned)(s[i] - '0');
        }
        if (g == 0 || g > 27 || (a & INAT_GROUP_MASK))
            description_error("bad group number");
        return a | g << INAT_GROUP_SHIFT;
    }
    description_error("unknown attribute");
    return a;
}

// The attribute word of the attribute list s[0..n) for one opcode.
constexpr insn_attr_t attributes(const char* s, unsigned n, unsigned opcode)
{
    insn_attr_t a = 0;
    unsigned i = 0;
    while (i < n) {
        while (i < n && blank(s[i]))
            i++;
        unsigned start = i;
        while (i < n && !blank(s[i]))
            i++;
        if (i > start)
            a = add_token(a, s + start, i - start, opcode);
    }
    if (a == 0)
        description_error("a line without attributes");
    return a;
}

// Fills words[0..size) from the description; every word not listed is 0.
template <unsigned size>
constexpr void fill(insn_attr_t (&words)[size], const char* text)
{
    bool listed[size] = {};
    for (unsigned i = 0; i < size; i++)
        words[i] = 0;
    const char* p = text;
    while (*p) {
        const char* line = p;
        while (*p && *p != '\n')
            p++;
        const char* end = p;
        if (*p)
            p++;
        for (const char* c = line; c < end; c++)
            if (*c == '#') {
                end = c;
                break;
            }
        const char* colon = line;
        while (colon < end && *colon != ':')
            colon++;
        if (colon == end) {
            for (const char* c = line; c < end; c++)
                if (!blank(*c))
                    description_error("a line without ':'");
            continue;
        }
        // The opcode list: hex bytes and ranges.
        const char* q = colon + 1;
        bool any = false;
        while (q < end) {
            if (blank(*q)) {
                q++;
                continue;
            }
            int first = 0, digits = 0;
            while (q < end && hex_value(*q) >= 0 && digits < 3) {
                first = first * 16 + hex_value(*q++);
                digits++;
            }
            int last = first;
            if (q < end && *q == '-') {
                q++;
                last = 0;
                int more = 0;
                while (q < end && hex_value(*q) >= 0 && more < 3) {
                    last = last * 16 + hex_value(*q++);
                    more++;
                }
                if (more == 0)
                    description_error("bad range");
            }
            if (digits == 0 || digits > 2 || (q < end && !blank(*q)) || last < first || last >= (int)size)
                description_error("bad opcode");
            for (int op = first; op <= last; op++) {
                if (listed[op])
                    description_error("opcode listed twice");
                listed[op] = true;
                words[op] = attributes(line, (unsigned)(colon - line), (unsigned)op);
            }
            any = true;
        }
        if (!any)
            description_error("a line without opcodes");
    }
}

constexpr insn_attr_map map(const char* text)
{
    insn_attr_map m{};
    fill(m.word, text);
    return m;
}

constexpr insn_attr_group_table group(unsigned group_id, unsigned last_prefix, const char* text)
{
    insn_attr_group_table t{};
    t.group = (u8)group_id;
    t.last_prefix = (u8)last_prefix;
    fill(t.word, text);
    return t;
}

}  // namespace inat_notation

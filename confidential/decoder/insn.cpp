#include "confidential/decoder/insn.h"

#include "decompressor/string.h"

// Every read goes through these: a byte the buffer does not hold is never
// touched, so a truncated instruction stops with INSN_TRUNCATED instead of
// decoding as a shorter one.
static bool bytes_left(const insn* in, unsigned n)
{
    return (size_t)(in->end_kaddr - in->next_byte) >= n;
}

static insn_byte_t peek(const insn* in, unsigned at)
{
    return in->next_byte[at];
}

// Little-endian value of n (1, 2 or 4) bytes at the cursor; the cursor moves.
static s32 fetch(insn* in, unsigned n)
{
    u32 v = 0;
    for (unsigned i = 0; i < n; i++)
        v |= (u32)in->next_byte[i] << (8 * i);
    in->next_byte += n;
    if (n == 1)
        return (s8)v;
    if (n == 2)
        return (s16)v;
    return (s32)v;
}

static void field_set(insn_field* f, s32 value, unsigned nbytes)
{
    f->value = value;
    f->nbytes = (u8)nbytes;
}

// Reads an n-byte value into f, or reports the truncation.
static int fetch_field(insn* in, insn_field* f, unsigned n)
{
    if (!bytes_left(in, n))
        return INSN_TRUNCATED;
    field_set(f, fetch(in, n), n);
    return 0;
}

void insn_init(insn* in, const void* kaddr, int buf_len, int x86_64)
{
    memset(in, 0, sizeof(*in));
    if (buf_len > INSN_MAX_LENGTH)
        buf_len = INSN_MAX_LENGTH;
    if (buf_len < 0)
        buf_len = 0;
    in->kaddr = (const insn_byte_t*)kaddr;
    in->next_byte = in->kaddr;
    in->end_kaddr = in->kaddr + buf_len;
    in->x86_64 = x86_64 ? 1 : 0;
    in->opnd_bytes = 4;
    in->addr_bytes = in->x86_64 ? 8 : 4;
}

// Hypervisors mark instructions they emulate with UD2 and a name.
static const insn_byte_t emulation_prefixes[2][INSN_EMULATION_MARKER_LENGTH] = {
    {0x0f, 0x0b, 'x', 'e', 'n'},
    {0x0f, 0x0b, 'k', 'v', 'm'},
};

static void skip_emulation_marker(insn* in)
{
    if (!bytes_left(in, INSN_EMULATION_MARKER_LENGTH))
        return;
    for (const auto& marker : emulation_prefixes) {
        bool same = true;
        for (int i = 0; i < INSN_EMULATION_MARKER_LENGTH; i++)
            same = same && peek(in, i) == marker[i];
        if (same) {
            in->emulate_prefix_size = INSN_EMULATION_MARKER_LENGTH;
            in->next_byte += INSN_EMULATION_MARKER_LENGTH;
            return;
        }
    }
}

// AMD's XOP prefix shares its first byte with POP r/m (8F /0).  The byte
// after it is R X B mmmmm; XOP map numbers are 8 or more, so its bits 5-3,
// the reg field of a POP's ModRM, are never 0.  Processors tell the two
// apart by that field alone, in 32-bit code as in 64-bit code.
constexpr insn_byte_t XOP_ESCAPE = 0x8f;

// A VEX (C5, C4), EVEX (62) or XOP (8F) prefix at the cursor, if there is
// one.  XOP is stored like a three-byte VEX: {8F, R X B mmmmm, W vvvv L pp}.
static int get_vex_prefix(insn* in)
{
    if (!bytes_left(in, 1))
        return INSN_TRUNCATED;
    insn_byte_t b = peek(in, 0);
    unsigned kind = inat_prefix_kind(inat_get_opcode_attribute(b));
    if (kind != PREFIX_VEX2 && kind != PREFIX_VEX3 && kind != PREFIX_EVEX && b != XOP_ESCAPE)
        return 0;
    if (!bytes_left(in, 2))
        return INSN_TRUNCATED;
    insn_byte_t b1 = peek(in, 1);
    if (b == XOP_ESCAPE) {
        if ((b1 & 0x38) == 0)
            return 0;  // POP r/m
        kind = PREFIX_VEX3;
    } else if (!in->x86_64 && (b1 & 0xc0) != 0xc0) {
        // Outside 64-bit mode C4, C5 and 62 are LES, LDS and BOUND unless
        // the next byte's top bits (a register-form ModRM) say otherwise.
        return 0;
    }
    unsigned length = kind == PREFIX_VEX2 ? 2 : kind == PREFIX_VEX3 ? 3 : 4;
    if (!bytes_left(in, length))
        return INSN_TRUNCATED;
    insn_field* vex = &in->vex_prefix;
    for (unsigned i = 0; i < length; i++)
        vex->bytes[i] = peek(in, i);
    vex->nbytes = (u8)length;
    // Read as the third byte of a three-byte VEX: W = 0.
    if (kind == PREFIX_VEX2)
        vex->bytes[2] = b1 & 0x7f;
    // C4 and XOP byte 2 and EVEX P1 carry W in bit 7.
    else if (in->x86_64 && (vex->bytes[2] & 0x80))
        in->opnd_bytes = 8;
    in->next_byte += length;
    return 0;
}

// Legacy prefixes, then one REX byte, then a VEX or EVEX prefix.
int insn_get_prefixes(insn* in)
{
    insn_field* prefixes = &in->prefixes;
    if (prefixes->got)
        return 0;

    skip_emulation_marker(in);
    if (!bytes_left(in, 1))
        return INSN_TRUNCATED;

    insn_byte_t b = peek(in, 0);
    insn_byte_t last = 0;
    unsigned stored = 0;
    while (inat_is_legacy_prefix(inat_get_opcode_attribute(b))) {
        bool seen = false;
        for (unsigned i = 0; i < stored; i++)
            seen = seen || prefixes->bytes[i] == b;
        if (!seen) {
            // A fifth distinct prefix is left for the opcode stage.
            if (stored == 4)
                break;
            prefixes->bytes[stored++] = b;
            if (b == 0x66)
                in->opnd_bytes ^= 6;
            else if (b == 0x67)
                in->addr_bytes ^= in->x86_64 ? 12 : 6;
        }
        prefixes->nbytes++;
        in->next_byte++;
        last = b;
        if (!bytes_left(in, 1))
            return INSN_TRUNCATED;
        b = peek(in, 0);
    }

    // The last prefix picks the mandatory-prefix variant: keep it in slot 3,
    // moving what stood there into its old slot.
    if (last && prefixes->bytes[3] != last) {
        if (prefixes->bytes[3])
            for (unsigned i = 0; i < stored; i++)
                if (prefixes->bytes[i] == last)
                    prefixes->bytes[i] = prefixes->bytes[3];
        prefixes->bytes[3] = last;
    }

    if (in->x86_64) {
        b = peek(in, 0);
        if (inat_prefix_kind(inat_get_opcode_attribute(b)) == PREFIX_REX) {
            field_set(&in->rex_prefix, b, 1);
            in->next_byte++;
            if (b & 0x08)
                in->opnd_bytes = 8;
        }
    }
    in->rex_prefix.got = 1;

    int err = get_vex_prefix(in);
    if (err)
        return err;
    in->vex_prefix.got = 1;
    prefixes->got = 1;
    return 0;
}

static bool has_vex(const insn* in)
{
    return in->vex_prefix.nbytes != 0;
}

static bool is_evex(const insn* in)
{
    return in->vex_prefix.bytes[0] == 0x62 && in->vex_prefix.nbytes == 4;
}

static bool is_xop(const insn* in)
{
    return in->vex_prefix.bytes[0] == XOP_ESCAPE && in->vex_prefix.nbytes == 3;
}

static insn_byte_t vex_map(const insn* in)
{
    const insn_field* v = &in->vex_prefix;
    if (v->nbytes == 2)
        return 1;
    if (v->nbytes == 3)
        return v->bytes[1] & 0x1f;
    return v->bytes[1] & 0x03;
}

static insn_byte_t vex_pp(const insn* in)
{
    const insn_field* v = &in->vex_prefix;
    return (v->nbytes == 2 ? v->bytes[1] : v->bytes[2]) & 0x03;
}

static int last_prefix_index(const insn* in)
{
    insn_byte_t last = in->prefixes.bytes[3];
    return last ? inat_get_last_prefix_id(last) : 0;
}

static bool has_prefix(const insn* in, insn_byte_t b)
{
    for (insn_byte_t p : in->prefixes.bytes)
        if (p == b)
            return true;
    return false;
}

// An escaped opcode whose word is empty, or says no more than that forms
// with a mandatory prefix exist, is one of the few instructions that are
// their opcode bytes alone, or one the tables do not hold (reserved NOPs
// with a ModRM, UD0, a prefixed form the maps lack, ...).  A length for the
// latter would be a guess, so the decoder refuses it.
static bool escaped_opcode_known(const insn* in)
{
    if (in->opcode.nbytes < 2 || (in->attr & ~INAT_HAS_VARIANTS) != 0)
        return true;
    return in->opcode.nbytes == 2 && inat_is_opcode_alone_0f(in->opcode.bytes[1]);
}

// Processors choose among an opcode's mandatory-prefix forms by the last
// F2 or F3, else by 66, wherever they stand among the prefixes; the tables
// are reached by the last prefix alone.  The two agree only when that last
// prefix is the deciding one, or when no 66, F2 or F3 is present.
static bool mandatory_prefix_decides(const insn* in)
{
    bool has_66 = has_prefix(in, 0x66), has_rep = has_prefix(in, 0xf2) || has_prefix(in, 0xf3);
    int last = last_prefix_index(in);
    if (last == 0)
        return !has_66 && !has_rep;
    return last != PREFIX_OPERAND_SIZE || !has_rep;
}

int insn_get_opcode(insn* in)
{
    insn_field* opcode = &in->opcode;
    if (opcode->got)
        return 0;
    if (!in->prefixes.got) {
        int err = insn_get_prefixes(in);
        if (err)
            return err;
    }
    if (!bytes_left(in, 1))
        return INSN_TRUNCATED;
    insn_byte_t op = (insn_byte_t)fetch(in, 1);
    opcode->bytes[0] = op;
    opcode->nbytes = 1;

    if (is_xop(in)) {
        // An XOP map or opcode the tables do not hold is refused: taken as
        // anything else its length would be wrong.
        in->attr = inat_get_xop_attribute(op, vex_map(in), vex_pp(in));
        // Processors refuse XOP behind a 66, F2, F3, F0 or REX prefix.
        bool refused = has_prefix(in, 0x66) || has_prefix(in, 0xf2) || has_prefix(in, 0xf3) ||
                       has_prefix(in, 0xf0) || in->rex_prefix.nbytes;
        if (!in->attr || refused) {
            in->attr = 0;
            return INSN_NOT_VALID;
        }
        opcode->got = 1;
        return 0;
    }
    if (has_vex(in)) {
        // A VEX or EVEX opcode is always one byte of the map the prefix names.
        in->attr = opattr_vex_lookup(op, vex_map(in), vex_pp(in));
        // EVEX names its map in P0 bits 2-0 (bit 3 is 0): maps 4 to 7, read
        // as their low two bits, would pass for opcodes of maps 0 to 3.
        if ((is_evex(in) && (in->vex_prefix.bytes[1] & 0x0c)) ||
            ((in->attr & INAT_EVEX_ONLY) && !is_evex(in)) ||
            !(in->attr & (INAT_VEX_ALLOWED | INAT_GROUP_MASK))) {
            in->attr = 0;
            return INSN_NOT_VALID;
        }
        opcode->got = 1;
        return 0;
    }

    in->attr = inat_get_opcode_attribute(op);
    insn_attr_t plain = in->attr;  // the word without a mandatory prefix
    while (inat_escape_id(in->attr) && opcode->nbytes < 3) {
        if (!bytes_left(in, 1))
            return INSN_TRUNCATED;
        op = (insn_byte_t)fetch(in, 1);
        opcode->bytes[opcode->nbytes++] = op;
        insn_attr_t escape = in->attr;
        in->attr = inat_get_escape_attribute(op, last_prefix_index(in), escape);
        plain = inat_get_escape_attribute(op, 0, escape);
    }
    if ((in->attr & (INAT_VEX_ONLY | INAT_EVEX_ONLY)) || !escaped_opcode_known(in) ||
        ((plain & INAT_HAS_VARIANTS) && !mandatory_prefix_decides(in))) {
        in->attr = 0;
        return INSN_NOT_VALID;
    }
    opcode->got = 1;
    return 0;
}

// Near branches keep the 64-bit operand size under a 66 prefix, as Intel
// processors do (AMD ones shorten CALL, JMP and Jcc rel32 to rel16).  The
// other 64-bit-default opcodes, the stack operations, honour 66 on both:
// 66 68 is PUSH imm16, four bytes long.
static bool ignores_operand_size_prefix(const insn* in)
{
    const insn_byte_t* op = in->opcode.bytes;
    if (in->opcode.nbytes == 2)
        return op[0] == 0x0f && (op[1] & 0xf0) == 0x80;  // Jcc rel32
    switch (op[0]) {
    case 0xc2:                          // RET imm16
    case 0xe0: case 0xe1: case 0xe2: case 0xe3:  // LOOPcc, JrCXZ
    case 0xe8: case 0xe9: case 0xeb:    // CALL, JMP
        return true;
    case 0xff: {                        // CALL, JMP through r/m
        unsigned reg = (in->modrm.bytes[0] >> 3) & 7;
        return reg == 2 || reg == 4;
    }
    }
    return false;
}

// A legacy-encoded group member with mandatory-prefix forms, when the
// prefixes pick none that the tables hold or processors would pick by
// another prefix than the last: its lookup would give the group's common
// attributes alone, which describe no instruction.
static bool group_member_refused(const insn* in, insn_byte_t modrm, int index)
{
    if (has_vex(in))
        return false;
    if (inat_group_form_missing(modrm, index, in->attr))
        return true;
    return (inat_get_group_attribute(modrm, 0, in->attr) & INAT_HAS_VARIANTS) && !mandatory_prefix_decides(in);
}

int insn_get_modrm(insn* in)
{
    insn_field* modrm = &in->modrm;
    if (modrm->got)
        return 0;
    if (!in->opcode.got) {
        int err = insn_get_opcode(in);
        if (err)
            return err;
    }
    if (in->attr & INAT_HAS_MODRM) {
        if (!bytes_left(in, 1))
            return INSN_TRUNCATED;
        insn_byte_t m = (insn_byte_t)fetch(in, 1);
        field_set(modrm, m, 1);
        if (inat_group_id(in->attr)) {
            int index = has_vex(in) ? vex_pp(in) : last_prefix_index(in);
            bool refused = group_member_refused(in, m, index);
            in->attr = inat_get_group_attribute(m, index, in->attr);
            if (refused || (has_vex(in) && !(in->attr & INAT_VEX_ALLOWED))) {
                in->attr = 0;
                return INSN_NOT_VALID;
            }
        }
    }
    // opnd_bytes is 2 here only for a 66 prefix without REX.W.
    if (in->x86_64 && (in->attr & INAT_FORCE_64) && (in->opnd_bytes != 2 || ignores_operand_size_prefix(in)))
        in->opnd_bytes = 8;
    modrm->got = 1;
    return 0;
}

static unsigned modrm_mod(const insn* in) { return (in->modrm.bytes[0] >> 6) & 3; }
static unsigned modrm_rm(const insn* in) { return in->modrm.bytes[0] & 7; }

// MOV to and from control and debug registers (0F 20-23): processors take
// the r/m field as a register whatever the mod field says, so these never
// have a SIB byte or a displacement.
static bool modrm_is_always_register(const insn* in)
{
    return !has_vex(in) && in->opcode.nbytes == 2 && in->opcode.bytes[0] == 0x0f &&
           (in->opcode.bytes[1] & 0xfc) == 0x20;
}

// A ModRM byte that addresses memory.
static bool modrm_memory(const insn* in)
{
    return in->modrm.nbytes && modrm_mod(in) != 3 && !modrm_is_always_register(in);
}

int insn_get_sib(insn* in)
{
    if (in->sib.got)
        return 0;
    if (!in->modrm.got) {
        int err = insn_get_modrm(in);
        if (err)
            return err;
    }
    if (modrm_memory(in) && in->addr_bytes != 2 && modrm_rm(in) == 4) {
        if (!bytes_left(in, 1))
            return INSN_TRUNCATED;
        field_set(&in->sib, (insn_byte_t)fetch(in, 1), 1);
    }
    in->sib.got = 1;
    return 0;
}

int insn_get_displacement(insn* in)
{
    if (in->displacement.got)
        return 0;
    if (!in->sib.got) {
        int err = insn_get_sib(in);
        if (err)
            return err;
    }
    if (modrm_memory(in)) {
        unsigned mod = modrm_mod(in), rm = modrm_rm(in);
        unsigned n = 0;
        if (mod == 1)
            n = 1;
        else if (in->addr_bytes == 2)
            n = (mod == 0 && rm == 6) || mod == 2 ? 2 : 0;
        else
            n = (mod == 0 && rm == 5) || mod == 2 ||
                        (mod == 0 && in->sib.nbytes && (in->sib.bytes[0] & 7) == 5)
                    ? 4
                    : 0;
        if (n) {
            int err = fetch_field(in, &in->displacement, n);
            if (err)
                return err;
        }
    }
    in->displacement.got = 1;
    return 0;
}

// An address-size memory offset; 8 bytes come as two halves.
static int get_moffset(insn* in)
{
    switch (in->addr_bytes) {
    case 2:
        return fetch_field(in, &in->moffset1, 2);
    case 4:
        return fetch_field(in, &in->moffset1, 4);
    case 8: {
        int err = fetch_field(in, &in->moffset1, 4);
        return err ? err : fetch_field(in, &in->moffset2, 4);
    }
    }
    return INSN_TRUNCATED;
}

// An 8-byte immediate: low half into immediate1, high half into immediate2.
static int two_dwords(insn* in)
{
    int err = fetch_field(in, &in->immediate1, 4);
    return err ? err : fetch_field(in, &in->immediate2, 4);
}

static int get_immediate_by_kind(insn* in, unsigned kind)
{
    switch (kind) {
    case IMMEDIATE_NONE:
        return 0;
    case IMMEDIATE_BYTE:
        return fetch_field(in, &in->immediate, 1);
    case IMMEDIATE_WORD:
        return fetch_field(in, &in->immediate, 2);
    case IMMEDIATE_DWORD:
        return fetch_field(in, &in->immediate, 4);
    case IMMEDIATE_QWORD:
        return two_dwords(in);
    case IMMEDIATE_FAR_POINTER: {
        unsigned offset = in->opnd_bytes == 2 ? 2 : in->opnd_bytes == 4 ? 4 : 0;
        if (!offset)
            return INSN_TRUNCATED;
        int err = fetch_field(in, &in->immediate1, offset);
        if (err)
            return err;
        if (!bytes_left(in, 2))
            return INSN_TRUNCATED;
        // The selector is zero-extended.
        field_set(&in->immediate2, (u16)fetch(in, 2), 2);
        return 0;
    }
    case IMMEDIATE_WORD_OR_DWORD:
        if (in->opnd_bytes == 2)
            return fetch_field(in, &in->immediate, 2);
        if (in->opnd_bytes == 4 || in->opnd_bytes == 8)
            return fetch_field(in, &in->immediate, 4);
        return INSN_TRUNCATED;
    case IMMEDIATE_OPERAND_SIZE:
        if (in->opnd_bytes == 2)
            return fetch_field(in, &in->immediate, 2);
        if (in->opnd_bytes == 4)
            return fetch_field(in, &in->immediate, 4);
        if (in->opnd_bytes == 8)
            return two_dwords(in);
        return INSN_TRUNCATED;
    }
    return INSN_TRUNCATED;
}

int insn_get_immediate(insn* in)
{
    if (in->immediate.got)
        return 0;
    if (!in->displacement.got) {
        int err = insn_get_displacement(in);
        if (err)
            return err;
    }
    int err = (in->attr & INAT_MEMORY_OFFSET) ? get_moffset(in)
                                              : get_immediate_by_kind(in, inat_immediate_kind(in->attr));
    if (err)
        return err;
    if (!(in->attr & INAT_MEMORY_OFFSET) && (in->attr & INAT_SECOND_IMMEDIATE)) {
        err = fetch_field(in, &in->immediate2, 1);
        if (err)
            return err;
    }
    in->immediate.got = 1;
    return 0;
}

int insn_get_length(insn* in)
{
    if (in->length)
        return 0;
    if (!in->immediate.got) {
        int err = insn_get_immediate(in);
        if (err)
            return err;
    }
    in->length = (u8)(in->next_byte - in->kaddr);
    return 0;
}

bool insn_complete(const insn* in)
{
    return in->opcode.got && in->modrm.got && in->sib.got && in->displacement.got && in->immediate.got;
}

int insn_decode(insn* in, const void* kaddr, int buf_len, insn_mode mode)
{
    insn_init(in, kaddr, buf_len, mode == INSN_MODE_64 || mode == INSN_MODE_KERN);
    int err = insn_get_length(in);
    if (err)
        return err;
    return insn_complete(in) ? 0 : INSN_NOT_VALID;
}

int insn_rip_relative(insn* in)
{
    if (!in->x86_64)
        return 0;
    if (!in->modrm.got && insn_get_modrm(in))
        return 0;
    return modrm_memory(in) && (in->modrm.bytes[0] & 0xc7) == 5;
}

// The five attribute lookups.  Each is one or two indexings; a table that
// the index arrays do not (yet) name gives 0, or for a group the group
// opcode's own attributes, so that a lookup never fails.
#include "confidential/decoder/inat.h"

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode)
{
    return insn_attr_primary_map.word[opcode];
}

int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
    unsigned kind = inat_prefix_kind(insn_attr_primary_map.word[last_pfx]);
    return kind <= PREFIX_REPNE ? (int)kind : 0;
}

insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr)
{
    unsigned n = inat_escape_id(esc_attr);
    const insn_attr_t* t = insn_attr_escape_index[n][0];
    if (!t)
        return 0;
    insn_attr_t a = t[opcode];
    if ((a & INAT_HAS_VARIANTS) && lpfx_id > 0 && lpfx_id < 4) {
        t = insn_attr_escape_index[n][lpfx_id];
        return t ? t[opcode] : 0;
    }
    return a;
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
    unsigned n = inat_group_id(grp_attr);
    insn_attr_t common = grp_attr & ~INAT_GROUP_MASK;
    unsigned reg = (modrm >> 3) & 7;
    const insn_attr_t* t = insn_attr_group_index[n][0];
    if (!t)
        return common;
    if ((t[reg] & INAT_HAS_VARIANTS) && lpfx_id > 0 && lpfx_id < 4) {
        const insn_attr_t* t2 = insn_attr_group_index[n][lpfx_id];
        return t2 ? t2[reg] | common : common;
    }
    return t[reg] | common;
}

bool inat_group_form_missing(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
    unsigned n = inat_group_id(grp_attr);
    unsigned reg = (modrm >> 3) & 7;
    const insn_attr_t* t = insn_attr_group_index[n][0];
    if (!t || !(t[reg] & INAT_HAS_VARIANTS) || lpfx_id <= 0 || lpfx_id > 3)
        return false;
    const insn_attr_t* t2 = insn_attr_group_index[n][lpfx_id];
    return !t2 || !t2[reg];
}

bool inat_is_opcode_alone_0f(insn_byte_t opcode)
{
    switch (opcode) {
    case 0x05: case 0x06: case 0x07: case 0x08: case 0x09:  // SYSCALL, CLTS, SYSRET, INVD, WBINVD
    case 0x0b: case 0x0e:                                   // UD2, FEMMS
    case 0x30: case 0x31: case 0x32: case 0x33:             // WRMSR, RDTSC, RDMSR, RDPMC
    case 0x34: case 0x35: case 0x37:                        // SYSENTER, SYSEXIT, GETSEC
    case 0xa2: case 0xaa:                                   // CPUID, RSM
        return true;
    }
    return opcode >= 0xc8 && opcode <= 0xcf;  // BSWAP
}

insn_attr_t opattr_vex_lookup(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p)
{
    const insn_attr_t* t = insn_attr_vex_index[vex_m][0];
    if (!t)
        return 0;
    insn_attr_t a = t[opcode];
    // Unlike the escape lookup, every non-group opcode takes its pp form.
    if (!inat_group_id(a) && vex_p != 0) {
        t = insn_attr_vex_index[vex_m][vex_p];
        return t ? t[opcode] : 0;
    }
    return a;
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p)
{
    if (vex_m > 31 || vex_p > 3)
        return 0;
    return opattr_vex_lookup(opcode, vex_m, vex_p);
}

insn_attr_t inat_get_xop_attribute(insn_byte_t opcode, insn_byte_t xop_map, insn_byte_t xop_pp)
{
    if (xop_pp != 0)
        return 0;
    switch (xop_map) {
    case 0x8:
        return insn_attr_map_xop8.word[opcode];
    case 0x9:
        return insn_attr_map_xop9.word[opcode];
    case 0xa:
        return insn_attr_map_xopa.word[opcode];
    }
    return 0;
}

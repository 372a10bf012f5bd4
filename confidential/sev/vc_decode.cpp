#include "confidential/sev/vc_decode.h"

#include "confidential/decoder/insn.h"

bool vc_decode(const u8 bytes[VC_INSN_MAX], vc_insn* out)
{
    insn in;
    insn_init(&in, bytes, VC_INSN_MAX, 1);
    insn_get_length(&in);
    // Decoding that stopped early leaves the immediates undecoded.
    if (!in.immediate.got)
        return false;
    if (!in.prefixes.got)
        insn_get_prefixes(&in);

    bool rep = false;
    for (int i = 0; i < 4 && in.prefixes.bytes[i]; i++)
        if (in.prefixes.bytes[i] == 0xf2 || in.prefixes.bytes[i] == 0xf3)
            rep = true;

    out->opcode[0] = in.opcode.bytes[0];
    out->opcode[1] = in.opcode.bytes[1];
    out->opcode[2] = in.opcode.bytes[2];
    out->opcode_len = in.opcode.nbytes;
    out->modrm = in.modrm.nbytes ? (u8)in.modrm.value : 0;
    // The port of IN/OUT imm8 is the raw byte: the decoder's value is
    // sign-extended.
    out->immediate8 = in.immediate.bytes[0];
    out->rep = rep;
    out->opnd_bytes = in.opnd_bytes;
    out->addr_bytes = in.addr_bytes;
    out->length = in.length;
    out->prefix_bytes = (u8)(in.prefixes.nbytes + in.rex_prefix.nbytes);
    return true;
}

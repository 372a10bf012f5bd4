// The instruction behind a #VC as the handler needs it, and the emulation
// of each intercepted instruction through the GHCB.
#pragma once

#include "confidential/sev/ghcb.h"

// What the decoder found in the faulting instruction's bytes.
struct vc_insn {
    u8 opcode[3];      // opcode bytes, unused ones 0
    u8 opcode_len;
    u8 modrm;          // 0 when absent
    u8 immediate8;     // the first immediate byte (the port of IN/OUT imm8)
    bool rep;          // an F2 or F3 legacy prefix
    u8 opnd_bytes;     // 2, 4 or 8
    u8 addr_bytes;     // 2, 4 or 8
    u8 length;
    // Legacy prefix and REX bytes in front of the opcode: not the VEX, EVEX
    // or XOP prefix, nor an emulation marker.
    u8 prefix_bytes;
};

// Emulates the instruction for `exit_code`: false when the instruction does
// not match the exit code or any step fails (the caller terminates).
// Advances ip unless a REP string form has elements left.
bool vc_emulate(ghcb* g, es_em_ctxt* ctxt, const vc_insn* insn, u64 exit_code);

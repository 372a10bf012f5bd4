// What the processor knows when it raises #VC: the exit code and, for a
// port instruction, every field of the IOIO exit information, read from the
// instruction's bytes the way the processor decodes 64-bit code.  Under
// SEV-ES the guest fills the exit information itself; the test hypervisors
// (the fake machine's and the in-guest model) hold each request of the #VC
// handler against what the processor would have said.  Worked out here from
// the bytes alone, apart from the image's decoder and handler.
#pragma once

#include "records/types.h"

struct ioio_exit {
    u16 port;
    u8 size;       // operand size in bytes: 1, 2 or 4
    u8 addr_size;  // address size in bytes: 4 with a 67 prefix, else 8
    u8 segment;    // 3 (DS) for OUTS, 0 for every other form
    bool in;       // IN, INS
    bool string;   // INS, OUTS
    bool rep;      // an F2 or F3 prefix
};

// The exit information of the port instruction at `code` (at most `len`
// bytes) with DX = `dx`; false when the bytes are no port instruction.
inline bool ioio_exit_of(const u8* code, unsigned len, u64 dx, ioio_exit* out)
{
    bool operand_16 = false, address_32 = false, rep = false, rex_w = false;
    unsigned i = 0;
    for (; i < len; i++) {
        u8 b = code[i];
        if (b == 0x66)
            operand_16 = true;
        else if (b == 0x67)
            address_32 = true;
        else if (b == 0xf2 || b == 0xf3)
            rep = true;
        else if (b != 0xf0 && b != 0x26 && b != 0x2e && b != 0x36 && b != 0x3e && b != 0x64 && b != 0x65)
            break;
    }
    if (i < len && (code[i] & 0xf0) == 0x40)
        rex_w = code[i++] & 8;
    if (i >= len)
        return false;
    u8 op = code[i++];
    bool imm_port = op >= 0xe4 && op <= 0xe7;
    bool string = op >= 0x6c && op <= 0x6f;
    if (!imm_port && !string && !(op >= 0xec && op <= 0xef))
        return false;
    if (imm_port && i >= len)
        return false;
    out->port = imm_port ? code[i] : (u16)dx;
    // REX.W does not widen a port access past 32 bits; it overrides 66.
    out->size = !(op & 1) ? 1 : (operand_16 && !rex_w) ? 2 : 4;
    out->addr_size = address_32 ? 4 : 8;
    out->in = string ? op < 0x6e : !(op & 2);
    out->string = string;
    out->segment = string && !out->in ? 3 : 0;
    out->rep = rep;
    return true;
}

// The first field in which the exit information `info` differs from
// `want`, as a hypervisor reads the word; null when it describes it.
inline const char* ioio_exit_mismatch(u64 info, const ioio_exit& want)
{
    if (info & 0xffffffff0000e002ull)
        return "IOIO exit information: reserved bits set";
    if ((info & 1) != want.in)
        return "IOIO exit information: wrong direction (in or out)";
    if (((info >> 2) & 1) != want.string)
        return "IOIO exit information: wrong string bit";
    if (((info >> 3) & 1) != want.rep)
        return "IOIO exit information: wrong REP bit";
    if (((info >> 4) & 7) != (want.size == 1 ? 1u : want.size == 2 ? 2u : 4u))
        return "IOIO exit information: wrong operand size";
    if (((info >> 7) & 7) != (want.addr_size == 2 ? 1u : want.addr_size == 4 ? 2u : 4u))
        return "IOIO exit information: wrong address size";
    if (((info >> 10) & 7) != want.segment)
        return "IOIO exit information: wrong segment";
    if ((u16)(info >> 16) != want.port)
        return "IOIO exit information: wrong port";
    return nullptr;
}

constexpr u64 VC_CHECK_EXIT_IOIO = 0x7b;

// What in a GHCB request, made while the #VC raised with `vc_exit_code` for
// the instruction at `code` (DX = `dx`) is handled, does not describe that
// instruction; null when nothing.
inline const char* vc_request_mismatch(u64 vc_exit_code, const u8* code, unsigned len, u64 dx, u64 exit_code,
                                       u64 info1)
{
    if (exit_code != vc_exit_code)
        return "request under another exit code than the #VC's";
    if (exit_code != VC_CHECK_EXIT_IOIO)
        return nullptr;
    ioio_exit want;
    if (!ioio_exit_of(code, len, dx, &want))
        return "IOIO request for an instruction that is no port access";
    return ioio_exit_mismatch(info1, want);
}

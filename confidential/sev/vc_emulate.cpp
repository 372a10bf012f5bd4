// Emulation of CPUID, port I/O, RDTSC and RDTSCP through the GHCB, for the
// main #VC handler.  Every value the hypervisor answers is read once from
// the shared page and checked before it reaches a register or memory.
#include "confidential/sev/vc_emulate.h"

#include "decompressor/string.h"
#include "hw/hw.h"
#include "pagetables/pt_regs.h"

namespace {

constexpr u64 FLAGS_DF = 1ull << 10;

// IOIO exit information.
constexpr u64 IOIO_TYPE_IN = 1ull << 0;
constexpr u64 IOIO_STRING = 1ull << 2;
constexpr u64 IOIO_REP = 1ull << 3;
constexpr u64 IOIO_SEG_DS = 3ull << 10;

u64 ioio_operand_size_bit(unsigned bytes) { return bytes == 1 ? 0x10 : bytes == 2 ? 0x20 : 0x40; }
u64 ioio_address_size_bit(unsigned bytes) { return bytes == 2 ? 0x80 : bytes == 4 ? 0x100 : 0x200; }

// The instruction has the plain encoding of the form the exit code names:
// after the legacy and REX prefixes exactly `body` bytes (opcode, ModRM,
// immediate) and nothing else.  A VEX, EVEX or XOP prefix or an emulation
// marker adds bytes that are neither, so the length alone refuses them.  A
// look-alike such as C5 F9 EC C0 (VPADDSB) carries a port opcode byte but
// is no port instruction; no processor raises a port exit for it.
bool encoded_as(const vc_insn* insn, unsigned body) { return insn->length == insn->prefix_bytes + body; }

bool opcode_is(const vc_insn* insn, u8 b0, u8 b1)
{
    return insn->opcode_len == 2 && insn->opcode[0] == b0 && insn->opcode[1] == b1 && encoded_as(insn, 2);
}

bool answered(ghcb* g, es_em_ctxt* ctxt, u64 exit_code, u64 info1, u64 info2)
{
    return sev_es_ghcb_hv_call(g, ctxt, exit_code, info1, info2) == ES_OK;
}

bool emulate_cpuid(ghcb* g, es_em_ctxt* ctxt, const vc_insn* insn)
{
    pt_regs* regs = ctxt->regs;
    if (!opcode_is(insn, 0x0f, 0xa2))
        return false;
    cpuid_leaf leaf = {(u32)regs->ax, (u32)regs->cx, 0, 0, 0, 0};
    int r = snp_cpuid(g, ctxt, &leaf);
    if (r == CPUID_EOPNOTSUPP) {
        ghcb_set(g, &g->save.rax, GHCB_BIT(rax), regs->ax);
        ghcb_set(g, &g->save.rcx, GHCB_BIT(rcx), regs->cx);
        ghcb_set(g, &g->save.xcr0, GHCB_BIT(xcr0), cpuid_request_xcr0());
        if (!answered(g, ctxt, EXIT_CPUID, 0, 0))
            return false;
        ghcb_valid_snapshot valid = ghcb_valid_read(g);
        if (!valid.has(GHCB_BIT(rax)) || !valid.has(GHCB_BIT(rbx)) || !valid.has(GHCB_BIT(rcx)) ||
            !valid.has(GHCB_BIT(rdx)))
            return false;
        leaf.eax = (u32)ghcb_read(&g->save.rax);
        leaf.ebx = (u32)ghcb_read(&g->save.rbx);
        leaf.ecx = (u32)ghcb_read(&g->save.rcx);
        leaf.edx = (u32)ghcb_read(&g->save.rdx);
    } else if (r != 0) {
        return false;
    }
    // CPUID writes 32-bit registers: their upper halves become 0.
    regs->ax = leaf.eax;
    regs->bx = leaf.ebx;
    regs->cx = leaf.ecx;
    regs->dx = leaf.edx;
    return true;
}

bool emulate_rdtsc(ghcb* g, es_em_ctxt* ctxt, const vc_insn* insn, u64 exit_code)
{
    pt_regs* regs = ctxt->regs;
    bool rdtscp = exit_code == EXIT_RDTSCP;
    if (rdtscp ? !(insn->opcode_len == 2 && insn->opcode[0] == 0x0f && insn->opcode[1] == 0x01 && insn->modrm == 0xf9 &&
                   encoded_as(insn, 3))
               : !opcode_is(insn, 0x0f, 0x31))
        return false;
    if (!answered(g, ctxt, exit_code, 0, 0))
        return false;
    ghcb_valid_snapshot valid = ghcb_valid_read(g);
    if (!valid.has(GHCB_BIT(rax)) || !valid.has(GHCB_BIT(rdx)) || (rdtscp && !valid.has(GHCB_BIT(rcx))))
        return false;
    // Both instructions write EDX:EAX (and ECX): 32 bits each.
    regs->ax = (u32)ghcb_read(&g->save.rax);
    regs->dx = (u32)ghcb_read(&g->save.rdx);
    if (rdtscp)
        regs->cx = (u32)ghcb_read(&g->save.rcx);
    return true;
}

struct ioio_form {
    bool in, string, imm_port;
    unsigned size;
};

bool ioio_form_of(const vc_insn* insn, ioio_form* f)
{
    if (insn->opcode_len != 1)
        return false;
    u8 b = insn->opcode[0];
    switch (b & 0xfc) {
    case 0x6c:
        f->string = true, f->imm_port = false;
        f->in = b < 0x6e;
        break;
    case 0xe4:
        f->string = false, f->imm_port = true;
        f->in = b < 0xe6;
        break;
    case 0xec:
        f->string = false, f->imm_port = false;
        f->in = b < 0xee;
        break;
    default:
        return false;
    }
    f->size = (b & 1) ? (insn->opnd_bytes == 2 ? 2 : 4) : 1;
    // The opcode byte, and the port byte of the immediate forms.
    return encoded_as(insn, f->imm_port ? 2 : 1);
}

bool emulate_string_io(ghcb* g, es_em_ctxt* ctxt, const vc_insn* insn, const ioio_form& f, u64 info)
{
    pt_regs* regs = ctxt->regs;
    unsigned n = f.size;
    // With 32-bit addressing (a 67 prefix) the instruction counts in ECX,
    // addresses through ESI or EDI and writes them back as 32-bit
    // registers: the upper halves are not part of it and must not steer the
    // copy.
    u64 width = insn->addr_bytes == 4 ? 0xffffffffull : ~0ull;
    u64 count = insn->rep ? regs->cx & width : 1;
    if (count > GHCB_BUFFER_SIZE / n)
        count = GHCB_BUFFER_SIZE / n;
    bool down = regs->flags & FLAGS_DF;
    u8* buffer = g->shared_buffer;

    if (!f.in) {
        for (u64 i = 0; i < count; i++) {
            u64 from = (down ? regs->si - i * n : regs->si + i * n) & width;
            memcpy(buffer + i * n, (const void*)(uintptr_t)from, n);
        }
    }
    ghcb_set(g, &g->save.sw_scratch, GHCB_BIT(sw_scratch), (u64)(uintptr_t)buffer);
    if (!answered(g, ctxt, EXIT_IOIO, info, count))
        return false;
    if (f.in) {
        for (u64 i = 0; i < count; i++) {
            u64 to = (down ? regs->di - i * n : regs->di + i * n) & width;
            memcpy((void*)(uintptr_t)to, buffer + i * n, n);
        }
    }
    // A REP form with nothing to move leaves every register as it was.
    if (count) {
        u64 moved = count * n;
        u64* index = f.in ? &regs->di : &regs->si;
        *index = (down ? *index - moved : *index + moved) & width;
        if (insn->rep)
            regs->cx = (regs->cx - count) & width;
    }
    // The instruction runs again for the rest, one buffer at a time.
    if (insn->rep && (regs->cx & width) != 0)
        return true;
    regs->ip += insn->length;
    return true;
}

bool emulate_ioio(ghcb* g, es_em_ctxt* ctxt, const vc_insn* insn)
{
    pt_regs* regs = ctxt->regs;
    ioio_form f;
    if (!ioio_form_of(insn, &f))
        return false;
    // The immediate port is one unsigned byte; DX gives 16 bits.
    u16 port = f.imm_port ? insn->immediate8 : (u16)regs->dx;
    u64 info = ((u64)port << 16) | ioio_operand_size_bit(f.size) | ioio_address_size_bit(insn->addr_bytes);
    if (f.in)
        info |= IOIO_TYPE_IN;
    if (f.string)
        info |= IOIO_STRING;
    if (f.string && !f.in)
        info |= IOIO_SEG_DS;
    if (insn->rep)
        info |= IOIO_REP;

    if (f.string)
        return emulate_string_io(g, ctxt, insn, f, info);

    u64 mask = f.size == 4 ? 0xffffffffull : (1ull << (8 * f.size)) - 1;
    ghcb_set(g, &g->save.rax, GHCB_BIT(rax), f.in ? 0 : regs->ax & mask);
    if (!answered(g, ctxt, EXIT_IOIO, info, 0))
        return false;
    if (f.in) {
        if (!ghcb_valid_read(g).has(GHCB_BIT(rax)))
            return false;
        u64 value = ghcb_read(&g->save.rax) & mask;
        // IN AL and IN AX keep the rest of RAX; IN EAX clears the upper half.
        regs->ax = f.size == 4 ? value : (regs->ax & ~mask) | value;
    }
    regs->ip += insn->length;
    return true;
}

}  // namespace

bool vc_emulate(ghcb* g, es_em_ctxt* ctxt, const vc_insn* insn, u64 exit_code)
{
    switch (exit_code) {
    case EXIT_CPUID:
        if (!emulate_cpuid(g, ctxt, insn))
            return false;
        break;
    case EXIT_RDTSC:
    case EXIT_RDTSCP:
        if (!emulate_rdtsc(g, ctxt, insn, exit_code))
            return false;
        break;
    case EXIT_IOIO:
        return emulate_ioio(g, ctxt, insn);
    default:
        return false;
    }
    ctxt->regs->ip += insn->length;
    return true;
}

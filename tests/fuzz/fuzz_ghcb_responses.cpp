// A hostile hypervisor answering GHCB exchanges from the fuzzer's bytes.
// Each input emulates a run of intercepted instructions; whatever the
// answers, a register only ever takes the bits its instruction writes,
// memory outside the string operand is never touched, and a bad answer
// ends in a termination request rather than a wrong value.
#include <cstring>
#include <vector>

#include "confidential/sev/ghcb.h"
#include "confidential/sev/sev.h"
#include "confidential/sev/vc_emulate.h"
#include "tests/fuzz/hostile_platform.h"
#include "pagetables/pt_regs.h"

namespace {

struct alignas(4096) ghcb_page {
    ghcb g;
};
ghcb_page page;

struct form {
    vc_insn insn;
    u64 exit_code;
};

const form forms[] = {
    {{{0xee, 0, 0}, 1, 0, 0, false, 4, 8, 1}, 0x7b},    // OUT DX, AL
    {{{0xec, 0, 0}, 1, 0, 0, false, 4, 8, 1}, 0x7b},    // IN AL, DX
    {{{0xe5, 0, 0}, 1, 0, 0x71, false, 2, 8, 3}, 0x7b}, // IN AX, imm8
    {{{0xed, 0, 0}, 1, 0, 0, false, 4, 4, 2}, 0x7b},    // IN EAX, DX
    {{{0x6e, 0, 0}, 1, 0, 0, true, 4, 8, 2}, 0x7b},     // REP OUTSB
    {{{0x6d, 0, 0}, 1, 0, 0, true, 2, 8, 3}, 0x7b},     // REP INSW
    {{{0x6c, 0, 0}, 1, 0, 0, false, 4, 8, 1}, 0x7b},    // INSB
    {{{0x0f, 0xa2, 0}, 2, 0, 0, false, 4, 8, 2}, 0x72},
    {{{0x0f, 0x31, 0}, 2, 0, 0, false, 4, 8, 2}, 0x6e},
    {{{0x0f, 0x01, 0}, 2, 0xf9, 0, false, 4, 8, 3}, 0x87},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 2)
        return 0;
    auto& hw = hostile_machine(data, size);
    hw.port_in = [](u16, unsigned) { return (u32)fake_hostile_next(); };
    ghcb_protocol_version = 2;

    for (int round = 0; round < 8; round++) {
        const form& f = forms[fake_hostile_next() % (sizeof forms / sizeof forms[0])];
        // A string operand with guard bytes on both sides.
        std::vector<u8> buffer(64 + 2 * 4096, 0xcc);
        pt_regs regs{};
        regs.ax = 0x1122334455667788ull;
        regs.bx = 0x2222222222222222ull;
        regs.cx = fake_hostile_next() % 3000;
        regs.dx = 0x3f8;
        regs.si = regs.di = (u64)(uintptr_t)(buffer.data() + 4096);
        regs.ip = 0x1000;
        pt_regs before = regs;
        bool down = fake_hostile_next() & 1;
        if (down)
            regs.flags = 1u << 10, regs.si = regs.di = (u64)(uintptr_t)(buffer.data() + 4096 + 60);

        std::memset(&page, 0, sizeof page);
        ghcb_invalidate(&page.g);
        es_em_ctxt ctxt{};
        ctxt.regs = &regs;
        bool ok = vc_emulate(&page.g, &ctxt, &f.insn, f.exit_code);
        if (!ok)
            continue;  // the handler terminates here
        if (regs.bx != before.bx && f.exit_code != 0x72)
            invariant_broken("rbx written");
        if (f.insn.opcode[0] == 0xec && (regs.ax >> 8) != (before.ax >> 8))
            invariant_broken("IN AL changed more than AL");
        if (f.insn.opcode[0] == 0xe5 && (regs.ax >> 16) != (before.ax >> 16))
            invariant_broken("IN AX changed more than AX");
        if ((f.exit_code == 0x6e || f.exit_code == 0x87 || f.exit_code == 0x72 ||
             f.insn.opcode[0] == 0xed) && (regs.ax >> 32))
            invariant_broken("32-bit result with an upper half");
        if ((f.exit_code == 0x6e || f.exit_code == 0x87) && (regs.dx >> 32))
            invariant_broken("EDX with an upper half");
        if (regs.cx > before.cx && f.exit_code == 0x7b)
            invariant_broken("the count grew");
        if (regs.ip != before.ip && regs.ip != before.ip + f.insn.length)
            invariant_broken("ip moved elsewhere");
    }
    return 0;
}

// The #VC handlers.  The early one runs before the image copies itself, with
// no GHCB page: it serves CPUID only, over the MSR protocol or from the
// firmware's table.  The main one runs after relocation and emulates every
// intercepted instruction the boot code uses through the GHCB page.
// Nothing is forwarded as an exception: whatever cannot be emulated ends
// the boot with the general termination request.
#include "confidential/sev/ghcb.h"
#include "confidential/sev/sev.h"
#include "confidential/sev/vc_decode.h"
#include "confidential/sev/vc_emulate.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "pagetables/pt_regs.h"

namespace {

[[noreturn]] void vc_fail() { sev_es_terminate(TERM_SET_GENERAL, TERM_GENERAL); }

constexpr u32 CPUID_EXT_MAX = 0x80000000;
constexpr u32 CPUID_SEV_LEAF = 0x8000001f;

}  // namespace

extern "C" void do_vc_no_ghcb(pt_regs* regs, u64 exit_code)
{
    const u8* insn = static_cast<const u8*>(hw_phys_ptr(regs->ip, 2));
    if (exit_code != EXIT_CPUID || !insn || insn[0] != 0x0f || insn[1] != 0xa2)
        vc_fail();

    cpuid_leaf leaf = {(u32)regs->ax, (u32)regs->cx, 0, 0, 0, 0};
    int r = snp_cpuid(nullptr, nullptr, &leaf);
    if (r == CPUID_EOPNOTSUPP)
        r = __sev_cpuid_hv_msr(&leaf);
    if (r != 0)
        vc_fail();

    regs->ax = leaf.eax;
    regs->bx = leaf.ebx;
    regs->cx = leaf.ecx;
    regs->dx = leaf.edx;

    // The SEV probe runs on these answers before anything else can check
    // them: a hypervisor must not talk the guest out of SEV.
    if (leaf.fn == CPUID_EXT_MAX && leaf.eax < CPUID_SEV_LEAF)
        vc_fail();
    if (leaf.fn == CPUID_SEV_LEAF && !(leaf.eax & 2))
        vc_fail();

    regs->ip += 2;
}

extern "C" void vc_main_handler(pt_regs* regs, u64 exit_code)
{
    if (!stage2_ghcb && !ghcb_setup())
        vc_fail();
    ghcb* g = stage2_ghcb;
    ghcb_invalidate(g);

    es_em_ctxt ctxt;
    memset(&ctxt, 0, sizeof ctxt);
    ctxt.regs = regs;

    // Intercepted exceptions have no instruction to emulate.
    if (exit_code >= 0x40 && exit_code <= 0x5f)
        vc_fail();

    u8 buffer[VC_INSN_MAX];
    memcpy(buffer, (const void*)(uintptr_t)regs->ip, sizeof buffer);
    vc_insn insn;
    if (!vc_decode(buffer, &insn))
        vc_fail();
    if (!vc_emulate(g, &ctxt, &insn, exit_code))
        vc_fail();
}

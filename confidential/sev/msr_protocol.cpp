// The GHCB MSR protocol: whole requests in the MSR value, for the time
// before a GHCB page exists and for the few requests that never need one.
#include "confidential/sev/ghcb.h"
#include "hw/hw.h"

u64 ghcb_msr_exchange(u64 request)
{
    hw_wrmsr(GHCB_MSR, request);
    hw_vmgexit();
    return hw_rdmsr(GHCB_MSR);
}

void sev_es_terminate(u32 set, u32 reason)
{
    // Every caller passes a set of at most 1 and a reason of at most 5, so
    // nothing spills out of its field.
    hw_wrmsr(GHCB_MSR, ((u64)reason << 16) | ((u64)set << 12) | MSG_TERMINATE_REQUEST);
    hw_vmgexit();
    // The hypervisor may come back: the guest goes no further either way.
    hw_halt_forever();
}

bool cpuid_leaf_is_indexed(u32 fn)
{
    static constexpr u32 indexed[] = {0x4, 0x7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x8000001d};
    for (u32 leaf : indexed)
        if (leaf == fn)
            return true;
    return false;
}

int __sev_cpuid_hv_msr(cpuid_leaf* leaf)
{
    // The request has no room for a subleaf: only subleaf 0 of an indexed
    // leaf can be asked for.
    if (cpuid_leaf_is_indexed(leaf->fn) && leaf->subfn != 0)
        return CPUID_EINVAL;
    u32* regs[] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
    for (u64 reg = 0; reg < 4; reg++) {
        u64 answer = ghcb_msr_exchange(((u64)leaf->fn << 32) | (reg << 30) | MSG_CPUID_REQUEST);
        if ((answer & MSG_CODE_MASK) != MSG_CPUID_ANSWER)
            return CPUID_EIO;
        *regs[reg] = (u32)(answer >> 32);
    }
    return 0;
}

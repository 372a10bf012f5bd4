#include "confidential/sev/sev.h"
#include "hw/hw.h"

namespace {
constexpr u32 CPUID_EXT_MAX = 0x80000000;
constexpr u32 CPUID_SEV_LEAF = 0x8000001f;
constexpr u32 CPUID_SEV_SUPPORTED = 1u << 1;
}  // namespace

bool sev_probe(u32* cbit_leaf_ebx)
{
    cpuid_regs r;
    hw_cpuid(CPUID_EXT_MAX, 0, &r);
    if (r.eax < CPUID_SEV_LEAF)
        return false;
    hw_cpuid(CPUID_SEV_LEAF, 0, &r);
    if (!(r.eax & CPUID_SEV_SUPPORTED))
        return false;
    if (cbit_leaf_ebx)
        *cbit_leaf_ebx = r.ebx;
    return true;
}

// What the set-up does on a processor without SEV.  The guest set-up proper
// (status MSR, GHCB protocol negotiation, SNP checks, the encryption mask)
// arrives with confidential-guest support; until then a processor that
// offers SEV is treated like one that does not.
void sev_guest_setup(boot_params* bp)
{
    if (bp)
        bp->cc_blob_address = 0;
    if (!sev_probe(nullptr))
        return;
}

// Whether the image runs as an SEV guest, at which level, and the state
// every later confidential-guest routine and page-table writer relies on.
#include "confidential/sev/cc_blob.h"
#include "confidential/sev/ghcb.h"
#include "confidential/sev/sev.h"
#include "decompressor/console.h"
#include "hw/hw.h"

namespace {

constexpr u32 CPUID_EXT_MAX = 0x80000000;
constexpr u32 CPUID_SEV_LEAF = 0x8000001f;
constexpr u32 CPUID_SEV_SUPPORTED = 1u << 1;

// The status bits an SNP guest may carry; every other one is a feature this
// image cannot serve.
constexpr u64 SNP_UNSUPPORTED_STATUS_MASK = 0xfffffffffffdbc78ull;

// The newest protocol version this image speaks.
constexpr u64 GHCB_VERSION_MAX = 2;

constexpr u64 HV_FEATURE_SNP = 1;
// RMPADJUST attributes: target VMPL 1, no permissions, not a VMSA.
constexpr u64 RMPADJUST_VMPL1_NONE = 1;

void negotiate_protocol_version()
{
    u64 answer = ghcb_msr_exchange(MSG_SEV_INFO_REQUEST);
    u64 highest = answer >> 48;
    u64 lowest = (answer >> 32) & 0xffff;
    if ((answer & MSG_CODE_MASK) != MSG_SEV_INFO_ANSWER || highest == 0 || lowest > GHCB_VERSION_MAX)
        sev_es_terminate(TERM_SET_GENERAL, TERM_PROTOCOL_RANGE);
    // The newest version both sides know: a hypervisor offering more is
    // spoken to in version 2, whose requests this image makes.
    ghcb_protocol_version = (u16)(highest < GHCB_VERSION_MAX ? highest : GHCB_VERSION_MAX);
}

void check_snp_platform()
{
    if (ghcb_protocol_version < 2)
        sev_es_terminate(TERM_SET_GENERAL, TERM_SNP_FEATURES);
    u64 answer = ghcb_msr_exchange(MSG_HV_FEATURES_REQUEST);
    if ((answer & MSG_CODE_MASK) != MSG_HV_FEATURES_ANSWER || !((answer >> 12) & HV_FEATURE_SNP))
        sev_es_terminate(TERM_SET_GENERAL, TERM_SNP_FEATURES);
    // Only VMPL0 may lower another VMPL's rights: a refusal means a more
    // privileged layer sits under this guest.
    if (hw_rmpadjust((u64)(uintptr_t)stage2_ghcb_page, RMP_PAGE_4K, RMPADJUST_VMPL1_NONE) != 0)
        sev_es_terminate(TERM_SET_BOOT, TERM_NOT_VMPL0);
}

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

bool snp_setup_from_boot_params(boot_params* bp)
{
    if (!bp)
        return false;
    u64 blob = cc_blob_lookup(bp);
    if (!blob)
        return false;
    // The kernel learns the blob's address from a 32-bit field: a blob it
    // could not find again is refused rather than handed on truncated.
    if (blob > 0xffffffffull)
        sev_es_terminate(TERM_SET_GENERAL, TERM_SNP_FEATURES);
    cpuid_table_install(blob);
    bp->cc_blob_address = (u32)blob;
    return true;
}

void sev_guest_setup(boot_params* bp)
{
    if (bp)
        bp->cc_blob_address = 0;
    if (!sev_probe(nullptr))
        return;

    bool blob_found = snp_setup_from_boot_params(bp);

    // Asked again now that the table is installed: under SNP the answer
    // comes from the firmware's table, not from the hypervisor.
    u32 cbit_leaf_ebx = 0;
    if (!sev_probe(&cbit_leaf_ebx)) {
        if (blob_found)
            halt_with_message("SEV-SNP support indicated by CC blob, but not CPUID.");
        return;
    }

    sev_status = hw_rdmsr(SEV_STATUS_MSR);
    if (!(sev_status & SEV_STATUS_SEV))
        return;
    if (sev_status & SEV_STATUS_SEV_ES)
        negotiate_protocol_version();
    if (sev_status & SEV_STATUS_SNP)
        check_snp_platform();
    else if (blob_found)
        halt_with_message("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");

    // Outside 32..51 the bit would land in the address or the attribute
    // bits of every entry: no page table could be built with it.  Only an
    // SEV-ES or SNP guest has the GHCB protocol to say so to the hypervisor;
    // in a plain SEV guest the MSR write would be an ordinary intercept and
    // VMGEXIT a VMMCALL, so that one stops on its own.
    u32 cbit = cbit_leaf_ebx & 0x3f;
    if (!sev_cbit_position_usable(cbit)) {
        if (sev_status & (SEV_STATUS_SEV_ES | SEV_STATUS_SNP))
            sev_es_terminate(TERM_SET_GENERAL, TERM_GENERAL);
        halt_with_message("SEV: memory encryption bit position not usable");
    }
    encryption_mask = 1ull << cbit;
}

u64 sev_status_read()
{
    if (!sev_probe(nullptr))
        return 0;
    return hw_rdmsr(SEV_STATUS_MSR);
}

u64 snp_unsupported_status_bits(u64 status)
{
    if (!(status & SEV_STATUS_SNP))
        return 0;
    return status & SNP_UNSUPPORTED_STATUS_MASK;
}

void snp_refuse_unsupported()
{
    u64 unsupported = snp_unsupported_status_bits(sev_status);
    if (!unsupported)
        return;
    // The details need a GHCB: without one only the bare reason can go.
    if (ghcb_protocol_version <= 1)
        sev_es_terminate(TERM_SET_GENERAL, TERM_SNP_FEATURES);
    if (!stage2_ghcb && !ghcb_setup())
        sev_es_terminate(TERM_SET_GENERAL, TERM_SNP_FEATURES);

    ghcb* g = stage2_ghcb;
    ghcb_invalidate(g);
    ghcb_set(g, &g->save.sw_exit_code, GHCB_BIT(sw_exit_code), EXIT_TERMINATE);
    ghcb_set(g, &g->save.sw_exit_info_1, GHCB_BIT(sw_exit_info_1),
             ((u64)TERM_SNP_FEATURES << 4) | TERM_SET_GENERAL);
    ghcb_set(g, &g->save.sw_exit_info_2, GHCB_BIT(sw_exit_info_2), unsupported);
    hw_wrmsr(GHCB_MSR, (u64)(uintptr_t)g);
    hw_vmgexit();
    hw_halt_forever();
}

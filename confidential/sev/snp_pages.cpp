// Page ownership under SEV-SNP, and the proof that new page tables map the
// image's data with the right encryption bit.
#include "confidential/sev/cc_blob.h"
#include "confidential/sev/ghcb.h"
#include "confidential/sev/sev.h"
#include "decompressor/active_boot_params.h"
#include "hw/hw.h"
#include "pagetables/ident_maps.h"

// Initialised data: the word the mapping check writes and reads back.
__attribute__((section(".data"))) u64 cbit_check_scratch = 0;

namespace {

enum psc_op : u64 {
    SNP_PAGE_STATE_PRIVATE = 1,
    SNP_PAGE_STATE_SHARED = 2,
};

constexpr u64 CR4_PGE = 1ull << 7;
constexpr u64 PSC_FRAME_MASK = ((1ull << 40) - 1) << 12;

void pvalidate_or_terminate(u64 page, bool validate)
{
    // A page whose state did not change was already (in)valid: validating
    // it twice would let a replayed page through.
    pvalidate_result r = hw_pvalidate(page, RMP_PAGE_4K, validate);
    if (r.eax != 0 || r.unchanged)
        sev_es_terminate(TERM_SET_BOOT, TERM_PVALIDATE);
}

void snp_page_state_change(u64 paddr, psc_op op)
{
    u64 answer = ghcb_msr_exchange((op << 52) | (paddr & PSC_FRAME_MASK) | MSG_PAGE_STATE_REQUEST);
    if ((answer & MSG_CODE_MASK) != MSG_PAGE_STATE_ANSWER || (answer >> 32) != 0)
        sev_es_terminate(TERM_SET_BOOT, TERM_PAGE_STATE);
    if (op == SNP_PAGE_STATE_PRIVATE)
        pvalidate_or_terminate(paddr, true);
}

}  // namespace

// Private: the state changes first, the validation follows; shared: the
// validation is rescinded first.  Either way no page is ever validated
// while the hypervisor owns it.
void snp_page_make_private(u64 page)
{
    if (sev_status & SEV_STATUS_SNP)
        snp_page_state_change(page, SNP_PAGE_STATE_PRIVATE);
}

void snp_page_make_shared(u64 page)
{
    if (!(sev_status & SEV_STATUS_SNP))
        return;
    pvalidate_or_terminate(page, false);
    snp_page_state_change(page, SNP_PAGE_STATE_SHARED);
}

u64 cbit_mapping_check(u64 top_table)
{
    if (!encryption_mask || !sev_status)
        return top_table;
    // Global translations would survive the CR3 loads and answer for the
    // old tables.
    u64 cr4 = hw_read_cr4();
    hw_write_cr4(cr4 & ~CR4_PGE);
    u64 value;
    while (!hw_rdrand64(&value)) {
    }
    *(volatile u64*)&cbit_check_scratch = value;
    u64 seen = hw_read_through_tables(top_table, &cbit_check_scratch);
    hw_write_cr4(cr4);
    if (seen != value)
        hw_halt_forever_without_stack();
    return top_table;
}

void sev_prepare_page_tables(u64 top_table)
{
    if (sev_status & SEV_STATUS_SNP) {
        // The #VC handlers keep reading the blob and the firmware's table.
        // An SNP guest without a blob has neither to map.
        u64 blob = active_boot_params ? active_boot_params->cc_blob_address : 0;
        if (blob) {
            const auto* info = static_cast<const cc_blob_sev_info*>(hw_phys_ptr(blob, sizeof(cc_blob_sev_info)));
            ident_map_add(blob, blob + sizeof(cc_blob_sev_info));
            u64 table = info->cpuid_phys;
            u64 end = table + info->cpuid_len;
            if (end < table)
                sev_es_terminate(TERM_SET_BOOT, TERM_CPUID_TABLE);
            ident_map_add(table, end);
        }
    }
    cbit_mapping_check(top_table);
}

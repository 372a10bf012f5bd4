// The GHCB page: its lazy set-up, the exchange through it, CPUID through
// it, and its teardown before the kernel is entered.
//
// The page is shared with the hypervisor, which may change it at any time:
// every value it answers is read from the page once, checked, and only the
// checked copy is used.
#include "confidential/sev/ghcb.h"

#include "confidential/decoder/inat.h"
#include "confidential/sev/sev.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "pagetables/ident_map.h"

__attribute__((aligned(4096))) u8 stage2_ghcb_page[4096];
ghcb* stage2_ghcb;

namespace {

constexpr u64 PAGE_MASK_4K = ~0xfffull;
constexpr u64 CR4_OSXSAVE = 1ull << 18;

// Event-injection layout of the exception the hypervisor reports.
constexpr u64 EVENT_VALID = 1ull << 31;
constexpr u64 EVENT_ERROR_CODE_VALID = 1ull << 11;
constexpr u64 EVENT_TYPE_EXCEPTION = 3;
constexpr u64 VECTOR_GP = 13, VECTOR_UD = 6;

}  // namespace

void ghcb_mark_valid(ghcb* g, unsigned bit)
{
    volatile u64* word = &g->save.valid_bitmap[bit / 64];
    *word = *word | (1ull << (bit % 64));
}

void ghcb_set(ghcb* g, u64* member, unsigned bit, u64 value)
{
    *(volatile u64*)member = value;
    ghcb_mark_valid(g, bit);
}

u64 ghcb_read(const u64* member) { return *(const volatile u64*)member; }

ghcb_valid_snapshot ghcb_valid_read(const ghcb* g)
{
    return {{ghcb_read(&g->save.valid_bitmap[0]), ghcb_read(&g->save.valid_bitmap[1])}};
}

void ghcb_invalidate(ghcb* g)
{
    *(volatile u64*)&g->save.sw_exit_code = 0;
    *(volatile u64*)&g->save.valid_bitmap[0] = 0;
    *(volatile u64*)&g->save.valid_bitmap[1] = 0;
}

bool ghcb_setup()
{
    u64 page = (u64)(uintptr_t)stage2_ghcb_page;
    if (page_clear_encryption(page) != 0)
        return false;
    memset(stage2_ghcb_page, 0, sizeof stage2_ghcb_page);
    // The #VC handler decodes right after its first set-up.
    insn_attr_fill_index_arrays();
    stage2_ghcb = (ghcb*)stage2_ghcb_page;
    if (!(sev_status & SEV_STATUS_SNP))
        return true;
    u64 answer = ghcb_msr_exchange(page | MSG_GHCB_REGISTER_REQUEST);
    if ((answer & MSG_CODE_MASK) != MSG_GHCB_REGISTER_ANSWER || (answer & PAGE_MASK_4K) != page)
        sev_es_terminate(TERM_SET_BOOT, TERM_GHCB_REGISTRATION);
    return true;
}

es_result sev_es_ghcb_hv_call(ghcb* g, es_em_ctxt* ctxt, u64 exit_code, u64 exit_info_1, u64 exit_info_2)
{
    *(volatile u16*)&g->protocol_version = ghcb_protocol_version;
    *(volatile u32*)&g->ghcb_usage = 0;
    ghcb_set(g, &g->save.sw_exit_code, GHCB_BIT(sw_exit_code), exit_code);
    ghcb_set(g, &g->save.sw_exit_info_1, GHCB_BIT(sw_exit_info_1), exit_info_1);
    ghcb_set(g, &g->save.sw_exit_info_2, GHCB_BIT(sw_exit_info_2), exit_info_2);

    hw_wrmsr(GHCB_MSR, (u64)(uintptr_t)g);
    hw_vmgexit();

    u32 result = (u32)ghcb_read(&g->save.sw_exit_info_1);
    if (result == 0)
        return ES_OK;
    if (result != 1)
        return ES_VMM_ERROR;
    u64 event = ghcb_read(&g->save.sw_exit_info_2);
    u64 vector = event & 0xff;
    if ((event & EVENT_VALID) && (vector == VECTOR_GP || vector == VECTOR_UD) &&
        ((event >> 8) & 7) == EVENT_TYPE_EXCEPTION) {
        ctxt->fi.vector = vector;
        if (event & EVENT_ERROR_CODE_VALID)
            ctxt->fi.error_code = event >> 32;
        return ES_EXCEPTION;
    }
    return ES_VMM_ERROR;
}

u64 cpuid_request_xcr0() { return (hw_read_cr4() & CR4_OSXSAVE) ? hw_xgetbv(0) : 1; }

int sev_cpuid_hv(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf)
{
    if (!g)
        return __sev_cpuid_hv_msr(leaf);
    ghcb_set(g, &g->save.rax, GHCB_BIT(rax), leaf->fn);
    ghcb_set(g, &g->save.rcx, GHCB_BIT(rcx), leaf->subfn);
    ghcb_set(g, &g->save.xcr0, GHCB_BIT(xcr0), cpuid_request_xcr0());
    es_result r = sev_es_ghcb_hv_call(g, ctxt, EXIT_CPUID, 0, 0);
    if (r != ES_OK)
        return r;
    ghcb_valid_snapshot valid = ghcb_valid_read(g);
    if (!valid.has(GHCB_BIT(rax)) || !valid.has(GHCB_BIT(rbx)) || !valid.has(GHCB_BIT(rcx)) ||
        !valid.has(GHCB_BIT(rdx)))
        return ES_VMM_ERROR;
    leaf->eax = (u32)ghcb_read(&g->save.rax);
    leaf->ebx = (u32)ghcb_read(&g->save.rbx);
    leaf->ecx = (u32)ghcb_read(&g->save.rcx);
    leaf->edx = (u32)ghcb_read(&g->save.rdx);
    return 0;
}

void ghcb_teardown()
{
    if (!stage2_ghcb)
        return;
    // An encrypted guest must not go on without a source of randomness the
    // hypervisor cannot see or steer.
    if (!cpu_feature_present(FEATURE_RDRAND))
        halt_with_message("RDRAND instruction not supported - no trusted source of randomness available\n");
    u64 page = (u64)(uintptr_t)stage2_ghcb_page;
    if (page_set_encryption(page) != 0)
        halt_with_message("Can't map GHCB page encrypted");
    if (page_clear_present(page) != 0)
        halt_with_message("Can't unmap GHCB page");
}

bool is_ghcb_page(u64 address) { return (address & PAGE_MASK_4K) == (u64)(uintptr_t)stage2_ghcb_page; }

// Page tables for the kernel's own virtual range, built before the jump
// high.  Compiled position-independent: it runs at the physical address the
// unpacker chose, before the virtual range exists.
#include "tests/kernel/kernel.h"

namespace {

constexpr u64 PTE_PRESENT = 1, PTE_WRITE = 2, PTE_LARGE = 0x80;
constexpr u64 TABLE = PTE_PRESENT | PTE_WRITE;
constexpr u64 PAGE_2M = 0x200000;
// The identity map keeps boot_params, the command line and the serial
// report reachable after the switch; loaders may put the command line
// above 4 GiB.
constexpr unsigned IDENTITY_GIB = 8;

// The kernel's virtual range lies in the top 2 GiB: one PML4 slot, one PDPT.
struct page_tables {
    alignas(4096) u64 pml5[512];
    alignas(4096) u64 pml4[512];
    alignas(4096) u64 pdpt_identity[512];
    alignas(4096) u64 pd_identity[IDENTITY_GIB][512];
    alignas(4096) u64 pd_own[2][512];
    alignas(4096) u64 pdpt_high[512];
    alignas(4096) u64 pd_high[2][512];
};

__attribute__((section(".bss.work.tables"))) page_tables tables;

unsigned index_of(u64 virt, unsigned shift) { return (unsigned)((virt >> shift) & 511); }

}  // namespace

extern "C" u64 kernel_early_paging(u64 phys_base, u64 virt_base)
{
    page_tables& t = tables;
    t.pml4[0] = (u64)(uintptr_t)t.pdpt_identity | TABLE;
    for (unsigned g = 0; g < IDENTITY_GIB; g++) {
        t.pdpt_identity[g] = (u64)(uintptr_t)t.pd_identity[g] | TABLE;
        for (unsigned i = 0; i < 512; i++)
            t.pd_identity[g][i] = ((u64)g << 30 | (u64)i * PAGE_2M) | TABLE | PTE_LARGE;
    }

    // The code still runs at its physical address right after the switch:
    // a kernel placed above the identity-mapped 4 GiB maps the (at most
    // two) GiB it occupies there as well, below 512 GiB.
    u64 size = ((u64)(uintptr_t)kernel_end_address() - (u64)(uintptr_t)kernel_start_address() + PAGE_2M - 1) & ~(PAGE_2M - 1);
    for (unsigned d = 0; d < 2; d++) {
        u64 gib = (phys_base >> 30) + d;
        if (gib < IDENTITY_GIB || gib >= 512 || ((phys_base + size - 1) >> 30) < gib)
            continue;
        t.pdpt_identity[gib] = (u64)(uintptr_t)t.pd_own[d] | TABLE;
        for (unsigned i = 0; i < 512; i++)
            t.pd_own[d][i] = (gib << 30 | (u64)i * PAGE_2M) | TABLE | PTE_LARGE;
    }

    // The range may straddle a 1 GiB boundary: two page directories cover
    // any kernel of up to 1 GiB.
    t.pml4[index_of(virt_base, 39)] = (u64)(uintptr_t)t.pdpt_high | TABLE;
    unsigned first_gib = index_of(virt_base, 30);
    for (unsigned d = 0; d < 2 && first_gib + d < 512; d++)
        t.pdpt_high[first_gib + d] = (u64)(uintptr_t)t.pd_high[d] | TABLE;
    for (u64 off = 0; off < size; off += PAGE_2M) {
        u64 virt = virt_base + off;
        unsigned d = index_of(virt, 30) - first_gib;
        t.pd_high[d][index_of(virt, 21)] = (phys_base + off) | TABLE | PTE_LARGE;
    }

    if (!kernel_la57_enabled())
        return (u64)(uintptr_t)t.pml4;
    // Five levels: the low and the high end share the one PML4.
    t.pml5[0] = (u64)(uintptr_t)t.pml4 | TABLE;
    t.pml5[index_of(virt_base, 48)] = (u64)(uintptr_t)t.pml4 | TABLE;
    return (u64)(uintptr_t)t.pml5;
}

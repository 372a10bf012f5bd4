#include "pagetables/ident_map.h"

#include "confidential/sev/sev.h"

// Chosen by the 64-bit entry before the image copies itself, so they must
// travel with the copy.
u32 paging_l5_enabled BOOT_INIT_DATA = 0;
u32 top_level_shift BOOT_INIT_DATA = 39;
u32 p4d_entries BOOT_INIT_DATA = 1;

u64 phys_addr_mask BOOT_INIT_DATA = 0x000fffffffffffffull;

constexpr int ENOMEM_RESULT = -12;

namespace {

// End of the step that starts at `addr`: the next `span` boundary or `end`,
// whichever comes first.  At the top of the address space the boundary
// wraps to 0; the step then ends at `end` instead of starting over from 0.
u64 step_end(u64 addr, u64 span, u64 end)
{
    u64 boundary = (addr & ~(span - 1)) + span;
    return boundary - 1 < end - 1 ? boundary : end;
}

u64* new_table(x86_mapping_info* info)
{
    return static_cast<u64*>(info->alloc_pgt_page(info->context));
}

u64 table_entry(x86_mapping_info* info, const u64* table)
{
    return (u64)(uintptr_t)table | info->kernpg_flag;
}

}  // namespace

void* pgt_page_alloc(void* context)
{
    auto* buf = static_cast<page_buffer*>(context);
    if (buf->used >= buf->size)
        return nullptr;
    void* page = (void*)(uintptr_t)(buf->base + buf->used);
    buf->used += PAGE_SIZE_4K;
    return page;
}

void ident_map_pmd_range(x86_mapping_info* info, u64* pmd, u64 addr, u64 end)
{
    for (u64 a = addr & ~(PAGE_SIZE_2M - 1); a < end; a += PAGE_SIZE_2M) {
        u64* e = &pmd[(a >> 21) & 0x1ff];
        // A present entry, a leaf, or a split (level-1) table stays.
        if (!(*e & (PTE_PRESENT | PTE_PAGE_SIZE | PTE_GLOBAL)))
            *e = (a - info->offset) | info->page_flag;
        if (a > ~0ull - PAGE_SIZE_2M)
            break;  // the last 2 MiB of the address space: a += 2 MiB would wrap
    }
}

int ident_pud_init(x86_mapping_info* info, u64* pud, u64 addr, u64 end)
{
    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, PAGE_SIZE_1G, end);
        u64* e = &pud[(addr >> 30) & 0x1ff];
        if (info->direct_gbpages) {
            if (!(*e & PTE_PRESENT))
                *e = ((addr & ~(PAGE_SIZE_1G - 1)) - info->offset) | info->page_flag;
            continue;
        }
        if (*e & PTE_PRESENT) {
            // A 1 GiB leaf (only in tables a loader built) already maps all
            // of it; its address is not a table to write into.
            if (!(*e & PTE_PAGE_SIZE))
                ident_map_pmd_range(info, table_of_entry(*e), addr, next);
            continue;
        }
        u64* pmd = new_table(info);
        if (!pmd)
            return ENOMEM_RESULT;
        ident_map_pmd_range(info, pmd, addr, next);
        *e = table_entry(info, pmd);
    }
    return 0;
}

int ident_p4d_init(x86_mapping_info* info, u64* p4d, u64 addr, u64 end)
{
    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, PAGE_SIZE_512G, end);
        u64* e = &p4d[(addr >> 39) & (p4d_entries - 1)];
        if (*e & PTE_PRESENT) {
            int r = ident_pud_init(info, table_of_entry(*e), addr, next);
            if (r)
                return r;
            continue;
        }
        u64* pud = new_table(info);
        if (!pud)
            return ENOMEM_RESULT;
        int r = ident_pud_init(info, pud, addr, next);
        if (r)
            return r;
        *e = table_entry(info, pud);
    }
    return 0;
}

int kernel_ident_mapping_init(x86_mapping_info* info, u64* top, u64 pstart, u64 pend)
{
    u64 addr = pstart + info->offset;
    u64 end = pend + info->offset;
    if (!info->kernpg_flag)
        info->kernpg_flag = encryption_mask | TABLE_ENTRY_FLAGS;

    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, 1ull << top_level_shift, end);
        u64* e = &top[(addr >> top_level_shift) & 0x1ff];
        int r;
        if (!paging_l5_enabled) {
            // The top-level entry is the level-4 entry itself.
            r = ident_p4d_init(info, e, addr, next);
        } else if (*e & PTE_PRESENT) {
            r = ident_p4d_init(info, table_of_entry(*e), addr, next);
        } else {
            u64* p4d = new_table(info);
            if (!p4d)
                return ENOMEM_RESULT;
            r = ident_p4d_init(info, p4d, addr, next);
            if (!r)
                *e = table_entry(info, p4d);
        }
        if (r)
            return r;
    }
    return 0;
}

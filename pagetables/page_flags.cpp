#include "pagetables/ident_map.h"

#include "confidential/sev/sev.h"
#include "hw/hw.h"

x86_mapping_info ident_map_info;
page_buffer pgt_buffer;
u64 top_level_table;

namespace {

constexpr int EINVAL_RESULT = -22;
constexpr u64 CACHE_LINE = 64;

// The entry of the next level down that maps `address`, or null when the
// entry above does not lead to a table.
u64* entry_below(u64 upper, u64 address, unsigned shift, u64 index_mask)
{
    if ((upper & (PTE_PRESENT | PTE_PAGE_SIZE)) != PTE_PRESENT)
        return nullptr;
    return &table_of_entry(upper)[(address >> shift) & index_mask];
}

// The level-2 entry that maps `address` in top_level_table.
u64* pmd_entry_of(u64 address)
{
    u64* top = (u64*)(uintptr_t)top_level_table;
    u64* p4d = &top[(address >> top_level_shift) & 0x1ff];
    if (paging_l5_enabled && !(p4d = entry_below(*p4d, address, 39, p4d_entries - 1)))
        return nullptr;
    u64* pud = entry_below(*p4d, address, 30, 0x1ff);
    if (!pud)
        return nullptr;
    return entry_below(*pud, address, 21, 0x1ff);
}

}  // namespace

int page_flags_update(u64 address, u64 set, u64 clear)
{
    // Touch the page first: when it is not mapped yet, the page-fault
    // handler maps the 2 MiB around it, so the walk finds every level.
    u64 word = address & ~(u64)7;
    (void)*static_cast<const volatile u64*>(hw_phys_ptr(word, sizeof(u64)));

    u64* pmd = pmd_entry_of(address);
    if (!pmd || !(*pmd & PTE_PRESENT))
        return EINVAL_RESULT;

    u64* pte_table;
    if (*pmd & PTE_PAGE_SIZE) {
        pte_table = static_cast<u64*>(ident_map_info.alloc_pgt_page(ident_map_info.context));
        if (!pte_table)
            return -12;
        u64 base = address & ~(PAGE_SIZE_2M - 1);
        u64 flags = ident_map_info.page_flag & ~(u64)PTE_PAGE_SIZE;
        for (u64 i = 0; i < PTRS_PER_TABLE; i++)
            pte_table[i] = (base + i * PAGE_SIZE_4K) | flags;
        // Overwritten in place: both the old leaf and the new table map
        // the same memory, so no access in between can see a hole.
        *pmd = (u64)(uintptr_t)pte_table | ident_map_info.kernpg_flag;
        hw_write_cr3(top_level_table);
    } else {
        pte_table = table_of_entry(*pmd);
    }

    u64 page = address & ~(PAGE_SIZE_4K - 1);
    u64* pte = &pte_table[(address >> 12) & 0x1ff];
    if ((set | clear) & encryption_mask) {
        // Nothing may stay cached under the old encryption state.
        hw_mfence();
        for (u64 line = 0; line < PAGE_SIZE_4K; line += CACHE_LINE)
            hw_clflush(page + line);
        if (clear)
            snp_page_make_shared(page);
    }
    *pte = (*pte | set) & ~clear;
    if (set & encryption_mask)
        snp_page_make_private(page);
    hw_write_cr3(top_level_table);
    return 0;
}

int page_clear_encryption(u64 address) { return page_flags_update(address, 0, encryption_mask); }
int page_set_encryption(u64 address) { return page_flags_update(address, encryption_mask, 0); }
int page_clear_present(u64 address) { return page_flags_update(address, 0, PTE_PRESENT); }

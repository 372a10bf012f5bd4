// The identity-mapping builder: 2 MiB leaf pages in a 4- or 5-level
// hierarchy, table pages from a fixed buffer, and the single-page attribute
// change that splits a 2 MiB leaf.  Every table is identity-mapped, so an
// entry's address part is also a pointer to the table it names.
#pragma once

#include "records/types.h"

constexpr u64 PAGE_SIZE_4K = 0x1000;
constexpr u64 PAGE_SIZE_2M = 1ull << 21;  // one level-2 entry
constexpr u64 PAGE_SIZE_1G = 1ull << 30;  // one level-3 entry
constexpr u64 PAGE_SIZE_512G = 1ull << 39;  // one level-4 entry
constexpr unsigned PTRS_PER_TABLE = 512;

enum : u64 {
    PTE_PRESENT = 0x1,
    PTE_WRITE = 0x2,
    PTE_USER = 0x4,
    PTE_ACCESSED = 0x20,
    PTE_DIRTY = 0x40,
    PTE_PAGE_SIZE = 0x80,  // a leaf at level 2 or 3
    PTE_GLOBAL = 0x100,
};

// Entries that point to a lower table, and 2 MiB leaves (before the
// encryption bit is added).
constexpr u64 TABLE_ENTRY_FLAGS = 0x63;
constexpr u64 LEAF_ENTRY_FLAGS = 0x1e3;

// Paging depth, fixed by the paging-depth choice before the first build.
// 4-level: 0, 39, 1 (the level-4 table is the top-level table itself).
// 5-level: 1, 48, 512.
extern u32 paging_l5_enabled;
extern u32 top_level_shift;
extern u32 p4d_entries;

// Physical-address bits of an entry; the encryption bit is removed from it
// before the first mapping is built.
extern u64 phys_addr_mask;

struct x86_mapping_info {
    // Returns a zeroed 4 KiB page, or null when none is left.
    void* (*alloc_pgt_page)(void* context);
    void* context;
    u64 page_flag;        // ORed into every leaf
    u64 offset;           // virtual minus physical; 0 for identity maps
    bool direct_gbpages;  // level-3 entries become 1 GiB leaves
    u64 kernpg_flag;      // ORed into every entry that points to a table
};

// Maps [pstart, pend), widened to whole 2 MiB pages, under `top`.
// 0, or -12 when the allocator runs out.
int kernel_ident_mapping_init(x86_mapping_info* info, u64* top, u64 pstart, u64 pend);
int ident_p4d_init(x86_mapping_info* info, u64* p4d, u64 addr, u64 end);
int ident_pud_init(x86_mapping_info* info, u64* pud, u64 addr, u64 end);
void ident_map_pmd_range(x86_mapping_info* info, u64* pmd, u64 addr, u64 end);

// The table an entry points to.
inline u64* table_of_entry(u64 entry)
{
    return (u64*)(uintptr_t)(entry & phys_addr_mask & ~(PAGE_SIZE_4K - 1));
}

// The fixed page buffer behind the decompressor's mappings.
struct page_buffer {
    u64 base;  // address of the first page
    u64 size;  // bytes
    u64 used;  // bytes handed out
};

// Next page of the page_buffer at `context`, or null.  Not cleared here:
// the buffer is cleared as a whole when it is set up.
void* pgt_page_alloc(void* context);

// The decompressor's mapping state.
extern x86_mapping_info ident_map_info;
extern page_buffer pgt_buffer;
extern u64 top_level_table;  // the table CR3 holds or is about to hold

// In the 4 KiB mapping of `address` (split from its 2 MiB leaf when needed)
// sets the bits of `set`, then clears those of `clear`.  0, -12 when no page
// is left for the split, -22 when the tables hold no 2 MiB mapping of the
// address to work on.
int page_flags_update(u64 address, u64 set, u64 clear);
int page_clear_encryption(u64 address);
int page_set_encryption(u64 address);
int page_clear_present(u64 address);

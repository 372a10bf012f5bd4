// The page-table state the relocated image gives the page-table routines,
// for in-guest programs that run on the entry code's identity map: the
// tables in use are CR3's, new ones come from the program's own pages.
#pragma once

#include "hw/hw.h"
#include "pagetables/ident_map.h"
#include "pagetables/ident_maps.h"

inline void guest_page_tables_use(u8* pages, u64 size)
{
    ident_map_info.alloc_pgt_page = pgt_page_alloc;
    ident_map_info.context = &pgt_buffer;
    ident_map_info.kernpg_flag = TABLE_ENTRY_FLAGS;
    ident_map_info.page_flag = LEAF_ENTRY_FLAGS;
    pgt_buffer = {(u64)(uintptr_t)pages, size, 0};
    top_level_table = hw_read_cr3() & CR3_ADDR_MASK;
}

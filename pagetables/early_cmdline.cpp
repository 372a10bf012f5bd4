#include "pagetables/early_cmdline.h"

#include "confidential/sev/sev.h"
#include "decompressor/cmdline_reach.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "pagetables/ident_map.h"
#include "pagetables/ident_maps.h"

namespace {

constexpr u64 ENTRY_MAP_END = 4ull << 30;
// The pages behind the 32-bit entry's, which the copy's set-up takes later
// (all but the last, which the paging-depth switch uses).
constexpr unsigned SCRATCH_PAGES = PAGE_TABLE_AREA_PAGES - 1 - ENTRY_TABLE_PAGES;

bool on_entry_tables(u64 page_table_area)
{
    return (hw_read_cr3() & ~encryption_mask & CR3_ADDR_MASK) == page_table_area;
}

// Tables that map what the entry's do and the line's window besides; 0 when
// they cannot be built.
u64 tables_with_line(u64 page_table_area, u64 line)
{
    page_buffer scratch = {page_table_area + ENTRY_TABLE_PAGES * PAGE_SIZE_4K, SCRATCH_PAGES * PAGE_SIZE_4K, 0};
    memset((void*)(uintptr_t)scratch.base, 0, scratch.size);
    auto* top = static_cast<u64*>(pgt_page_alloc(&scratch));
    auto* third = static_cast<u64*>(pgt_page_alloc(&scratch));
    // The entry's level-4 table and the level-3 table under its entry 0
    // (all of the first 4 GiB): copied, so that nothing the entry built is
    // changed and nothing has to be taken back.
    memcpy(top, (const void*)(uintptr_t)page_table_area, PAGE_SIZE_4K);
    memcpy(third, (const void*)(uintptr_t)(page_table_area + PAGE_SIZE_4K), PAGE_SIZE_4K);
    top[0] = (u64)(uintptr_t)third | encryption_mask | TABLE_ENTRY_FLAGS;

    // Not global: the pages go with the tables when CR3 is put back.
    x86_mapping_info info = {};
    info.alloc_pgt_page = pgt_page_alloc;
    info.context = &scratch;
    info.page_flag = encryption_mask | (LEAF_ENTRY_FLAGS & ~PTE_GLOBAL);
    info.kernpg_flag = encryption_mask | TABLE_ENTRY_FLAGS;
    // The builder follows entries through this mask: the encryption bit is
    // no address bit (the copy's set-up removes it again, to the same end).
    phys_addr_mask &= ~encryption_mask;
    u64 base = line & ~(u64)0xf;
    if (kernel_ident_mapping_init(&info, top, base, base + CMDLINE_WINDOW_END))
        return 0;
    return (u64)(uintptr_t)top;
}

}  // namespace

int early_cmdline_scan_flag(u64 page_table_area, u64 line, const char* option)
{
    if (!cmdline_within(line, address_reach()))
        return -1;
    if (cmdline_within(line, ENTRY_MAP_END) || !on_entry_tables(page_table_area))
        return cmdline_scan_flag(line, option);

    u64 entry_cr3 = hw_read_cr3();
    u64 tables = tables_with_line(page_table_area, line);
    if (!tables)
        return -1;
    hw_write_cr3(tables);
    int found = cmdline_scan_flag(line, option);
    hw_write_cr3(entry_cr3);
    return found;
}

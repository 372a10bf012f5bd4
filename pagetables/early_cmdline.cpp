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

// The page-table builder follows entries through phys_addr_mask, and the
// encryption bit is no address bit: this takes it out of the mask for the
// rest of the boot (the copy's set-up takes it out as well, to the same end).
void phys_addr_mask_drop(u64 encryption) { phys_addr_mask &= ~encryption; }

// Builds, in the table pages behind the entry's, tables that map what the
// entry's do and the line's window besides; 0 when they cannot be built.
// `encryption` is the encryption word of the entry's entries; the caller has
// dropped it from phys_addr_mask first, so that the builder can follow them.
u64 build_tables_with_line(u64 page_table_area, u64 line, u64 encryption)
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
    top[0] = (u64)(uintptr_t)third | encryption | TABLE_ENTRY_FLAGS;

    // Not global: the pages go with the tables when CR3 is put back.
    x86_mapping_info info = {};
    info.alloc_pgt_page = pgt_page_alloc;
    info.context = &scratch;
    info.page_flag = encryption | (LEAF_ENTRY_FLAGS & ~PTE_GLOBAL);
    info.kernpg_flag = encryption | TABLE_ENTRY_FLAGS;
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
    phys_addr_mask_drop(encryption_mask);
    u64 tables = build_tables_with_line(page_table_area, line, encryption_mask);
    if (!tables)
        return -1;
    hw_write_cr3(tables);
    int found = cmdline_scan_flag(line, option);
    hw_write_cr3(entry_cr3);
    return found;
}

void early_cmdline_map_for_stop(u64 page_table_area, u64 line)
{
    if (cmdline_within(line, ENTRY_MAP_END) || !on_entry_tables(page_table_area))
        return;
    // The stop runs without the confidential-guest set-up, so encryption_mask
    // is 0 even in an SEV guest.  The entry's tables lie below 4 GiB, so the
    // upper half of their entries is the encryption word alone.
    u64 encryption = *(const u64*)(uintptr_t)page_table_area & ~0xffffffffull;
    phys_addr_mask_drop(encryption);
    if (!cmdline_within(line, address_reach()))
        return;
    if (u64 tables = build_tables_with_line(page_table_area, line, encryption))
        hw_write_cr3(tables);
}

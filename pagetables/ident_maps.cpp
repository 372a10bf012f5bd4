#include "pagetables/ident_maps.h"

#include "confidential/sev/sev.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/address_width.h"
#include "decompressor/cmdline_reach.h"
#include "decompressor/console.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "pagetables/ident_map.h"
#include "pagetables/pt_regs.h"
#include "records/setup_data_walk.h"

u64 image_head_address;
u64 address_limit_at_entry BOOT_INIT_DATA = 0;

namespace {

// With the 32-bit entry's tables still in force, pages 6-16 are free;
// otherwise all of 0-16 are, and page 0 becomes the new top-level table.
constexpr unsigned BUFFER_PAGES_ALL = 17;

constexpr u64 COMMAND_LINE_SPAN = 0x800;

u64 round_down_2m(u64 a) { return a & ~(PAGE_SIZE_2M - 1); }

void map_into(u64 top, u64 start, u64 end)
{
    u64 limit = identity_map_limit();
    if (end < start || end > limit)
        end = limit;
    start = round_down_2m(start);
    end = round_down_2m(end + PAGE_SIZE_2M - 1);  // end <= limit: cannot wrap
    if (start >= end)
        return;
    if (kernel_ident_mapping_init(&ident_map_info, (u64*)(uintptr_t)top, start, end))
        halt_with_message("Error: kernel_ident_mapping_init() failed\n");
}

bool map_setup_data(void*, u64 addr, const setup_data* record)
{
    ident_map_add(addr, addr + sizeof(setup_data) + record->len);
    return true;
}

}  // namespace

u64 identity_map_limit()
{
    // The lowest address bit that an entry cannot carry as address.
    return (phys_addr_mask + 1) & ~phys_addr_mask;
}

void ident_map_add(u64 start, u64 end) { map_into(top_level_table, start, end); }

extern "C" void address_limit_record() { address_limit_at_entry = physical_address_limit(); }

u64 address_reach()
{
    u64 reach = identity_map_limit();
    if (address_limit_at_entry && address_limit_at_entry < reach)
        reach = address_limit_at_entry;
    return reach;
}

u64 command_line_address_as_scrubbed(const boot_params* bp)
{
    return bp->sentinel ? bp->hdr.cmd_line_ptr : boot_params_cmd_line_ptr(bp);
}

void ident_maps_setup_at(boot_params* bp, u64 head, u64 page_table_area)
{
    image_head_address = head;

    ident_map_info.alloc_pgt_page = pgt_page_alloc;
    ident_map_info.context = &pgt_buffer;
    ident_map_info.kernpg_flag = encryption_mask | TABLE_ENTRY_FLAGS;
    ident_map_info.page_flag = encryption_mask | LEAF_ENTRY_FLAGS;
    phys_addr_mask &= ~encryption_mask;
    pgt_buffer.used = 0;

    top_level_table = hw_read_cr3() & ~encryption_mask & CR3_ADDR_MASK;
    u64 level4 = top_level_table;
    if (paging_l5_enabled)
        level4 = *(const u64*)(uintptr_t)top_level_table & phys_addr_mask & ~(PAGE_SIZE_4K - 1);

    if (level4 == page_table_area) {
        pgt_buffer.base = page_table_area + ENTRY_TABLE_PAGES * PAGE_SIZE_4K;
        pgt_buffer.size = (BUFFER_PAGES_ALL - ENTRY_TABLE_PAGES) * PAGE_SIZE_4K;
        memset((void*)(uintptr_t)pgt_buffer.base, 0, pgt_buffer.size);
    } else {
        pgt_buffer.base = page_table_area;
        pgt_buffer.size = BUFFER_PAGES_ALL * PAGE_SIZE_4K;
        memset((void*)(uintptr_t)pgt_buffer.base, 0, pgt_buffer.size);
        top_level_table = (u64)(uintptr_t)pgt_page_alloc(&pgt_buffer);
    }

    ident_map_add(head, page_table_area + PAGE_TABLE_AREA_SIZE);
    active_boot_params = bp;
    u64 bp_addr = (u64)(uintptr_t)bp;
    ident_map_add(bp_addr, bp_addr + sizeof(boot_params));
    // A line or a record beyond the processor's reach is left for
    // decompressor_main to refuse once it can say so: touching it here
    // would fault before anything can be said.
    u64 reach = address_reach();
    u64 cmdline = command_line_address_as_scrubbed(bp);
    if (cmdline_within(cmdline, reach))
        ident_map_add(cmdline, cmdline + COMMAND_LINE_SPAN);
    setup_data_walk(bp->hdr.setup_data, map_setup_data, nullptr, reach);

    sev_prepare_page_tables(top_level_table);
    hw_write_cr3(top_level_table);
    snp_refuse_unsupported();
}

extern "C" void page_fault_handle(pt_regs* regs, u64 error_code)
{
    constexpr u64 PF_PROTECTION = 0x1, PF_USER = 0x4, PF_RESERVED = 0x8;
    u64 address = hw_read_cr2();
    bool on_ghcb = is_ghcb_page(address);
    u64 ip = regs->ip;

    if (error_code & (PF_PROTECTION | PF_USER | PF_RESERVED))
        fault_report_halt("Unexpected page-fault:", error_code, address, ip);
    if (on_ghcb)
        fault_report_halt("Page-fault on GHCB page:", error_code, address, ip);

    // An address no identity map can hold would fault again after every
    // "mapping" of it.
    u64 page = round_down_2m(address);
    if (page >= identity_map_limit())
        fault_report_halt("Unexpected page-fault:", error_code, address, ip);

    ident_map_add(page, page + PAGE_SIZE_2M);

    // While the set-up builds a fresh top-level table, the processor still
    // walks the tables in CR3: the fault is only gone once those map the
    // page as well.
    u64 active = hw_read_cr3() & ~encryption_mask & CR3_ADDR_MASK;
    if (active != top_level_table)
        map_into(active, page, page + PAGE_SIZE_2M);
}

void fault_report_halt(const char* message, u64 error_code, u64 fault_address, u64 ip)
{
    console_write(message);
    console_write("\nError Code: ");
    console_write_hex(error_code);
    console_write("\nCR2: 0x");
    console_write_hex(fault_address);
    console_write("\nRIP relative to _head: 0x");
    console_write_hex(ip - image_head_address);
    console_write("\n");
    halt_with_message("Stopping.\n");
}

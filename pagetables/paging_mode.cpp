#include "pagetables/paging_mode.h"

#include "confidential/sev/sev.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "pagetables/early_cmdline.h"
#include "pagetables/ident_map.h"
#include "pagetables/ident_maps.h"

u64 trampoline_base BOOT_INIT_DATA = 0;

namespace {

// What the trampoline borrows, kept for the time of the switch.
u8 trampoline_backup[TRAMPOLINE_SIZE];

// Address bits of a table entry.
constexpr u64 ENTRY_ADDR_MASK = 0x000ffffffffff000ull;

bool five_level_wanted(const boot_params* bp, u64 page_table_area)
{
    // A missing command line reports -1, which counts as "no5lvl" present.
    if (early_cmdline_scan_flag(page_table_area, command_line_address_as_scrubbed(bp), "no5lvl") != 0)
        return false;
    cpuid_regs r;
    hw_cpuid(0, 0, &r);
    if (r.eax < 7)
        return false;
    hw_cpuid(7, 0, &r);
    return (r.ecx & CPUID_7_ECX_LA57) != 0;
}

u8* phys_bytes(u64 addr, u64 len) { return static_cast<u8*>(hw_phys_ptr_rw(addr, len)); }

// The base-memory word at 0x413 is not 2-byte aligned.
u16 bda_word(u64 addr)
{
    u16 v;
    memcpy(&v, hw_phys_ptr(addr, sizeof v), sizeof v);
    return v;
}

}  // namespace

extern "C" void paging_mode_configure(boot_params* bp, u64 spare_page)
{
    active_boot_params = bp;

    // The spare page is the last of the copy's table pages.
    u64 page_table_area = spare_page - (PAGE_TABLE_AREA_PAGES - 1) * PAGE_SIZE_4K;
    bool want_l5 = five_level_wanted(bp, page_table_area);
    if (want_l5) {
        paging_l5_enabled = 1;
        top_level_shift = 48;
        p4d_entries = 512;
    }
    if (((hw_read_cr4() & CR4_LA57) != 0) == want_l5)
        return;  // low memory stays untouched

    u64 place = trampoline_place(bda_word(BDA_BASE_MEMORY_KIB), bda_word(BDA_EBDA_SEGMENT), bp->e820_table,
                                 boot_params_e820_count(bp));
    trampoline_base = place;
    u8* tramp = phys_bytes(place, TRAMPOLINE_SIZE);
    memcpy(trampoline_backup, tramp, TRAMPOLINE_SIZE);
    memset(tramp, 0, TRAMPOLINE_SIZE);

    u64 code = place + TRAMPOLINE_CODE_OFFSET;
    memcpy(tramp + TRAMPOLINE_CODE_OFFSET, paging_switch_code, PAGING_SWITCH_CODE_SIZE);
    // The far jump's target holds the landing's block offset: make it the
    // copy's absolute address.
    u8* target = tramp + TRAMPOLINE_CODE_OFFSET + paging_switch_jump_offset;
    u32 landing;
    memcpy(&landing, target, sizeof landing);
    landing += (u32)code;
    memcpy(target, &landing, sizeof landing);

    u64* new_top = reinterpret_cast<u64*>(tramp);
    u64 cr3 = hw_read_cr3();
    if (want_l5) {
        new_top[0] = top_table_entry_over_cr3(cr3);
    } else {
        u64 top5 = cr3 & CR3_ADDR_MASK & ~encryption_mask;
        u64 entry0 = *reinterpret_cast<const u64*>(hw_phys_ptr(top5, sizeof(u64)));
        u64 level4 = entry0 & ENTRY_ADDR_MASK & ~encryption_mask;
        memcpy(new_top, hw_phys_ptr(level4, PAGE_SIZE_4K), PAGE_SIZE_4K);
    }

    hw_paging_switch_run(code, place);

    // The top-level table leaves the borrowed memory before it is given back.
    memcpy(phys_bytes(spare_page, PAGE_SIZE_4K), new_top, PAGE_SIZE_4K);
    hw_write_cr3(spare_page);
    memcpy(tramp, trampoline_backup, TRAMPOLINE_SIZE);
}

#include "uefi_stub/paging_depth.h"

#include "confidential/sev/sev.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "pagetables/ident_map.h"
#include "pagetables/ident_maps.h"
#include "pagetables/paging_mode.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/options.h"
#include "uefi_stub/phys.h"
#include "uefi_stub/unprotect.h"

u64 stub_paging_trampoline;

alignas(8) const u64 stub_paging_gdt[3] = {
    0,
    0x00cf9b000000ffffull,  // 0x08: flat 32-bit code
    0x00af9b000000ffffull,  // 0x10: flat 64-bit code
};

namespace {

constexpr u64 BELOW_4G = 0xffffffffull;
constexpr u64 ENTRY_ADDR_MASK = 0x000ffffffffff000ull;
constexpr u8 NOP = 0x90;

bool processor_has_la57()
{
    cpuid_regs r;
    hw_cpuid(0, 0, &r);
    if (r.eax < 7)
        return false;
    hw_cpuid(7, 0, &r);
    return (r.ecx & CPUID_7_ECX_LA57) != 0;
}

u8* page_at(u64 addr) { return static_cast<u8*>(hw_phys_ptr_rw(addr, PAGE_SIZE_4K)); }

}  // namespace

efi_status_t efi_setup_5level_paging()
{
    // "no5lvl" is not known yet: a processor that can run 5-level paging
    // gets the trampoline either way, since the firmware may run in either
    // depth.
    if (!efi_config_get()->is64 || !processor_has_la57())
        return EFI_SUCCESS;

    u64 addr = BELOW_4G;
    efi_status_t status = efi_bs_call(efi_bs::AllocatePages, AllocateMaxAddress, EfiLoaderData,
                                      STUB_TRAMPOLINE_PAGES, efi_addr(&addr));
    if (efi_error(status))
        return status;
    // The switch code runs with paging off and jumps to a 32-bit address.
    if (addr > BELOW_4G - STUB_TRAMPOLINE_PAGES * PAGE_SIZE_4K + 1) {
        efi_bs_call(efi_bs::FreePages, addr, STUB_TRAMPOLINE_PAGES);
        return EFI_OUT_OF_RESOURCES;
    }
    stub_paging_trampoline = addr;

    u8* code = page_at(addr);
    memcpy(code, paging_switch_code, PAGING_SWITCH_CODE_PROPER);
    memset(code + PAGING_SWITCH_CODE_PROPER, NOP, PAGE_SIZE_4K - PAGING_SWITCH_CODE_PROPER);
    // The far jump's target holds the landing's offset in the block: make
    // it the copy's own landing.
    u32 landing;
    memcpy(&landing, code + paging_switch_jump_offset, sizeof landing);
    landing += (u32)addr;
    memcpy(code + paging_switch_jump_offset, &landing, sizeof landing);

    efi_unprotect_range(addr, PAGE_SIZE_4K);
    return EFI_SUCCESS;
}

void efi_switch_paging_depth()
{
    bool want_l5 = !opt_no5lvl;
    bool in_l5 = (hw_read_cr4() & CR4_LA57) != 0;
    if (in_l5 == want_l5 || !stub_paging_trampoline)
        return;

    u64 table_page = stub_paging_trampoline + STUB_TRAMPOLINE_TABLE;
    u64 cr3 = hw_read_cr3();
    u64 new_top;
    if (want_l5) {
        // The firmware's 4-level table goes under the first 256 TiB.
        u64* top = reinterpret_cast<u64*>(page_at(table_page));
        memset(top, 0, PAGE_SIZE_4K);
        top[0] = top_table_entry_over_cr3(cr3);
        new_top = table_page;
    } else {
        u64 level4 = phys_read_u64(cr3 & CR3_ADDR_MASK & ~encryption_mask) & ENTRY_ADDR_MASK & ~encryption_mask;
        // The switch loads CR3 with paging off, 32 bits wide.
        if (level4 > BELOW_4G) {
            memcpy(page_at(table_page), page_at(level4), PAGE_SIZE_4K);
            new_top = table_page;
        } else {
            new_top = level4;
        }
    }

    gdt_desc_ptr gdt{STUB_PAGING_GDT_LIMIT, (u64)(uintptr_t)stub_paging_gdt};
    hw_lgdt(&gdt);
    hw_paging_switch_run(stub_paging_trampoline, new_top);
}

// The calls into the page-table code that need the part's own layout.  Only
// the part's link knows where its first byte and its page-table pages lie,
// so these live with the entries rather than in the page-table library.
#include "pagetables/early_cmdline.h"
#include "pagetables/ident_maps.h"
#include "records/initrd_window.h"

extern "C" {
// Hidden: reached RIP-relative, never through a relocated pointer.
__attribute__((visibility("hidden"))) extern const u8 _head[];
__attribute__((visibility("hidden"))) extern u8 page_table_area[];

void ident_maps_setup(boot_params* bp)
{
    ident_maps_setup_at(bp, (u64)(uintptr_t)_head, (u64)(uintptr_t)page_table_area);
}

// The initrd stop, run in the image where the loader put it, reads the
// command line for its console.  Where the 32-bit entry built the first map
// follows its own rule, in its 32-bit arithmetic: with the initrd in the
// window, in the running image's page-table area from the first whole page;
// else in the copy's, the last 18 pages of the window.  Those tables reach
// 4 GiB, so a line above that is mapped first.  `output` is the 64-bit
// entry's output address.
void initrd_stop_map_command_line(const boot_params* bp, u64 output)
{
    u32 tables = initrd_overlaps_window(bp, output)
                     ? ((u32)(uintptr_t)page_table_area + 0xfff) & ~0xfffu
                     : (u32)output + bp->hdr.init_size - (u32)PAGE_TABLE_AREA_SIZE;
    early_cmdline_map_for_stop(tables, command_line_address_as_scrubbed(bp));
}
}

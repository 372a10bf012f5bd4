// The calls into the page-table code that need the part's own layout.  Only
// the part's link knows where its first byte and its page-table pages lie,
// so these live with the entries rather than in the page-table library.
#include "pagetables/early_cmdline.h"
#include "pagetables/ident_maps.h"

extern "C" {
// Hidden: reached RIP-relative, never through a relocated pointer.
__attribute__((visibility("hidden"))) extern const u8 _head[];
__attribute__((visibility("hidden"))) extern u8 page_table_area[];
// The 32-bit entry's first map, 0 when the boot did not come through it.
__attribute__((visibility("hidden"))) extern u32 first_map_tables;

void ident_maps_setup(boot_params* bp)
{
    ident_maps_setup_at(bp, (u64)(uintptr_t)_head, (u64)(uintptr_t)page_table_area);
}

// The initrd stop, run in the image where the loader put it, reads the
// command line for its console.  Through the 32-bit entry it runs on that
// entry's first map, which reaches 4 GiB, so a line above that is mapped
// first; a loader that entered at 64 bits maps the line itself.
void initrd_stop_map_command_line(const boot_params* bp)
{
    if (first_map_tables)
        early_cmdline_map_for_stop(first_map_tables, command_line_address_as_scrubbed(bp));
}
}

// The relocated copy's call into the identity-map set-up.  Only the part's
// own link knows where its first byte and its page-table pages lie, so this
// lives with the entries rather than in the page-table library.
#include "pagetables/ident_maps.h"

extern "C" {
// Hidden: reached RIP-relative, never through a relocated pointer.
__attribute__((visibility("hidden"))) extern const u8 _head[];
__attribute__((visibility("hidden"))) extern u8 page_table_area[];

void ident_maps_setup(boot_params* bp)
{
    ident_maps_setup_at(bp, (u64)(uintptr_t)_head, (u64)(uintptr_t)page_table_area);
}
}

// What the entries' calls into the page-table code do on a machine that
// needs nothing from them, until that code is linked in: weak definitions,
// replaced by the real ones wherever those are part of the link.
#include "records/boot_params.h"

extern "C" {
// No early exception table: nothing before the copy can fault on a
// machine without encrypted register state.
__attribute__((weak)) void idt_load_early() {}
__attribute__((weak)) void idt_load_main() {}
// The entry's first map of 4 GiB stays in force.
__attribute__((weak)) void ident_maps_setup(boot_params*) {}
// 4-level paging stays in force.
__attribute__((weak)) void paging_mode_configure(boot_params*, u64) {}
}

// The same for the decompressor's calls: the kernel goes where the entries
// put it (as with "nokaslr"), and there is no exception table to take down.
__attribute__((weak)) void kaslr_choose_location(u64, u64*, u64, u64*) {}
__attribute__((weak)) void idt_teardown() {}

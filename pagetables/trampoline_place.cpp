#include "pagetables/paging_mode.h"

namespace {
constexpr u64 PAGE_MASK = ~(u64)0xfff;
}  // namespace

u64 trampoline_place(u16 base_memory_kib, u16 ebda_segment, const boot_e820_entry* table, unsigned count)
{
    u64 bios_start = (u64)base_memory_kib * 1024;
    if (bios_start < BIOS_START_MIN || bios_start > BIOS_START_MAX)
        bios_start = BIOS_START_MAX;
    u64 ebda = (u64)ebda_segment << 4;
    if (ebda > BIOS_START_MIN && ebda < bios_start)
        bios_start = ebda;
    bios_start &= PAGE_MASK;

    for (unsigned i = count; i-- > 0;) {
        const boot_e820_entry& e = table[i];
        if (e.addr >= bios_start || e.type != E820_TYPE_RAM)
            continue;
        // The lesser of the entry's end and bios_start, without forming an
        // end that a huge size would wrap.
        u64 top = e.size < bios_start - e.addr ? e.addr + e.size : bios_start;
        top &= PAGE_MASK;
        if (top < TRAMPOLINE_SIZE)
            return bios_start - TRAMPOLINE_SIZE;
        if (top - TRAMPOLINE_SIZE < e.addr)
            continue;  // too small
        return top - TRAMPOLINE_SIZE;
    }
    return bios_start - TRAMPOLINE_SIZE;
}

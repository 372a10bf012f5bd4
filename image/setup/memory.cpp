#include "image/setup/memory.h"

#include "decompressor/payload_format.h"
#include "image/setup/bios.h"
#include "image/setup/copy.h"

boot_e820_entry e820_entry_buffer;

namespace {

constexpr u16 E801_LIMIT_K = 0x3c00;  // 15 MiB: the first answer's ceiling
constexpr u32 ONE_MIB = 0x100000;     // where the E801 size starts

// Stops on carry (keeping what came before), discards the whole map when a
// call answers without the signature, and never asks for more entries than
// the table holds, whatever continuation value the BIOS keeps returning.
bool query_e820(boot_params* bp)
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xe820;
    in.cx = sizeof(boot_e820_entry);
    in.edx = E820_SIGNATURE;
    in.di = (u16)(uintptr_t)&e820_entry_buffer;
    in.ebx = 0;

    unsigned count = 0;
    for (;;) {
        bios_int_call(0x15, &in, &out);
        in.ebx = out.ebx;
        if (out.eflags & BIOS_EFLAGS_CF)
            break;
        if (out.eax != E820_SIGNATURE) {
            count = 0;
            break;
        }
        memcpy(&bp->e820_table[count], &e820_entry_buffer, sizeof e820_entry_buffer);
        count++;
        if (out.ebx == 0 || count >= E820_TABLE_CAPACITY)
            break;
    }
    bp->e820_entries = (u8)count;
    return count != 0;
}

bool query_e801(boot_params* bp)
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xe801;
    bios_int_call(0x15, &in, &out);
    if (out.eflags & BIOS_EFLAGS_CF)
        return false;

    u16 below16 = out.ax, above16 = out.bx;
    if (out.cx || out.dx) {
        below16 = out.cx;
        above16 = out.dx;
    }
    if (below16 > E801_LIMIT_K)
        return false;
    if (below16 == E801_LIMIT_K)
        bp->alt_mem_k = (u32)above16 * 64 + E801_LIMIT_K;  // 64 KiB blocks above 16 MiB
    else
        bp->alt_mem_k = below16;
    return true;
}

bool query_88(boot_params* bp)
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x88;
    bios_int_call(0x15, &in, &out);
    bp->screen_info.ext_mem_k = out.ax;
    return !(out.eflags & BIOS_EFLAGS_CF);
}

}  // namespace

int query_bios_memory(boot_params* bp)
{
    bool any = query_e820(bp);
    any |= query_e801(bp);
    any |= query_88(bp);
    return any ? 0 : -1;
}

bool memory_holds_working_area(const boot_params* bp)
{
    u32 mask = bp->hdr.kernel_alignment - 1;
    u32 output = (bp->hdr.code32_start + mask) & ~mask;
    if (output < KERNEL_PHYS_START)
        output = KERNEL_PHYS_START;
    u64 covered = output, end = covered + bp->hdr.init_size;

    unsigned n = boot_params_e820_count(bp);
    if (n == 0) {
        // AH=88h's size is stored even when the call failed: only E801's
        // counts.  A BIOS that answered neither leaves nothing to check.
        u32 kib = bp->alt_mem_k;
        return kib == 0 || ONE_MIB + (u64)kib * 1024 >= end;
    }
    // Each pass moves `covered` to the end of a RAM entry that holds it, so
    // n passes cover any order; a pass that moves nothing found a hole.
    for (unsigned pass = 0; pass < n && covered < end; pass++) {
        u64 before = covered;
        for (unsigned i = 0; i < n; i++) {
            const boot_e820_entry& e = bp->e820_table[i];
            u64 entry_end = e.addr + e.size;
            if (e.type == E820_TYPE_RAM && entry_end > e.addr && e.addr <= covered && covered < entry_end)
                covered = entry_end;
        }
        if (covered == before)
            return false;
    }
    return covered >= end;
}

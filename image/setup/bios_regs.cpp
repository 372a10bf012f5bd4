/*
 * Builds the default input record for bios_int_call: all zero, carry preset, data segments copied
 * from the live ones; outside the real-mode build they stay zero.
 */
#include "image/setup/bios.h"

#include "decompressor/string.h"

namespace {

struct segments {
    u16 ds, fs, gs;
};

segments current_segments()
{
    segments s{};
#if defined(BOOT_FLAVOUR_REALMODE)
    asm("movw %%ds, %0\n\tmovw %%fs, %1\n\tmovw %%gs, %2" : "=rm"(s.ds), "=rm"(s.fs), "=rm"(s.gs));
#endif
    return s;
}

}  // namespace

void bios_regs_init(bios_regs* regs)
{
    memset(regs, 0, sizeof *regs);
    regs->eflags = BIOS_EFLAGS_CF;
    segments s = current_segments();
    regs->ds = regs->es = s.ds;
    regs->fs = s.fs;
    regs->gs = s.gs;
}

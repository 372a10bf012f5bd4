/*
 * Three BIOS calls, each starting from bios_regs_init, so unset registers are zero and carry
 * starts set; their results are stored without checking carry.
 */
#include "image/setup/bios_queries.h"

#include "decompressor/cpu_features.h"
#include "image/setup/bios.h"

void announce_long_mode()
{
    bios_regs regs;
    bios_regs_init(&regs);
    regs.ax = 0xec00;
    regs.bx = 2;
    bios_int_call(0x15, &regs, nullptr);
}

void query_keyboard(boot_params* bp)
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x02;
    bios_int_call(0x16, &in, &out);
    bp->kbd_status = out.al;
    in.ax = 0x0305;  // BX is still 0
    bios_int_call(0x16, &in, nullptr);
}

void query_ist(boot_params* bp)
{
    // Reads the level left by the processor check, so that check must run first.
    if (cpu_feature_record.level <= 5)
        return;
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xe980;
    in.edx = 0x47534943;  // "GSIC"
    bios_int_call(0x15, &in, &out);
    bp->ist_info.signature = out.eax;
    bp->ist_info.command = out.ebx;
    bp->ist_info.event = out.ecx;
    bp->ist_info.perf_level = out.edx;
}

// The real-mode setup's main sequence: boot_params from the header and the
// BIOS, the processor check, then protected mode.
#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline.h"
#include "decompressor/cpu_features.h"
#include "decompressor/early_console.h"
#include "decompressor/port_io.h"
#include "image/setup/bios.h"
#include "image/setup/copy.h"
#include "image/setup/cpu_check.h"
#include "image/setup/edd.h"
#include "image/setup/heap.h"
#include "image/setup/memory.h"
#include "image/setup/old_cmdline.h"
#include "image/setup/setup.h"
#include "image/setup/tty.h"
#include "image/setup/video.h"

extern "C" {
// The old command-line protocol's words in the image's first sector.
extern const u16 setup_cl_magic;
extern const u16 setup_cl_offset;
}

namespace {

u32 stack_pointer()
{
    u32 sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

void announce_long_mode()
{
    bios_regs regs;
    bios_regs_init(&regs);
    regs.ax = 0xec00;
    regs.bx = 2;
    bios_int_call(0x15, &regs, nullptr);
}

void keyboard(boot_params* bp)
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x02;
    bios_int_call(0x16, &in, &out);
    bp->kbd_status = out.al;
    in.ax = 0x0305;  // BX 0: fastest repeat, shortest delay
    bios_int_call(0x16, &in, nullptr);
}

void query_ist(boot_params* bp)
{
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

}  // namespace

void setup_main()
{
    boot_params* bp = &setup_boot_params;
    setup_heap_start = (u16)(uintptr_t)setup_end;
    u16 end = setup_end_offset();
    setup_heap_next = setup_heap_end = end;

    port_io_use_defaults();
    memcpy(&bp->hdr, &setup_image_header, sizeof bp->hdr);
    bp->hdr.cmd_line_ptr = old_cmdline_address(bp->hdr.cmd_line_ptr, setup_cl_magic, setup_cl_offset,
                                               bp->hdr.setup_move_size, setup_segment());
    active_boot_params = bp;

    early_console_init();

    u32 cmdline = bp->hdr.cmd_line_ptr;
    if (cmdline >= CMDLINE_REALMODE_LIMIT || cmdline_scan_flag(cmdline, "debug"))
        puts("early console in setup code\n");

    if (bp->hdr.loadflags & LOADFLAG_CAN_USE_HEAP)
        setup_heap_end = setup_heap_limit(bp->hdr.heap_end_ptr, stack_pointer(), end);
    else
        puts("WARNING: Ancient bootloader, some functionality may be limited!\n");

    if (check_cpu_support() != 0) {
        puts("This processor is not supported in this version of VUNE.\n");
        halt_forever();
    }

    announce_long_mode();
    (void)query_bios_memory(bp);
    keyboard(bp);
    query_ist(bp);
    probe_edd();
    select_video_mode();
    enter_protected_mode();
}

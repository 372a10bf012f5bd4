// The real-mode setup's main sequence: boot_params from the header and the
// BIOS, the processor check, then protected mode.
#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline.h"
#include "decompressor/early_console.h"
#include "decompressor/port_io.h"
#include "image/setup/bios.h"
#include "image/setup/bios_queries.h"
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
    // The 32-bit entry copies the image into its working area and turns
    // paging on with its page tables there, with no way to report: memory
    // that is not there resets the machine without a word.
    if (!memory_holds_working_area(bp)) {
        puts("This machine has too little memory for this kernel image.\n");
        halt_forever();
    }
    query_keyboard(bp);
    query_ist(bp);
    probe_edd();
    select_video_mode();
    enter_protected_mode();
}

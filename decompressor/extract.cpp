#include "decompressor/extract.h"

#include "confidential/tdx/tdx.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/boot_params_scrub.h"
#include "decompressor/cmdline_reach.h"
#include "decompressor/console.h"
#include "decompressor/destination_check.h"
#include "decompressor/early_console.h"
#include "decompressor/heap.h"
#include "decompressor/payload_format.h"
#include "decompressor/port_io.h"
#include "decompressor/setup_data_reach.h"
#include "decompressor/unpack.h"
#include "placement/rsdp.h"

// Provided by placement and the boot IDT.
void kaslr_choose_location(u64 input, u64* output, u64 output_size, u64* virt_addr);
void idt_teardown();

// The scrub's scratch page; the link layout places it after the stack.
extern "C" {
__attribute__((section(".bss.boot_params_temp"), aligned(16))) u8 boot_params_temp[sizeof(boot_params)];
}

namespace {

// Until the console is up nothing can be said: the scrub first, so that the
// console reads only what a careful loader wrote.
void console_bring_up(boot_params* bp)
{
    active_boot_params = bp;
    boot_params_scrub(bp, boot_params_temp);

    console_use_screen(&bp->screen_info);
    port_io_use_defaults();
    tdx_early_setup();
    // Before the early console reads its options from the line: a line the
    // processor cannot address stops here, said on the screen alone.
    command_line_refuse_unreachable(bp);
    early_console_init();
}

}  // namespace

u64 decompressor_main(boot_params* bp, u64 output)
{
    bp->hdr.loadflags &= (u8)~LOADFLAG_KASLR;
    u64 virt_addr = KERNEL_PHYS_START;

    console_bring_up(bp);
    // The identity map left records the processor cannot address untouched,
    // as nothing could be said then; the first step that can say it refuses them.
    setup_data_refuse_unreachable(bp);

    bp->acpi_rsdp_addr = rsdp_locate();

    heap_setup();
    u64 needed = kernel_needed_size(payload_unpacked_size, kernel_mem_size);
    kaslr_choose_location((u64)(uintptr_t)payload_data, &output, needed, &virt_addr);

    if (const char* problem = destination_check(output, virt_addr, (u64)(uintptr_t)decompressor_heap, needed))
        halt_with_message(problem);

    // halt_with_message never returns, so only a valid offset comes back.
    s64 entry_offset = unpack_kernel_image(output, virt_addr, halt_with_message);

    idt_teardown();
    return output + (u64)entry_offset;
}

void initrd_in_working_area_halt(boot_params* bp)
{
    console_bring_up(bp);
    halt_with_message(INITRD_IN_WORKING_AREA_MESSAGE);
}

void buffer_overflow_detected() { halt_with_message("detected buffer overflow"); }

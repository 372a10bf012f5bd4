// A stand-in loader for the test kernel until the image can boot it: a
// multiboot guest (the in-guest runner's entry, 64-bit on a 4 GiB identity
// map) that fills a boot_params, unpacks its built-in payload with the
// image's own freestanding unpacker and zlib, and jumps to the kernel's
// entry with RSI = boot_params, as the image's 64-bit path will.
#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/port_io.h"
#include "decompressor/unpack.h"
#include "records/boot_params.h"

#ifndef SHIM_OUTPUT
#define SHIM_OUTPUT 0x2000000
#endif
#ifndef SHIM_VIRT
#define SHIM_VIRT 0x1000000
#endif

namespace {
constexpr u16 COM1 = 0x3f8;
boot_params shim_boot_params;
char shim_cmdline[] = "console=ttyS0 shim-handover test";
}  // namespace

extern "C" [[noreturn]] void guest_main()
{
    port_io_use_defaults();
    serial_console_base = COM1;
    console_write("shim: unpacking\n");

    boot_params* bp = &shim_boot_params;
    bp->hdr.cmd_line_ptr = (u32)(uintptr_t)shim_cmdline;
    bp->hdr.loadflags = LOADFLAG_LOADED_HIGH;
    bp->e820_entries = 2;
    bp->e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
    bp->e820_table[1] = {0x100000, 0x10000000 - 0x100000, E820_TYPE_RAM};

    heap_setup();
    s64 entry = unpack_kernel_image(SHIM_OUTPUT, SHIM_VIRT, halt_with_message);
    console_write("shim: entering kernel\n");
    u64 target = SHIM_OUTPUT + (u64)entry;
    asm volatile("mov %0, %%rsi\n\tjmp *%1" : : "r"(bp), "r"(target) : "rsi", "memory");
    __builtin_unreachable();
}

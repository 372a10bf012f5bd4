// What a 64-bit boot-protocol entry receives, as the probe image sees it:
// boot_params, the command line, which 2 MiB pages the loader mapped, and
// what it left in free memory.
#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "hw/hw.h"
#include "records/boot_params.h"

namespace {
constexpr u64 LOW_FREE_PAGE = 0x100000;

void hex(const char* key, u64 v)
{
    console_write(key);
    console_write("=0x");
    console_write_hex(v);
}

// Counts present 2 MiB leaves of a 4-level map whose tables sit in
// identity-mapped memory.
u64 mapped_2mib_pages(u64 cr3)
{
    u64 n = 0;
    auto* l4 = (const u64*)(uintptr_t)(cr3 & ~0xfffull);
    for (int i = 0; i < 512; i++) {
        if (!(l4[i] & 1))
            continue;
        auto* l3 = (const u64*)(uintptr_t)(l4[i] & 0x000ffffffffff000ull);
        for (int j = 0; j < 512; j++) {
            if (!(l3[j] & 1) || (l3[j] & 0x80))
                continue;
            auto* l2 = (const u64*)(uintptr_t)(l3[j] & 0x000ffffffffff000ull);
            for (int k = 0; k < 512; k++)
                if ((l2[k] & 0x81) == 0x81)
                    n++;
        }
    }
    return n;
}
}  // namespace

extern "C" void probe64_main(boot_params* bp, u64 start)
{
    port_io_use_defaults();
    serial_console_base = 0x3f8;
    console_write("probe: entry=64 ");
    hex("rsi", (u64)(uintptr_t)bp);
    hex(" start", start);
    u64 cr3 = hw_read_cr3();
    hex(" cr3", cr3);
    hex(" pages", mapped_2mib_pages(cr3));
    hex(" sentinel", bp->sentinel);
    hex(" e820", bp->e820_entries);
    hex(" code32_start", bp->hdr.code32_start);
    hex(" cmd_line_ptr", bp->hdr.cmd_line_ptr);
    // What the loader left in free memory: a page edge and a page middle
    // outside the image's windows (mapped as low memory), and the last
    // quadword of the window at the load address.
    hex(" page_edge", *(volatile const u64*)LOW_FREE_PAGE);
    hex(" page_middle", *(volatile const u64*)(LOW_FREE_PAGE + 0x800));
    hex(" window_end", *(volatile const u64*)(uintptr_t)(start + bp->hdr.init_size - 8));
    console_write("\n");
    console_write("probe: cmdline=");
    if (bp->hdr.cmd_line_ptr)
        console_write((const char*)(uintptr_t)bp->hdr.cmd_line_ptr);
    console_write("\n");
    port_io_table.outb(0x21, 0xf4);
}

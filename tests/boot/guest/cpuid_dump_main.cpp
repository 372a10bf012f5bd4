// A guest that prints every CPUID leaf the processor model answers, one
// "cpuid LEAF SUBLEAF EAX EBX ECX EDX" line each, so that the fake CPUID of
// host tests can answer exactly as a real model does.
#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "hw/hw.h"

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u16 DEBUG_EXIT_PORT = 0xf4;
// Leaves whose answer depends on ECX; their first subleaves are dumped.
constexpr u32 indexed_leaves[] = {0x4, 0x7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18,
                                  0x1d, 0x1e, 0x1f, 0x20, 0x23, 0x8000001d, 0x80000020};
constexpr u32 SUBLEAVES = 8;
// Bounds on what a broken or odd model could claim as its maximum leaf.
constexpr u32 MAX_LEAVES_PER_RANGE = 0x40;

void write_hex32(u32 v)
{
    static const char digits[] = "0123456789abcdef";
    char buf[9];
    for (int i = 0; i < 8; i++)
        buf[i] = digits[(v >> (28 - 4 * i)) & 0xf];
    buf[8] = 0;
    console_write(buf);
}

bool indexed(u32 leaf)
{
    for (u32 l : indexed_leaves)
        if (l == leaf)
            return true;
    return false;
}

void dump(u32 leaf, u32 subleaf, bool any)
{
    cpuid_regs r;
    hw_cpuid(leaf, subleaf, &r);
    console_write("cpuid ");
    write_hex32(leaf);
    console_write(any ? " *" : " ");
    if (!any)
        write_hex32(subleaf);
    const u32 regs[] = {r.eax, r.ebx, r.ecx, r.edx};
    for (u32 v : regs) {
        console_write(" ");
        write_hex32(v);
    }
    console_write("\n");
}

void dump_range(u32 base)
{
    cpuid_regs r;
    hw_cpuid(base, 0, &r);
    u32 max = r.eax;
    if (max < base || max - base >= MAX_LEAVES_PER_RANGE)
        max = base;
    for (u32 leaf = base;; leaf++) {
        if (indexed(leaf)) {
            for (u32 s = 0; s < SUBLEAVES; s++)
                dump(leaf, s, false);
        } else {
            dump(leaf, 0, true);
        }
        if (leaf == max)
            break;
    }
}

}  // namespace

extern "C" void guest_main()
{
    port_io_use_defaults();
    serial_console_base = COM1;
    dump_range(0);
    dump_range(0x80000000);
    console_write("cpuid dump: end\n");
    port_io_table.outb(0, DEBUG_EXIT_PORT);
}

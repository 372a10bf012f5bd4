// Page faults taken on the emulated processor through the boot IDT's real
// entry stub and handler: a not-present page is mapped on demand and the
// access goes on; an address beyond the physical address width comes back
// as a reserved-bit fault, which ends in the fault report on COM1 and a
// stop.  The test compares the report with what this program says the
// faulting instruction's offset is.
#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "hw/hw.h"
#include "pagetables/boot_idt.h"
#include "tests/boot/guest/guest_page_tables.h"

extern "C" u8 __load_start[];
extern "C" const u8 far_read_insn[];

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u64 ABOVE_THE_GUEST_MAP = 5ull << 30;  // the entry code maps 4 GiB
constexpr u64 BEYOND_THE_ADDRESS_WIDTH = 1ull << 40;

alignas(4096) u8 table_pages[8 * 4096];

// The gates name selector 0x10 as 64-bit code, as the image's entry GDT has
// it; this program's own GDT has data there.
alignas(16) const u64 entry_like_gdt[] = {0, 0x00cf9a000000ffff, 0x00af9a000000ffff, 0x00cf92000000ffff};

void load_entry_like_gdt()
{
    struct __attribute__((packed)) {
        u16 limit;
        u64 base;
    } desc = {sizeof entry_like_gdt - 1, (u64)(uintptr_t)entry_like_gdt};
    asm volatile("lgdt %0\n\t"
                 "pushq $0x10\n\t"
                 "leaq 1f(%%rip), %%rax\n\t"
                 "pushq %%rax\n\t"
                 "lretq\n"
                 "1:\n\t"
                 "movl $0x18, %%eax\n\t"
                 "movl %%eax, %%ds\n\t"
                 "movl %%eax, %%es\n\t"
                 "movl %%eax, %%ss\n\t"
                 :
                 : "m"(desc)
                 : "rax", "memory");
}

// One copy only: the label names the one faulting instruction.
__attribute__((noinline)) u64 read_at(u64 address)
{
    u64 v;
    asm volatile(".globl far_read_insn\nfar_read_insn:\n\tmovq (%1), %0" : "=r"(v) : "r"(address) : "memory");
    return v;
}

}  // namespace

extern "C" void guest_main()
{
    port_io_use_defaults();
    serial_console_base = COM1;
    load_entry_like_gdt();

    guest_page_tables_use(table_pages, sizeof table_pages);
    image_head_address = (u64)(uintptr_t)__load_start;
    idt_load_main();

    read_at(ABOVE_THE_GUEST_MAP);
    read_at(ABOVE_THE_GUEST_MAP + 0x1000);
    console_write("on-demand: ok\nfault_offset=");
    console_write_hex((u64)(uintptr_t)far_read_insn - (u64)(uintptr_t)__load_start);
    console_write("\n");

    read_at(BEYOND_THE_ADDRESS_WIDTH);
    console_write("not stopped\n");
}

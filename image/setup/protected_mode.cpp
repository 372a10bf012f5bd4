// Leaving real mode: the loader's hook or our own interrupt masking, A20,
// the interrupt controllers, an empty IDT and the setup's GDT.
#include "decompressor/port_io.h"
#include "hw/hw.h"
#include "image/setup/a20.h"
#include "image/setup/setup.h"
#include "image/setup/tty.h"

namespace {

struct BOOT_PACKED descriptor_pointer {
    u16 limit;
    u32 base;
};
static_assert(sizeof(descriptor_pointer) == 6);

// Code and data flat over 4 GiB; a TSS the 32-bit entry never uses but
// that gives TR a valid selector.
alignas(16) const u64 setup_gdt[5] = {
    0,
    0,
    0x00cf9b000000ffffull,  // 0x10: 32-bit code
    0x00cf93000000ffffull,  // 0x18: 32-bit data
    0x0000890010000067ull,  // 0x20: TSS at 0x1000, 104 bytes
};

const descriptor_pointer setup_null_idt = {0, 0};
descriptor_pointer setup_gdt_pointer;

void interrupts_off()
{
    asm volatile("cli" ::: "memory");
    port_io_table.outb(0x80, 0x70);  // NMI masked
    port80_delay();
}

// The loader's far routine replaces our own masking; it may change EAX to
// EDX and nothing else.
void call_loader_hook(u32 far_pointer)
{
    asm volatile("lcallw *%0" : : "m"(far_pointer) : "eax", "ebx", "ecx", "edx", "memory", "cc");
}

}  // namespace

void enter_protected_mode()
{
    setup_header& hdr = setup_boot_params.hdr;
    if (hdr.realmode_swtch)
        call_loader_hook(hdr.realmode_swtch);
    else
        interrupts_off();

    if (a20_gate_open() != 0) {
        puts("A20 gate not responding, unable to boot...\n");
        halt_forever();
    }

    port_io_table.outb(0, 0xf0);  // coprocessor busy latch
    port80_delay();
    port_io_table.outb(0, 0xf1);
    port80_delay();

    port_io_table.outb(0xff, 0xa1);  // secondary 8259: all masked
    port80_delay();
    port_io_table.outb(0xfb, 0x21);  // primary: only the cascade
    port80_delay();

    asm volatile("lidtl %0" : : "m"(setup_null_idt));
    setup_gdt_pointer.limit = sizeof setup_gdt - 1;
    setup_gdt_pointer.base = (u32)hw_data_address(setup_gdt);
    asm volatile("lgdtl %0" : : "m"(setup_gdt_pointer));

    switch_to_pm32(hdr.code32_start, (u32)hw_data_address(&setup_boot_params));
}

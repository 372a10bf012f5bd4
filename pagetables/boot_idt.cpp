#include "pagetables/boot_idt.h"

#include "confidential/sev/sev.h"
#include "decompressor/string.h"

gate_struct boot_idt_table[BOOT_IDT_ENTRIES] BOOT_INIT_DATA;
idt_desc_ptr boot_idt_pointer BOOT_INIT_DATA = {BOOT_IDT_ENTRIES * sizeof(gate_struct) - 1, 0};

namespace {

u64 address_of(void (*entry)()) { return (u64)(uintptr_t)entry; }

// The table of the copy that runs now, not of the image the early stage
// ran in.
void load_table()
{
    boot_idt_pointer.address = (u64)(uintptr_t)boot_idt_table;
    hw_lidt(&boot_idt_pointer);
}

}  // namespace

void idt_gate_install(unsigned vector, u64 handler)
{
    gate_struct gate;
    memset(&gate, 0, sizeof gate);
    gate.offset_low = (u16)handler;
    gate.segment = BOOT_CS;
    gate.bits = GATE_TRAP_PRESENT;
    gate.offset_middle = (u16)(handler >> 16);
    gate.offset_high = (u32)(handler >> 32);
    memcpy(&boot_idt_table[vector], &gate, sizeof gate);
}

extern "C" void idt_load_early()
{
    boot_idt_pointer.address = (u64)(uintptr_t)boot_idt_table;
    idt_gate_install(VECTOR_VMM_COMMUNICATION, address_of(vc_entry_early));
    hw_lidt(&boot_idt_pointer);
}

extern "C" void idt_load_main()
{
    boot_idt_pointer.address = (u64)(uintptr_t)boot_idt_table;
    idt_gate_install(VECTOR_PAGE_FAULT, address_of(page_fault_entry));
    // Written either way: the early gate that the copy carried points into
    // the image as it was before the copy.
    idt_gate_install(VECTOR_VMM_COMMUNICATION, (sev_status & SEV_STATUS_SEV_ES) ? address_of(vc_entry_main) : 0);
    load_table();
}

void idt_teardown()
{
    ghcb_teardown();
    boot_idt_pointer.size = 0;
    boot_idt_pointer.address = 0;
    hw_lidt(&boot_idt_pointer);
}

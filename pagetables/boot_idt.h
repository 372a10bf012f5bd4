// The boot IDT of the boot-protocol path: page faults (vector 14) and, in
// SEV-ES guests, #VC (vector 29).  It lives in the image's initialised data
// so that the relocated copy carries what the early stage wrote.
#pragma once

#include "hw/hw.h"
#include "records/types.h"

struct BOOT_PACKED gate_struct {
    u16 offset_low;
    u16 segment;
    u16 bits;  // ist 0-2, zero 3-7, type 8-12, dpl 13-14, p 15
    u16 offset_middle;
    u32 offset_high;
    u32 reserved;
};
static_assert(sizeof(gate_struct) == 16);

constexpr unsigned BOOT_IDT_ENTRIES = 32;
constexpr unsigned VECTOR_PAGE_FAULT = 14;
constexpr unsigned VECTOR_VMM_COMMUNICATION = 29;
// 64-bit code selector of the entry GDT.
constexpr u16 BOOT_CS = 0x10;
// Present, DPL 0, 64-bit trap gate, no IST.
constexpr u16 GATE_TRAP_PRESENT = 0x8f00;

extern gate_struct boot_idt_table[BOOT_IDT_ENTRIES];
extern idt_desc_ptr boot_idt_pointer;

void idt_gate_install(unsigned vector, u64 handler);
// The 64-bit entry and the relocated copy call the first two.
extern "C" void idt_load_early();
extern "C" void idt_load_main();
void idt_teardown();

// Entry stubs (exception_entry.S): gate targets, never called.
#define BOOT_ASM_SYMBOL extern "C" __attribute__((visibility("hidden")))
BOOT_ASM_SYMBOL void page_fault_entry();
BOOT_ASM_SYMBOL void vc_entry_early();
BOOT_ASM_SYMBOL void vc_entry_main();

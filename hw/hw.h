// The one place where privileged instructions live.
//
// Subsystem code calls only these functions.  In the image they are inline
// assembly (hw/x86.h); in host tests they are fakes that a test scripts and
// inspects (hw/fake/).  The same subsystem source compiles into both.
#pragma once

#include "records/types.h"

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

// EFLAGS bits the boot code cares about.
enum : u32 {
    EFLAGS_AC = 1u << 18,
    EFLAGS_ID = 1u << 21,
};

// Operand of LIDT (desc_ptr): the table's limit (size - 1) and linear
// address.  (The UEFI stub has its own desc_ptr for the firmware GDT.)
struct BOOT_PACKED idt_desc_ptr {
    u16 size;
    u64 address;
};
static_assert(sizeof(idt_desc_ptr) == 10);
// LGDT takes an operand of the same shape.
typedef idt_desc_ptr gdt_desc_ptr;

// The general registers that a TDX guest exchanges with the VMM through
// TDCALL's VMCALL leaf, in the order the boot code keeps them.
struct tdx_hypercall_args {
    u64 r8, r9, r10, r11, r12, r13, r14, r15, rdi, rsi, rbx, rdx;
};
static_assert(sizeof(tdx_hypercall_args) == 96);
static_assert(__builtin_offsetof(tdx_hypercall_args, r10) == 0x10);
static_assert(__builtin_offsetof(tdx_hypercall_args, rdx) == 0x58);

// Page sizes of PVALIDATE and RMPADJUST (RCX).
constexpr u64 RMP_PAGE_4K = 0;
constexpr u64 RMP_PAGE_2M = 1;

// PVALIDATE's two results: EAX (0 = done) and the carry flag (set = the
// page's validation state did not change).
struct pvalidate_result {
    u32 eax;
    bool unchanged;
};

#if defined(BOOT_FLAVOUR_HOST)

// Host build: every operation goes to the fake machine in hw/fake/fake_hw.cpp.
void hw_cpuid(u32 leaf, u32 subleaf, cpuid_regs* out);
u64 hw_rdmsr(u32 msr);
void hw_wrmsr(u32 msr, u64 value);
u64 hw_read_cr0();
u64 hw_read_cr2();
u64 hw_read_cr3();
u64 hw_read_cr4();
void hw_write_cr0(u64 value);
void hw_write_cr3(u64 value);
void hw_write_cr4(u64 value);
u8 hw_inb(u16 port);
u16 hw_inw(u16 port);
u32 hw_inl(u16 port);
void hw_outb(u8 value, u16 port);
void hw_outw(u16 value, u16 port);
void hw_outl(u32 value, u16 port);
u32 hw_read_eflags();
void hw_write_eflags(u32 value);
void hw_pause();
// FNINIT, then FNSTSW and FNSTCW into the two words.  Without a working x87
// unit nothing is stored, so callers preset the words.
void hw_fpu_init_probe(u16* status, u16* control);
[[noreturn]] void hw_halt_forever();
void hw_halt();
bool hw_rdrand64(u64* out);
u64 hw_rdtsc();
// Physical memory as the code sees it: identity-mapped in the image, a
// registered window (or identity) in host tests.  Returns null when
// [addr, addr + len) is not backed by memory.
const void* hw_phys_ptr(u64 addr, u64 len);
void hw_lidt(const idt_desc_ptr* idt);
void hw_lgdt(const gdt_desc_ptr* gdt);
void hw_mfence();
void hw_clflush(u64 addr);
// Calls the copy of paging_switch_code at `code` with the new top-level
// table: the processor leaves long mode for a moment and comes back with the
// other paging depth.  The fake toggles CR4.LA57 and loads CR3 instead.
void hw_paging_switch_run(u64 code, u64 top_table);
// The same view for memory the code writes (text memory).
void* hw_phys_ptr_rw(u64 addr, u64 len);
// Real mode: one byte of another segment, read through FS (the setup's
// DS/ES/SS stay on its own segment).  The fake reads physical address
// segment * 16 + offset through its phys windows.
u8 hw_far_read8(u16 segment, u16 offset);
// Dwords of another segment, through FS (the A20 wrap test reads one and
// writes the other side of the 1 MiB wrap).
u32 hw_far_read32(u16 segment, u16 offset);
void hw_far_write32(u16 segment, u16 offset, u32 value);
// The linear address of an object the code can name by pointer: DS * 16 +
// offset in real mode, the pointer itself where memory is flat.  The fake
// answers the physical address of a host pointer that lies in one of its
// phys windows, else the pointer itself.
u64 hw_data_address(const void* p);

// Confidential guests.  VMGEXIT hands control to the hypervisor, which reads
// the request from the GHCB MSR (and the page it names) and answers there.
void hw_vmgexit();
// PVALIDATE of the page of size `page_size` (RMP_PAGE_4K or RMP_PAGE_2M) at
// `vaddr`: validate, or rescind.
pvalidate_result hw_pvalidate(u64 vaddr, u64 page_size, bool validate);
// RMPADJUST of the page of size `page_size` at `vaddr` with the attribute
// word `attrs`; EAX (0 = done, else the reason it was refused).
u32 hw_rmpadjust(u64 vaddr, u64 page_size, u64 attrs);
// XGETBV: the extended control register `index`.
u64 hw_xgetbv(u32 index);
// TDCALL of leaf 0 (TDG.VP.VMCALL) with the VMM allowed to see and change
// RDX, RBX, RSI, RDI and R8-R15: loads them from `in`, enables interrupts
// first when `sti`, stores all twelve into `out` afterwards and leaves no
// VMM value in a scratch register.  Returns RAX, 0 when the TDX module
// took the call.
u64 hw_tdcall_vmcall(const tdx_hypercall_args* in, tdx_hypercall_args* out, bool sti);
// Loads CR3 with `top_table`, reads the word at `word`, and loads the old
// CR3 again, touching no other memory in between.
u64 hw_read_through_tables(u64 top_table, const volatile u64* word);
// The end for a machine whose page tables cannot be trusted: no usable
// stack (the stack pointer goes to 0xfffffffffffff000), then halt for ever.
[[noreturn]] void hw_halt_forever_without_stack();

#else

#include "hw/x86.h"

#endif

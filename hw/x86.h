// Image backend of the hardware layer: the instructions themselves.
// Compiled into the 64-bit freestanding and the 16-bit builds; the 16-bit
// build runs these in real mode with 32-bit operand prefixes, which every
// instruction used here accepts.
#pragma once

#include "records/types.h"

static inline void hw_cpuid(u32 leaf, u32 subleaf, cpuid_regs* out)
{
    // The subleaf goes in ECX for every leaf; leaves that ignore it answer the same.
    asm volatile("cpuid"
                 : "=a"(out->eax), "=b"(out->ebx), "=c"(out->ecx), "=d"(out->edx)
                 : "a"(leaf), "c"(subleaf));
}

static inline u64 hw_rdmsr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    // RDMSR splits the value across EDX:EAX; the high half is shifted back above the low.
    return ((u64)hi << 32) | lo;
}

static inline void hw_wrmsr(u32 msr, u64 value)
{
    // The memory clobber keeps the compiler from moving loads and stores across the write.
    asm volatile("wrmsr" : : "c"(msr), "a"((u32)value), "d"((u32)(value >> 32)) : "memory");
}

#if defined(BOOT_FLAVOUR_IMAGE64)
// Generates hw_read_cr0, 2, 3 and 4 for the 64-bit build; volatile keeps each call a real read
// rather than a cached or merged one.
#define HW_CR_ACCESS(n)                                                         \
    static inline u64 hw_read_cr##n()                                           \
    {                                                                           \
        u64 v;                                                                  \
        asm volatile("mov %%cr" #n ", %0" : "=r"(v));                           \
        return v;                                                               \
    }
HW_CR_ACCESS(0)
HW_CR_ACCESS(2)
HW_CR_ACCESS(3)
HW_CR_ACCESS(4)
#undef HW_CR_ACCESS
static inline void hw_write_cr0(u64 v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
// The memory clobber makes pending stores, such as new table entries, reach memory before CR3
// changes.
static inline void hw_write_cr3(u64 v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
static inline void hw_write_cr4(u64 v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }
#else
// Real mode reaches CR0 through a 32-bit register (the FPU probe needs it).
static inline u64 hw_read_cr0()
{
    // The 16-bit build moves CR0 through a 32-bit register, so the upper half of the result is
    // always zero.
    u32 v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}
// Only the low 32 bits of the value reach CR0 here.
static inline void hw_write_cr0(u64 v) { asm volatile("mov %0, %%cr0" : : "r"((u32)v) : "memory"); }
#endif

static inline u8 hw_inb(u16 port)
{
    u8 v;
    // "Nd" lets a constant port below 256 be an immediate; other ports go through DX.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u16 hw_inw(u16 port)
{
    u16 v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u32 hw_inl(u16 port)
{
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void hw_outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline void hw_outw(u16 v, u16 port) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
static inline void hw_outl(u32 v, u16 port) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }

#if defined(BOOT_FLAVOUR_IMAGE64)
static inline u32 hw_read_eflags()
{
    u64 f;
    // Flags are only readable through the stack; the upper half of RFLAGS is dropped.
    asm volatile("pushfq; popq %0" : "=r"(f));
    return (u32)f;
}
static inline void hw_write_eflags(u32 f)
{
    // The cc clobber is needed because the whole flags register is replaced.
    asm volatile("pushq %0; popfq" : : "r"((u64)f) : "memory", "cc");
}
#else
static inline u32 hw_read_eflags()
{
    u32 f;
    // The 32-bit forms in the 16-bit build keep bits above 15, such as AC and ID, visible.
    asm volatile("pushfl; popl %0" : "=r"(f));
    return f;
}
static inline void hw_write_eflags(u32 f)
{
    asm volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc");
}
#endif

static inline void hw_pause() { asm volatile("pause" ::: "memory"); }

static inline void hw_fpu_init_probe(u16* status, u16* control)
{
    // "+m" instead of "=m" makes the compiler treat the callers' preset words as live inputs, so
    // the presets survive when no x87 unit stores anything.
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status), "+m"(*control));
}
static inline void hw_halt() { asm volatile("hlt" ::: "memory"); }

[[noreturn]] static inline void hw_halt_forever()
{
    // HLT resumes after any interrupt, so it is repeated.
    for (;;)
        hw_halt();
}

#if defined(BOOT_FLAVOUR_IMAGE64)
static inline bool hw_rdrand64(u64* out)
{
    bool ok;
    // The carry flag output is the success bit: clear means no random value was delivered.
    asm volatile("rdrand %0" : "=r"(*out), "=@ccc"(ok));
    return ok;
}

static inline u64 hw_rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return ((u64)hi << 32) | lo;
}

static inline const void* hw_phys_ptr(u64 addr, u64 /*len*/)
{
    // Memory is identity-mapped here, so the length plays no part.
    return (const void*)(uintptr_t)addr;
}

static inline void* hw_phys_ptr_rw(u64 addr, u64 /*len*/)
{
    return (void*)(uintptr_t)addr;
}
#endif

#if defined(BOOT_FLAVOUR_REALMODE)
// The segment load and the read stay in one statement so that nothing can
// come between them.  FS is not kept: every far access loads it afresh.
static inline u8 hw_far_read8(u16 segment, u16 offset)
{
    u8 v;
    // "=q" asks for a register with a byte form, which the byte load needs.
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                 : "=q"(v)
                 : "r"((u32)segment), "r"((u32)offset)
                 : "memory");
    return v;
}

static inline u32 hw_far_read32(u16 segment, u16 offset)
{
    u32 v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0"
                 : "=r"(v)
                 : "r"((u32)segment), "r"((u32)offset)
                 : "memory");
    return v;
}

static inline void hw_far_write32(u16 segment, u16 offset, u32 value)
{
    asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%1)"
                 :
                 : "r"((u32)segment), "r"((u32)offset), "r"(value)
                 : "memory");
}

static inline u64 hw_data_address(const void* p)
{
    u16 ds;
    asm("movw %%ds, %0" : "=rm"(ds));
    // Linear address from DS and the low 16 bits of the pointer: DS 0x1000 and pointer 0x20 give
    // 0x10020.
    return ((u32)ds << 4) + (u16)(uintptr_t)p;
}
#else
static inline u64 hw_data_address(const void* p) { return (uintptr_t)p; }
#endif

#if defined(BOOT_FLAVOUR_IMAGE64)
static inline void hw_lidt(const idt_desc_ptr* idt) { asm volatile("lidt %0" : : "m"(*idt) : "memory"); }
static inline void hw_lgdt(const gdt_desc_ptr* gdt) { asm volatile("lgdt %0" : : "m"(*gdt) : "memory"); }
static inline void hw_mfence() { asm volatile("mfence" ::: "memory"); }
static inline void hw_clflush(u64 addr)
{
    // The "+m" operand on the byte tells the compiler the flushed line is read and written.
    asm volatile("clflush %0" : "+m"(*(volatile u8*)(uintptr_t)addr) : : "memory");
}
static inline void hw_paging_switch_run(u64 code, u64 top_table)
{
    // The copy keeps the callee-saved registers, as a C function would.
    auto* run = (void (*)(u64))(uintptr_t)code;
    // The copy takes the table as its first argument, in RDI under the 64-bit calling convention.
    run(top_table);
}
#endif

#if defined(BOOT_FLAVOUR_IMAGE64)
// VMGEXIT is VMMCALL with a REP prefix: older assemblers know no name for it.
static inline void hw_vmgexit() { asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" ::: "memory"); }

static inline pvalidate_result hw_pvalidate(u64 vaddr, u64 page_size, bool validate)
{
    pvalidate_result r;
    // The carry flag becomes the unchanged result; RDX carries validate as 0 or 1.
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "=a"(r.eax), "=@ccc"(r.unchanged)
                 : "a"(vaddr), "c"(page_size), "d"((u64)validate)
                 : "memory");
    return r;
}

static inline u32 hw_rmpadjust(u64 vaddr, u64 page_size, u64 attrs)
{
    u32 eax;
    // The cc clobber is there because the instruction changes the flags.
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
                 : "=a"(eax)
                 : "a"(vaddr), "c"(page_size), "d"(attrs)
                 : "memory", "cc");
    return eax;
}

static inline u64 hw_xgetbv(u32 index)
{
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return ((u64)hi << 32) | lo;
}

static inline u64 hw_tdcall_vmcall(const tdx_hypercall_args* in, tdx_hypercall_args* out, bool sti)
{
    // RAX first carries the sti flag; the assembly tests it, then sets EAX to 0 for leaf 0, so
    // afterwards RAX holds the module's status.
    u64 rax = sti;
    // The input pointer sits in RDI, so the RDI field is loaded last, after every other field has
    // been read through it.
    const tdx_hypercall_args* src = in;
    // The output pointer sits in RSI and is pushed before RSI takes the VMM's value, then popped
    // into RCX to store the twelve registers; R8 to R11, RDI, RDX and RSI are zeroed afterwards
    // and the callee-saved registers popped.
    tdx_hypercall_args* dst = out;
    // RBX cannot be named as an operand of position-independent code in
    // every compiler, so it is saved by hand with the other registers that
    // the VMM may change; the record pointers live on the stack meanwhile.
    asm volatile("pushq %%rbx\n\t"
                 "pushq %%r12\n\t"
                 "pushq %%r13\n\t"
                 "pushq %%r14\n\t"
                 "pushq %%r15\n\t"
                 "pushq %[out]\n\t"
                 "movq 0x00(%[in]), %%r8\n\t"
                 "movq 0x08(%[in]), %%r9\n\t"
                 "movq 0x10(%[in]), %%r10\n\t"
                 "movq 0x18(%[in]), %%r11\n\t"
                 "movq 0x20(%[in]), %%r12\n\t"
                 "movq 0x28(%[in]), %%r13\n\t"
                 "movq 0x30(%[in]), %%r14\n\t"
                 "movq 0x38(%[in]), %%r15\n\t"
                 "movq 0x48(%[in]), %%rsi\n\t"
                 "movq 0x50(%[in]), %%rbx\n\t"
                 "movq 0x58(%[in]), %%rdx\n\t"
                 "movq 0x40(%[in]), %%rdi\n\t"
                 "movl $0xffcc, %%ecx\n\t"
                 "testq %%rax, %%rax\n\t"
                 "movl $0, %%eax\n\t"
                 "jz 1f\n\t"
                 "sti\n"
                 "1:\n\t"
                 ".byte 0x66, 0x0f, 0x01, 0xcc\n\t"
                 "popq %%rcx\n\t"
                 "movq %%r8, 0x00(%%rcx)\n\t"
                 "movq %%r9, 0x08(%%rcx)\n\t"
                 "movq %%r10, 0x10(%%rcx)\n\t"
                 "movq %%r11, 0x18(%%rcx)\n\t"
                 "movq %%r12, 0x20(%%rcx)\n\t"
                 "movq %%r13, 0x28(%%rcx)\n\t"
                 "movq %%r14, 0x30(%%rcx)\n\t"
                 "movq %%r15, 0x38(%%rcx)\n\t"
                 "movq %%rdi, 0x40(%%rcx)\n\t"
                 "movq %%rsi, 0x48(%%rcx)\n\t"
                 "movq %%rbx, 0x50(%%rcx)\n\t"
                 "movq %%rdx, 0x58(%%rcx)\n\t"
                 "xorl %%r8d, %%r8d\n\t"
                 "xorl %%r9d, %%r9d\n\t"
                 "xorl %%r10d, %%r10d\n\t"
                 "xorl %%r11d, %%r11d\n\t"
                 "xorl %%edi, %%edi\n\t"
                 "xorl %%edx, %%edx\n\t"
                 "xorl %%esi, %%esi\n\t"
                 "popq %%r15\n\t"
                 "popq %%r14\n\t"
                 "popq %%r13\n\t"
                 "popq %%r12\n\t"
                 "popq %%rbx"
                 : "+a"(rax), [in] "+D"(src), [out] "+S"(dst)
                 :
                 : "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
    // After TDCALL RAX holds the module's status, 0 when it took the call.
    return rax;
}

static inline u64 hw_read_through_tables(u64 top_table, const volatile u64* word)
{
    u64 old, value;
    // The early-clobber outputs keep the old CR3 and the read value from sharing registers with
    // the inputs, which are still needed after those outputs are written.
    asm volatile("movq %%cr3, %[old]\n\t"
                 "movq %[top], %%cr3\n\t"
                 "movq (%[word]), %[value]\n\t"
                 "movq %[old], %%cr3"
                 : [old] "=&r"(old), [value] "=&r"(value)
                 : [top] "r"(top_table), [word] "r"(word)
                 : "memory");
    return value;
}

[[noreturn]] static inline void hw_halt_forever_without_stack()
{
    asm volatile("movq $0xfffffffffffff000, %%rsp\n"
                 "1:\thlt\n\t"
                 "jmp 1b" ::: "memory");
    // Tells the compiler control never leaves the halt loop in the assembly.
    __builtin_unreachable();
}
#endif

/*
 * The test loader's last steps: into the image's 64-bit entry on a fresh
 * minimal identity map, or back out of long mode into its 32-bit entry.
 */
    .text
    .code64

/* Into 32-bit protected mode through the 32-bit code segment, then paging
 * off, which leaves long mode.  The code runs on below 4 GiB. */
.macro LEAVE_LONG_MODE
    leaq 1f(%rip), %rax
    pushq $0x18
    pushq %rax
    lretq
    .code32
1:  movl %cr0, %eax
    andl $0x7fffffff, %eax
    movl %eax, %cr0
.endm

/* void loader_enter64(u64 entry, u64 boot_params, u64 cr3) */
    .globl loader_enter64
loader_enter64:
    cli
    movq %rdx, %cr3
    xorl %ebp, %ebp
    jmp *%rdi

/* void loader_enter64_5level(u64 entry, u64 boot_params, u64 cr3): the same
 * with 5-level paging in force.  The depth only changes with paging off, so
 * it leaves long mode through the 32-bit code segment for a moment; cr3 and
 * this code lie below 4 GiB and the stack keeps the two arguments. */
    .globl loader_enter64_5level
loader_enter64_5level:
    cli
    pushq %rdi
    pushq %rsi
    movl %edx, %ebx
    LEAVE_LONG_MODE
    movl %ebx, %cr3
    movl %cr4, %eax
    orl $0x1000, %eax
    movl %eax, %cr4
    movl %cr0, %eax
    orl $0x80000000, %eax
    movl %eax, %cr0
    ljmp $0x08, $2f
    .code64
2:  popq %rsi
    popq %rdi
    xorl %ebp, %ebp
    jmp *%rdi

/* void loader_enter32(u32 entry, u32 boot_params): leaves long mode through
 * a 32-bit code segment, turns paging, long mode and PAE off and jumps with
 * ESI = boot_params, flat segments, paging off. */
    .globl loader_enter32
loader_enter32:
    cli
    movl %edi, %ebx
    LEAVE_LONG_MODE
    movl $0xc0000080, %ecx
    rdmsr
    andl $~0x100, %eax
    wrmsr
    movl %cr4, %eax
    andl $~0x20, %eax
    movl %eax, %cr4
    xorl %eax, %eax
    movl %eax, %cr3
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    jmp *%ebx

    .section .note.GNU-stack, "", @progbits

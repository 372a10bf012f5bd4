/* paging_switch_code: switches between 4-level and 5-level paging.
 *
 * The depth can only change while paging is off, and in 64-bit mode that
 * means leaving long mode for a moment; so this block never runs where it
 * is linked.  paging_mode_configure copies it below 1 MiB, adds the copy's
 * address to the far jump's target (the u32 at the block offset that
 * paging_switch_jump_offset names), and calls the copy with the new
 * top-level table's address (below 4 GiB) in rdi.  The copy returns in
 * 64-bit mode with the other depth in force and the callee-saved registers
 * kept.
 *
 * Layout: the 64-bit part, the 64-bit landing, the 32-bit part ending in
 * the far jump whose 32-bit target operand lies at block offset 0x60, the
 * u16 0x60 at offset 0x66, zeros up to 0xa0.  The 32-bit part touches no
 * stack: in compatibility mode the stack segment may be a null selector. */

#define SWITCH_CODE_SIZE 0xa0
#define JUMP_TARGET_OFFSET 0x60
#define CODE32_SELECTOR 0x08
#define CODE64_SELECTOR 0x10
#define EFER_MSR 0xc0000080
#define EFER_LME_BIT 8
#define CR0_PG_BIT 31
#define CR4_LA57_BIT 12

    .section .rodata.paging_switch_code, "a"
    .globl paging_switch_code
    .hidden paging_switch_code
    .type paging_switch_code, @object
    .p2align 4
paging_switch_code:
    .code64
    pushq %r15
    pushq %r14
    pushq %r13
    pushq %r12
    pushq %rbp
    pushq %rbx
    /* The 32-bit part sees only the low half of rsp; keep the high half in
     * the low half of rbx. */
    movq %rsp, %rbx
    shrq $32, %rbx
    /* Far return into compatibility mode, at the 32-bit part of this copy. */
    leaq code32(%rip), %rax
    pushq $CODE32_SELECTOR
    pushq %rax
    lretq

landing:
    /* Back in 64-bit mode with the new depth. */
    shlq $32, %rbx
    movl %esp, %esp
    orq %rbx, %rsp
    popq %rbx
    popq %rbp
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    retq

    .code32
code32:
    /* Paging off: long mode is left, the depth may change. */
    movl %cr0, %eax
    movl %eax, %esi
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0

    movl %edi, %cr3

    movl $EFER_MSR, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    jc 1f
    wrmsr
1:
    movl %cr4, %eax
    btcl $CR4_LA57_BIT, %eax
    movl %eax, %cr4

    /* Paging back on (CR0 as it was): long mode is active again. */
    movl %esi, %cr0

    /* Pad so that the far jump's target operand lands at 0x60. */
    .org JUMP_TARGET_OFFSET - 1, 0x90
    ljmpl $CODE64_SELECTOR, $(landing - paging_switch_code)

    .org 0x66
    .globl paging_switch_jump_offset
    .hidden paging_switch_jump_offset
paging_switch_jump_offset:
    .word JUMP_TARGET_OFFSET
    .org SWITCH_CODE_SIZE, 0
    .size paging_switch_code, SWITCH_CODE_SIZE

    .section .note.GNU-stack, "", @progbits

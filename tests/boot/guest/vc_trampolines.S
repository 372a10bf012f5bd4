/*
 * The machine-level pieces of the #VC oracle runner.
 *
 * native_run executes one instruction on the processor with a chosen
 * register set; traced_call runs a #VC handler under single-stepping, so
 * that every GHCB MSR access and VMGEXIT it makes stops in the debug trap
 * before it executes and the in-guest hypervisor model performs it (QEMU has
 * no GHCB MSR and raises #UD for VMGEXIT).  The trap stubs reuse the boot
 * IDT's own entry body, which builds a pt_regs frame.
 */
#include "pagetables/exception_entry.h"

/* Offsets in vc_native_state: ax, bx, cx, dx, si, di, flags. */
#define ST_AX 0
#define ST_BX 8
#define ST_CX 16
#define ST_DX 24
#define ST_SI 32
#define ST_DI 40
#define ST_FLAGS 48
#define FLAGS_TF 0x100

    .text

/* void native_run(vc_native_state* state, const void* code)
 * Loads the six registers and RFLAGS from *state, calls `code` (the
 * instruction followed by a return), stores them back as the processor
 * left them; the caller's RFLAGS (direction flag clear) come back after. */
    .globl native_run
    .type native_run, @function
native_run:
    pushfq
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    movq %rdi, %r12
    movq %rsi, %r13
    pushq ST_FLAGS(%r12)
    popfq
    movq ST_AX(%r12), %rax
    movq ST_BX(%r12), %rbx
    movq ST_CX(%r12), %rcx
    movq ST_DX(%r12), %rdx
    movq ST_SI(%r12), %rsi
    movq ST_DI(%r12), %rdi
    call *%r13
    pushfq
    popq ST_FLAGS(%r12)
    movq %rax, ST_AX(%r12)
    movq %rbx, ST_BX(%r12)
    movq %rcx, ST_CX(%r12)
    movq %rdx, ST_DX(%r12)
    movq %rsi, ST_SI(%r12)
    movq %rdi, ST_DI(%r12)
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    popfq
    ret
    .size native_run, . - native_run

/* int traced_call(void (*handler)(pt_regs*, u64), pt_regs* regs, u64 exit_code)
 * 0 when the handler returned; 1 when the hypervisor model ended it (a
 * termination request: the handler would halt for ever). */
    .globl traced_call
    .type traced_call, @function
traced_call:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    movq %rsp, traced_call_stack(%rip)
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    pushfq
    orq $FLAGS_TF, (%rsp)
    popfq
    call *%rax
    pushfq
    andq $~FLAGS_TF, (%rsp)
    popfq
    xorl %eax, %eax
    jmp 2f
    .globl traced_call_abandon
traced_call_abandon:
    movq traced_call_stack(%rip), %rsp
    movl $1, %eax
2:  addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size traced_call, . - traced_call

/* Trap stubs: vectors without an error code push a zero in its place. */
    .globl debug_trap_entry
debug_trap_entry:
    pushq $0
    jmp debug_trap_body
EXCEPTION_ENTRY debug_trap_body, guest_debug_trap

    .globl invalid_opcode_entry
invalid_opcode_entry:
    pushq $0
    jmp invalid_opcode_body
EXCEPTION_ENTRY invalid_opcode_body, guest_invalid_opcode
EXCEPTION_ENTRY general_protection_entry, guest_general_protection
EXCEPTION_ENTRY page_fault_report_entry, guest_page_fault

    .bss
    .align 8
traced_call_stack: .quad 0

    .section .note.GNU-stack, "", @progbits

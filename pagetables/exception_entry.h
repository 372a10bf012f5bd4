/* The body of every boot exception entry stub, as an assembler macro, so
 * that the image's stubs and the host tests' stub are the same code.
 *
 * On entry the processor has pushed ss, sp, flags, cs, ip and the error
 * code on the interrupted stack.  The stub pushes the fifteen general
 * registers below them, which makes the pt_regs frame, calls
 * handler(frame, error code), and returns to the interrupted code with
 * whatever the handler left in the frame. */
#pragma once

#define PT_REGS_ORIG_AX 0x78

.macro EXCEPTION_ENTRY name, handler
    .globl \name
    .hidden \name
    .type \name, @function
    .p2align 4
\name:
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %rax
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15

    movq %rsp, %rdi
    movq PT_REGS_ORIG_AX(%rsp), %rsi
    /* The processor aligns the stack to 16 bytes before its six words;
     * with our fifteen the frame sits 8 bytes off that boundary, and a
     * call from there would break the alignment the ABI promises the
     * handler.  Align explicitly (rbx survives the call), and clear the
     * direction flag the interrupted code may have set. */
    movq %rsp, %rbx
    andq $-16, %rsp
    cld
    call \handler
    movq %rbx, %rsp

    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rax
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp /* the error code */
    iretq
    .size \name, . - \name
.endm

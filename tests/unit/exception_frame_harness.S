/* Enters an exception entry stub on the host as the processor would: a
 * hand-built exception frame (ss, rsp, rflags, cs, rip, error code) on the
 * current stack, every general register loaded from a pt_regs record, and
 * a jump to the stub.  The stub's IRETQ comes back, in ring 3, to the
 * resume point below, which stores every general register into a second
 * record.
 *
 * void run_exception_stub(void (*stub)(), u64 error_code,
 *                         const pt_regs* in, pt_regs* out, u64 misalign);
 *
 * `misalign` (0 or 8) moves the frame off the 16-byte alignment that the
 * processor would give it.  The direction flag is set on the way in; the
 * flags in the frame have it clear.
 *
 * void run_exception_stub_at(void (*stub)(), u64 error_code,
 *                            const pt_regs* in, pt_regs* out, const void* ip);
 *
 * The same as an exception raised by the instruction at `ip`, one of the
 * vc_insn_* instructions below: the frame's ip names it, and the stub
 * returns to wherever the handler left ip.  A handler that stepped past the
 * instruction lands on its jump to the resume point; one that did not runs
 * the instruction natively (a port instruction then faults in ring 3). */

#define R15 0x00
#define R14 0x08
#define R13 0x10
#define R12 0x18
#define RBP 0x20
#define RBX 0x28
#define R11 0x30
#define R10 0x38
#define R9  0x40
#define R8  0x48
#define RAX 0x50
#define RCX 0x58
#define RDX 0x60
#define RSI 0x68
#define RDI 0x70

    .text
    .globl run_exception_stub
    .type run_exception_stub, @function
run_exception_stub:
    leaq resume(%rip), %r10
    jmp enter_stub
    .size run_exception_stub, . - run_exception_stub

    .globl run_exception_stub_at
    .type run_exception_stub_at, @function
run_exception_stub_at:
    movq %r8, %r10
    xorl %r8d, %r8d
    jmp enter_stub
    .size run_exception_stub_at, . - run_exception_stub_at

/* r10 = the interrupted ip, r8 = misalignment. */
enter_stub:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %rcx              /* `out`, found again at the resume point */
    movq %rsp, %rax         /* the stack the exception returns to */

    andq $-16, %rsp
    subq %r8, %rsp
    xorl %r9d, %r9d
    movw %ss, %r9w
    pushq %r9
    pushq %rax
    pushfq
    movw %cs, %r9w
    pushq %r9
    pushq %r10
    pushq %rsi              /* error code */
    pushq %rdi              /* the stub, entered by the ret below */

    movq R15(%rdx), %r15
    movq R14(%rdx), %r14
    movq R13(%rdx), %r13
    movq R12(%rdx), %r12
    movq RBP(%rdx), %rbp
    movq RBX(%rdx), %rbx
    movq R11(%rdx), %r11
    movq R10(%rdx), %r10
    movq R9(%rdx), %r9
    movq R8(%rdx), %r8
    movq RAX(%rdx), %rax
    movq RCX(%rdx), %rcx
    movq RSI(%rdx), %rsi
    movq RDI(%rdx), %rdi
    movq RDX(%rdx), %rdx
    std
    ret

resume:
    pushq %rax
    movq 8(%rsp), %rax      /* out */
    movq %r15, R15(%rax)
    movq %r14, R14(%rax)
    movq %r13, R13(%rax)
    movq %r12, R12(%rax)
    movq %rbp, RBP(%rax)
    movq %rbx, RBX(%rax)
    movq %r11, R11(%rax)
    movq %r10, R10(%rax)
    movq %r9, R9(%rax)
    movq %r8, R8(%rax)
    movq %rcx, RCX(%rax)
    movq %rdx, RDX(%rax)
    movq %rsi, RSI(%rax)
    movq %rdi, RDI(%rax)
    popq %rcx
    movq %rcx, RAX(%rax)
    popq %rcx               /* `out` */
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret

/* The intercepted instructions, encoded as the image's hardware layer has
 * the assembler encode them (the port in DX, the value in AL, AX or EAX). */
.macro INTERCEPTED name, insn:vararg
    .globl \name
    .type \name, @function
\name:
    \insn
    jmp resume
    .size \name, . - \name
.endm
INTERCEPTED vc_insn_cpuid, cpuid
INTERCEPTED vc_insn_inb, inb %dx, %al
INTERCEPTED vc_insn_inw, inw %dx, %ax
INTERCEPTED vc_insn_inl, inl %dx, %eax
INTERCEPTED vc_insn_outb, outb %al, %dx
INTERCEPTED vc_insn_outw, outw %ax, %dx
INTERCEPTED vc_insn_outl, outl %eax, %dx

    .section .note.GNU-stack, "", @progbits

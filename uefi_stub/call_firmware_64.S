/*
 * u64 call_firmware_64(u64 function, u64 a1, ..., u64 a6)
 *
 * Our convention: function in RDI, arguments in RSI, RDX, RCX, R8, R9 and
 * the first stack word.  The firmware's (UEFI x64): arguments in RCX, RDX,
 * R8, R9, then stack words after 32 bytes of shadow space that the callee
 * owns, with the stack 16-byte aligned at the call.  Registers our callers
 * expect kept (RBX, RBP, R12-R15) are kept by the firmware too.
 */
    .text
    .globl call_firmware_64
    .type call_firmware_64, @function
call_firmware_64:
    pushq %rbp
    movq %rsp, %rbp
    andq $-16, %rsp             /* whatever the caller's alignment */
    subq $48, %rsp              /* shadow space + arguments 5 and 6; keeps the alignment */
    movq %r9, 32(%rsp)          /* argument 5 */
    movq 16(%rbp), %rax         /* argument 6: the caller's first stack word */
    movq %rax, 40(%rsp)
    movq %r8, %r9               /* argument 4 */
    movq %rcx, %r8              /* argument 3 */
    movq %rsi, %rcx             /* argument 1; argument 2 stays in RDX */
    callq *%rdi
    leave
    ret
    .size call_firmware_64, . - call_firmware_64

    .section .note.GNU-stack, "", @progbits

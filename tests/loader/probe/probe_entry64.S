/* 64-bit entry of the probe image: a stack of its own, then C++. */
    .section .text.probe64, "ax"
    .code64
    .globl probe_entry64
probe_entry64:
    cli
    cld
    leaq probe64_stack_top(%rip), %rsp
    movq %rsi, %rdi
    leaq probe_entry32(%rip), %rsi   /* run-time address of offset 0 */
    call probe64_main
1:  hlt
    jmp 1b

    .section .bss.probe64, "aw", @nobits
    .align 16
    .skip 8192
probe64_stack_top:

    .section .note.GNU-stack, "", @progbits

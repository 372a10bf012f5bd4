/*
 * First code of the 16-bit program: entered in 16-bit protected mode with
 * CS based at 0x10000, leaves protected mode and runs guest16_main() in
 * real mode with CS = DS = ES = SS = 0x1000, as the real-mode setup runs.
 */
#define SEGMENT 0x1000

    .section .text.entry16, "ax"
    .code16
    .globl entry16
entry16:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    movl %cr0, %eax
    andl $~1, %eax
    movl %eax, %cr0
    ljmp $SEGMENT, $real_mode
real_mode:
    movw $SEGMENT, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    xorw %ax, %ax
    movw %ax, %fs
    movw %ax, %gs
    movl $0xfff0, %esp
    lidt real_mode_idt

    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb

    calll guest16_main
1:  hlt
    jmp 1b

    .section .rodata
real_mode_idt:
    .word 0x3ff
    .long 0

    .section .note.GNU-stack, "", @progbits

/*
 * The last steps of the real-mode setup: protected mode, flat segments, and
 * the jump to the 32-bit entry.  Interrupts are off, and the GDT and the
 * empty IDT are loaded already.
 */
#define CODE_SELECTOR 0x10
#define DATA_SELECTOR 0x18
#define TSS_SELECTOR 0x20

    .code16
    .text

/* switch_to_pm32(entry: EAX, boot_params linear address: EDX) */
    .globl switch_to_pm32
switch_to_pm32:
    movl %edx, %esi

    /* The far jump below needs a linear address: add the segment base to
     * the offset the linker put there, then jump past the patched bytes
     * so that no stale copy of them runs. */
    xorl %ebx, %ebx
    movw %cs, %bx
    shll $4, %ebx
    addl %ebx, pm32_tail_target
    jmp 1f
1:
    movw $DATA_SELECTOR, %cx
    movw $TSS_SELECTOR, %di

    movl %cr0, %edx
    orb $1, %dl                     /* PE */
    movl %edx, %cr0

    .byte 0x66, 0xea                /* ljmpl $CODE_SELECTOR, $pm32_tail */
pm32_tail_target:
    .long pm32_tail
    .word CODE_SELECTOR

    .code32
/* EAX = entry, ECX = data selector, EBX = segment base, DI = TSS selector,
 * ESI = boot_params. */
    .globl pm32_tail
pm32_tail:
    movw %cx, %ds
    movw %cx, %es
    movw %cx, %fs
    movw %cx, %gs
    movw %cx, %ss
    addl %ebx, %esp                 /* the real-mode stack, now linear */

    ltr %di

    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    lldt %cx

    jmpl *%eax

    .section .note.GNU-stack, "", @progbits

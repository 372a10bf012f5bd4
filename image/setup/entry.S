/*
 * The first code of the real-mode setup, and the setup header around it.
 *
 * A loader jumps to offset 0x200 of the setup segment with a CS of its own
 * choosing (seg:0x200 or seg+0x20:0), DS = the setup segment and a stack of
 * its own.  Until CS is normalised below, only relative jumps and
 * DS-relative data are used.
 */
#include "release_text.h"

#define LOADFLAGS 0x211
#define HEAP_END_PTR 0x224
#define LOADFLAG_CAN_USE_HEAP 0x80
#define STACK_SIZE 0x400
#define SETUP_SIGNATURE 0x5a5aaa55

    .code16

    /* The header itself is written by the image build tool; only the jump
     * and the position of the release text are the setup's own. */
    .section .header, "a"
    .globl setup_image_header
setup_image_header:
    .skip 0x200 - 0x1f1
    .byte 0xeb, 0x66                /* jump: to setup_entry at 0x268 */
    .skip 0x20e - 0x202
    .word release_text - 0x200      /* kernel_version */
    .skip 0x268 - 0x210

    .section .text.entry, "ax"
    .globl setup_entry
setup_entry:
    movw %ds, %ax
    movw %ax, %es
    cld

    /* Stack top: the loader's own stack when it runs in our segment;
     * otherwise 1 KiB above the heap end (or above setup_end for a loader
     * without heap support).  Anything that wraps or aligns to 0 takes
     * the top of the segment. */
    movw %ss, %dx
    cmpw %ax, %dx
    movw %sp, %dx
    je 2f
    movw $setup_end, %dx
    testb $LOADFLAG_CAN_USE_HEAP, LOADFLAGS
    jz 1f
    movw HEAP_END_PTR, %dx
1:  addw $STACK_SIZE, %dx
    jnc 2f
    xorw %dx, %dx
2:  andw $~3, %dx
    jnz 3f
    movw $0xfffc, %dx
3:  movw %ax, %ss               /* no interrupt between these two */
    movzwl %dx, %esp
    sti

    /* From here on CS is the setup segment. */
    pushw %ds
    pushw $4f
    lretw
4:
    cmpl $SETUP_SIGNATURE, setup_signature
    jne no_signature

    movw $__bss_start, %di
    movw $setup_end + 3, %cx
    subw %di, %cx
    shrw $2, %cx
    xorl %eax, %eax
    rep stosl

    calll setup_main
    jmp halt_forever

    /* Part of the setup is missing: the BIOS teletype is all there is. */
no_signature:
    movw $no_signature_message, %si
5:  lodsb
    testb %al, %al
    jz halt_forever
    movb $0x0e, %ah
    movw $0x0007, %bx
    movw $1, %cx
    int $0x10
    jmp 5b

    .globl halt_forever
halt_forever:
    hlt
    jmp halt_forever

    /* Beside the code: a setup loaded short may lack the read-only data. */
no_signature_message:
    .asciz "\007No setup signature found...\n"

    .section .rodata.entry, "a"
release_text:
    .asciz RELEASE_TEXT

    /* Placed last of the initialised data by the linker script: a setup
     * loaded without its last sectors lacks it. */
    .section .signature, "a"
    .globl setup_signature
setup_signature:
    .long SETUP_SIGNATURE

    .section .note.GNU-stack, "", @progbits

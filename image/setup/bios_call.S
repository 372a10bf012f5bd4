/*
 * bios_int_call and the setup's copy routines.  The C++ side passes its
 * first three arguments in EAX, EDX and ECX and calls with 32-bit near
 * calls; pointers are offsets in the setup segment.
 */
    .code16
    .text

/* bios_int_call(number: AL, in: DX, out: CX or 0) */
    .globl bios_int_call
bios_int_call:
    /* The INT instruction below takes its number from its own operand
     * byte: patch it when it differs, then jump so that the processor
     * does not run a stale prefetched copy. */
    cmpb %al, int_number
    je 1f
    movb %al, int_number
    jmp 1f
1:
    pushfl
    pushw %fs
    pushw %gs
    pushal

    subw $44, %sp
    movw %dx, %si
    movw %sp, %di
    movw $11, %cx
    rep movsl

    popal
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popfl

    .byte 0xcd                      /* int $n */
int_number:
    .byte 0

    pushfl
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushal

    cld
    movzwl %sp, %esp
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es

    /* The output pointer is the caller's ECX, saved by the first PUSHAD
     * just above the record. */
    movw 44 + 24(%esp), %di
    andw %di, %di
    jz 2f
    movw %sp, %si
    movw $11, %cx
    rep movsl
2:
    addw $44, %sp
    popal
    popw %gs
    popw %fs
    popfl
    retl

/* memcpy(dest: AX, src: DX, length: CX), DS:src to ES:dest */
    .globl memcpy
memcpy:
    pushw %si
    pushw %di
    movw %ax, %di
    movw %dx, %si
    pushw %cx
    shrw $2, %cx
    rep movsl
    popw %cx
    andw $3, %cx
    rep movsb
    popw %di
    popw %si
    retl

/* The same with the source in FS. */
    .globl memcpy_fs_src
memcpy_fs_src:
    pushw %ds
    pushw %fs
    popw %ds
    calll memcpy
    popw %ds
    retl

/* The same with the destination in FS. */
    .globl memcpy_fs_dst
memcpy_fs_dst:
    pushw %es
    pushw %fs
    popw %es
    calll memcpy
    popw %es
    retl

    .section .note.GNU-stack, "", @progbits

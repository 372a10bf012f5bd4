/*
 * A loader of our own for the real-mode setup: it reaches the cases QEMU's
 * -kernel loader never produces.  QEMU's multiboot loader starts it with the
 * image as module 0; it places the setup at 0x10000 and the protected-mode
 * part at 0x100000, writes the header fields the build asks for, drops to
 * real mode (the BIOS is still there) and jumps to the setup as
 * CS = 0x1020, IP = 0, with DS = 0x1000.
 *
 * Build options (all optional):
 *   STACK_SEGMENT  SS on entry (default the setup segment, SP 0xfff0)
 *   STACK_POINTER  SP on entry (default 0xfff0)
 *   HEAP           set LOADFLAG_CAN_USE_HEAP with heap_end_ptr HEAP_END
 *                  (default 0xde00)
 *   CMDLINE_AT     where the command line goes: 0 = none; OLD_SETUP,
 *                  OLD_9000 = the old protocol (cl_offset below or above
 *                  setup_move_size); any other value = cmd_line_ptr
 *   CMDLINE_TEXT   the command line
 *   HOOK           set realmode_swtch to a routine that reports on COM1
 *                  whether A20 is on and the stack pointer it was called
 *                  with, then turns interrupts off
 *   A20_OFF        switch A20 off (port 0x92) just before the jump
 */
#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x00010003
#define SETUP_SEGMENT 0x1000
#define SETUP_BASE (SETUP_SEGMENT * 16)
#define PM_BASE 0x100000
#define LOW_BASE 0x7000        /* the real-mode tail runs here */
#define LOW_SEGMENT (LOW_BASE / 16)
#define OLD_SETUP 1
#define OLD_9000 2
#define OLD_SETUP_OFFSET 0x7000
#define OLD_9000_OFFSET 0x9800

#ifndef STACK_SEGMENT
#define STACK_SEGMENT SETUP_SEGMENT
#endif
#ifndef CMDLINE_TEXT
#define CMDLINE_TEXT "earlyprintk=serial"
#endif
#ifndef CMDLINE_AT
#define CMDLINE_AT 0x20000
#endif
#ifndef STACK_POINTER
#define STACK_POINTER 0xfff0
#endif
#ifndef HEAP_END
#define HEAP_END 0xde00
#endif

    .section .multiboot, "a"
    .align 4
mb_header:
    .long MB_MAGIC
    .long MB_FLAGS
    .long -(MB_MAGIC + MB_FLAGS)
    .long mb_header
    .long __load_start
    .long __load_end
    .long __bss_end
    .long start32

    .text
    .code32
    .globl start32
start32:
    cli
    cld
    movl $0x6ff0, %esp
    movl 24(%ebx), %eax             /* mods_addr */
    movl 0(%eax), %esi              /* module start */
    movl 4(%eax), %ebp              /* module end */

    /* the setup: (setup_sects + 1) sectors */
    movzbl 0x1f1(%esi), %ecx
    incl %ecx
    shll $9, %ecx
    movl $SETUP_BASE, %edi
    rep movsb
    /* the protected-mode part: the rest of the file */
    movl %ebp, %ecx
    subl %esi, %ecx
    movl $PM_BASE, %edi
    rep movsb

    /* the loader's fields */
    movb $0xff, SETUP_BASE + 0x210  /* type_of_loader */
#ifdef HEAP
    orb $0x80, SETUP_BASE + 0x211
    movw $HEAP_END, SETUP_BASE + 0x224
#else
    andb $~0x80, SETUP_BASE + 0x211
#endif

    movl $cmdline_text, %esi
    movl $(cmdline_end - cmdline_text), %ecx
#if CMDLINE_AT == OLD_SETUP || CMDLINE_AT == OLD_9000
    movl $0, SETUP_BASE + 0x228
    movw $0xa33f, SETUP_BASE + 0x20
#if CMDLINE_AT == OLD_SETUP
    movw $OLD_SETUP_OFFSET, SETUP_BASE + 0x22
    movl $(SETUP_BASE + OLD_SETUP_OFFSET), %edi
#else
    movw $OLD_9000_OFFSET, SETUP_BASE + 0x22
    movl $(0x90000 + OLD_9000_OFFSET), %edi
#endif
    rep movsb
#elif CMDLINE_AT == 0
    movl $0, SETUP_BASE + 0x228
#else
    movl $CMDLINE_AT, SETUP_BASE + 0x228
    movl $CMDLINE_AT, %edi
    rep movsb
#endif

#ifdef HOOK
    movw $(hook - low_start), SETUP_BASE + 0x208
    movw $LOW_SEGMENT, SETUP_BASE + 0x20a
#endif

    movl $low_start, %esi
    movl $LOW_BASE, %edi
    movl $(low_end - low_start), %ecx
    rep movsb
    lgdt gdt_desc
    ljmp $0x08, $0

    .section .rodata
cmdline_text:
    .asciz CMDLINE_TEXT
cmdline_end:

    .align 8
gdt:
    .quad 0
    .quad 0x00009a007000ffff        /* 16-bit code at LOW_BASE */
    .quad 0x000092007000ffff        /* 16-bit data at LOW_BASE */
gdt_end:
gdt_desc:
    .word gdt_end - gdt - 1
    .long gdt

/* Copied to LOW_BASE; runs first in 16-bit protected mode, then in real
 * mode with CS = LOW_SEGMENT.  Offsets are from low_start. */
    .align 16
    .code16
low_start:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl %cr0, %eax
    andl $~1, %eax
    movl %eax, %cr0
    ljmp $LOW_SEGMENT, $(1f - low_start)
1:
    xorw %ax, %ax
    movw %ax, %ds
    lidt %cs:(real_idt - low_start)
    movw $STACK_SEGMENT, %ax
    movw %ax, %ss
    movl $STACK_POINTER, %esp
    movw $SETUP_SEGMENT, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs

#ifdef A20_OFF
    inb $0x92, %al
    andb $~0x03, %al
    outb %al, $0x92
#endif
    sti
    ljmp $(SETUP_SEGMENT + 0x20), $0

#ifdef HOOK
/* realmode_swtch: may change EAX to EDX only.  Reports whether A20 is on
 * (a write at 0:0x200 shows at 0xffff:0x210 when it is off) and SP. */
hook:
    movw %sp, %cx
    pushw %ds
    pushw %es
    pushw %si
    pushw %cx
    xorw %ax, %ax
    movw %ax, %ds
    movw $0xffff, %ax
    movw %ax, %es
    movl 0x200, %ebx
    movl %ebx, %ecx
    notl %ecx
    movl %ecx, 0x200
    movl %es:0x210, %edx
    movl %ebx, 0x200
    movw $(hook_on - low_start), %si
    cmpl %ecx, %edx
    jne 2f
    movw $(hook_off - low_start), %si
2:  call hook_puts
    popw %cx
    movw $4, %bx
3:  rolw $4, %cx
    movb %cl, %al
    andb $0x0f, %al
    addb $'0', %al
    cmpb $'9', %al
    jbe 4f
    addb $('a' - '0' - 10), %al
4:  movw $0x3f8, %dx
    outb %al, %dx
    decw %bx
    jnz 3b
    movw $(hook_end - low_start), %si
    call hook_puts
    cli
    popw %si
    popw %es
    popw %ds
    lretw

hook_puts:
    movb %cs:(%si), %al
    testb %al, %al
    jz 5f
    movw $0x3f8, %dx
    outb %al, %dx
    incw %si
    jmp hook_puts
5:  ret

hook_on:
    .asciz "realmode_swtch=called a20=on sp=0x"
hook_off:
    .asciz "realmode_swtch=called a20=off sp=0x"
hook_end:
    .asciz "\r\n"
#endif

real_idt:
    .word 0x3ff
    .long 0
low_end:

    .section .note.GNU-stack, "", @progbits

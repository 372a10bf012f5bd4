/*
 * Entry of the in-guest test runner.  QEMU's -kernel loads it as a
 * multiboot image; the header's address fields let it load a flat binary
 * (QEMU's multiboot loader only takes 32-bit ELF files otherwise).  The
 * loader enters in 32-bit protected mode; this builds a 4 GiB identity map
 * with 2 MiB pages, enters long mode and calls guest_main().
 */
#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x00010003 /* page-aligned modules, memory info, address fields */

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
    .long guest_start32

    .section .text.entry, "ax"
    .code32
    .globl guest_start32
guest_start32:
    cli
    cld
    movl $guest_stack_top, %esp
    movl %eax, multiboot_magic
    movl %ebx, multiboot_info

    /* Without long mode there is no 64-bit program to run: hand over to
     * guest_no_long_mode (CPUID leaf 0x80000001, EDX bit 29). */
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb guest_no_long_mode
    movl $0x80000001, %eax
    cpuid
    btl $29, %edx
    jnc guest_no_long_mode

    /* PML4[0] -> PDPT; PDPT[0..3] -> four page directories of 2 MiB pages. */
    movl $guest_pml4, %edi
    movl $(4096 * 6 / 4), %ecx
    xorl %eax, %eax
    rep stosl

    movl $guest_pdpt, %eax
    orl $0x3, %eax
    movl %eax, guest_pml4

    movl $guest_pd, %eax
    orl $0x3, %eax
    movl $guest_pdpt, %edi
    movl $4, %ecx
1:  movl %eax, (%edi)
    addl $4096, %eax
    addl $8, %edi
    loop 1b

    movl $guest_pd, %edi
    movl $0x83, %eax          /* present, writable, 2 MiB page */
    xorl %edx, %edx
    movl $2048, %ecx
2:  movl %eax, (%edi)
    movl %edx, 4(%edi)
    addl $0x200000, %eax
    adcl $0, %edx
    addl $8, %edi
    loop 2b

    movl %cr4, %eax
    orl $0x20, %eax           /* PAE */
    movl %eax, %cr4
    movl $guest_pml4, %eax
    movl %eax, %cr3
    movl $0xc0000080, %ecx    /* EFER.LME */
    rdmsr
    orl $0x100, %eax
    wrmsr
    movl %cr0, %eax
    orl $0x80000001, %eax     /* PG, PE */
    movl %eax, %cr0

    lgdt guest_gdt_desc
    ljmp $0x08, $guest_start64

/* A program with something to do on such a processor defines its own. */
    .weak guest_no_long_mode
guest_no_long_mode:
    movb $0x7e, %al           /* a status no test kernel or case table uses */
    outb %al, $0xf4
4:  hlt
    jmp 4b

    .code64
guest_start64:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    movq $guest_stack_top, %rsp
    call guest_main
3:  hlt
    jmp 3b

    .section .rodata
    .align 16
guest_gdt:
    .quad 0
    .quad 0x00af9a000000ffff  /* 64-bit code */
    .quad 0x00cf92000000ffff  /* data */
    .quad 0x00cf9a000000ffff  /* 32-bit code, for programs that leave long mode */
guest_gdt_end:
guest_gdt_desc:
    .word guest_gdt_end - guest_gdt - 1
    .long guest_gdt

    .section .bss
    .align 4096
guest_pml4: .skip 4096
guest_pdpt: .skip 4096
guest_pd:   .skip 4096 * 4
    .align 16
    .skip 65536
guest_stack_top:
    .globl multiboot_magic, multiboot_info
multiboot_magic: .long 0
multiboot_info:  .long 0

    .section .note.GNU-stack, "", @progbits

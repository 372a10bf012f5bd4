/*
 * Outer shell of the 16-bit in-guest runner.  QEMU's multiboot loader
 * enters here in 32-bit protected mode; this copies the 16-bit program
 * (guest16_blob.bin, linked at offset 0 of its segment) to 0x10000 and
 * jumps to it through a 16-bit code segment based there, from where it
 * drops to real mode itself.
 */
#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x00010003 /* page-aligned modules, memory info, address fields */
#define SEGMENT_BASE 0x10000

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
    movl $blob_start, %esi
    movl $SEGMENT_BASE, %edi
    movl $(blob_end - blob_start), %ecx
    rep movsb
    lgdt gdt_desc
    ljmp $0x08, $0

    .section .rodata
    .align 8
gdt:
    .quad 0
    .quad 0x00009a010000ffff  /* 16-bit code, base 0x10000, limit 0xffff */
    .quad 0x000092010000ffff  /* 16-bit data, base 0x10000, limit 0xffff */
gdt_end:
gdt_desc:
    .word gdt_end - gdt - 1
    .long gdt

    .align 16
blob_start:
    .incbin "guest16_blob.bin"
blob_end:

    .section .note.GNU-stack, "", @progbits

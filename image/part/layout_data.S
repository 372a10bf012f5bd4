/* The records of the part whose place the layout fixes. */

/* The entries' GDT, at the very start of the initialised data so that it is
 * carried by the copy.  entry_gdt_desc64 holds the distance to entry_gdt;
 * the 64-bit entry adds the descriptor's own run-time address.  The null
 * slot doubles as the 32-bit entry's GDT pointer (base written at run time). */
    .section .data.entry_gdt, "aw"
    .balign 16
    .globl entry_gdt_desc64
entry_gdt_desc64:
    .word   entry_gdt_end - entry_gdt - 1
    .quad   entry_gdt - entry_gdt_desc64
    .word   0, 0, 0
    .globl entry_gdt
entry_gdt:
    .word   entry_gdt_end - entry_gdt - 1
    .long   0
    .word   0
    .quad   0x00cf9a000000ffff      /* 0x08: flat 32-bit code */
    .quad   0x00af9a000000ffff      /* 0x10: flat 64-bit code */
    .quad   0x00cf92000000ffff      /* 0x18: flat data */
    .quad   0x0080890000000000      /* 0x20: TSS, base 0, limit 0 */
    .quad   0
entry_gdt_end:

/* Where the 32-bit entry built its first map (the CR3 it loaded), written
 * by that entry in the running image; 0 from the file, so it stays 0 when a
 * loader enters at 64 bits on tables of its own.  Initialised data, not bss:
 * the initrd stop clears the bss before it reads this. */
    .section .data.first_map, "aw"
    .balign 4
    .globl first_map_tables
    .hidden first_map_tables
first_map_tables:
    .long   0

/* CRC-32 of the file up to here; the build tool writes it. */
    .section .image_crc32, "aw"
    .balign 4
    .globl image_crc32
image_crc32:
    .long   0

    .section .bss.decompressor_stack, "aw", @nobits
    .balign 16
    .globl decompressor_stack
decompressor_stack:
    .skip   0x4000
    .globl decompressor_stack_top
decompressor_stack_top:

/* Page tables: behind the bss, not cleared with it. */
    .section .page_table_area, "aw", @nobits
    .balign 0x1000
    .globl page_table_area
page_table_area:
    .skip   18 * 0x1000

    .section .note.GNU-stack, "", @progbits

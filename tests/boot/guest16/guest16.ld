/* The 16-bit program: one segment, offsets from 0. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(entry16)
SECTIONS
{
    . = 0;
    .text : { *(.text.entry16) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    __bss_start = .;
    .bss : { *(.bss .bss.*) *(COMMON) }
    __bss_end = .;
    /* Stack grows down from 0xfff0; keep clear of it. */
    ASSERT(__bss_end <= 0xe000, "16-bit runner too large for its segment")
    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}

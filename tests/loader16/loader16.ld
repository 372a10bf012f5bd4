OUTPUT_FORMAT(elf32-i386)
ENTRY(start32)
SECTIONS
{
    /* Above the protected-mode part's place at 1 MiB and clear of bit 20. */
    . = 0x400000;
    __load_start = .;
    .text : { KEEP(*(.multiboot)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    __load_end = .;
    .bss : { *(.bss .bss.*) }
    __bss_end = .;
    /DISCARD/ : { *(.note.*) *(.comment) }
}

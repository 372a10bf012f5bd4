/* The in-guest runner: one flat binary loaded at 1 MiB. */
ENTRY(guest_start32)
SECTIONS
{
    . = 0x100000;
    __load_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text.entry)
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    __load_end = .;
    .bss : { *(.bss .bss.*) *(COMMON) }
    __bss_end = .;
    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}

/* An in-guest program: one flat binary, loaded at guest_base (given by the
   link: 1 MiB, or high for the test loader, out of the images' way). */
ENTRY(guest_start32)
SECTIONS
{
    . = guest_base;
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

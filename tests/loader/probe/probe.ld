/* The probe image's protected-mode part: linked at 0, run anywhere. */
SECTIONS
{
    . = 0;
    .entry32 : { KEEP(*(.text.probe32)) }
    . = 0x200;
    .entry64 : { KEEP(*(.text.probe64)) }
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.got .got.*) }
    /* Carried in the file: the probe has no loader that clears bss. */
    .bss : { *(.bss .bss.*) *(COMMON) BYTE(0) }
    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}

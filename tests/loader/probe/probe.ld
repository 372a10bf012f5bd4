/* The probe image's protected-mode part: linked at 0, run anywhere. */
SECTIONS
{
    . = 0;
    .entry32 : { KEEP(*(.text.probe32)) }
    . = 0x200;
    .entry64 : { KEEP(*(.text.probe64)) }
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    /* Zeroed data carried in the file, as data: the probe has no loader
       that clears bss. */
    .data : { *(.data .data.*) *(.got .got.*) *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}

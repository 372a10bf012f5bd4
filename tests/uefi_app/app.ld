/* Flat layout from RVA 0x1000 (behind the PE headers), entry first. */
ENTRY(handover_app_entry)
SECTIONS
{
    . = 0x1000;
    .text : { KEEP(*(.text.entry)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
    _end = .;
    .rela.dyn : { *(.rela.*) *(.rel.*) }
    /DISCARD/ : {
        *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.dynamic) *(.dynsym)
        *(.dynstr) *(.hash) *(.gnu.hash) *(.interp)
    }
}
ASSERT(handover_app_entry == 0x1000, "the entry must open .text")
ASSERT(SIZEOF(.rela.dyn) == 0, "the application must need no relocation")

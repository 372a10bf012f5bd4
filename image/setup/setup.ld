/*
 * The real-mode setup: one segment, offsets from the image's first byte.
 * The loader loads 0x5000 bytes (40 sectors); the zero-initialised data,
 * the heap and the stack follow in memory only.
 */
OUTPUT_FORMAT(elf32-i386)
ENTRY(setup_entry)

/* The header's default heap_end_ptr (0x5f20) is setup_end + 0x200. */
SETUP_LOADED_LIMIT = 0x5000;
SETUP_END_LIMIT = 0x5d20;

SECTIONS
{
    . = 0;
    /* The image's first sector up to the header: the build tool writes it. */
    .first_sector : { BYTE(0); . = 0x1f1; }
    .header : { KEEP(*(.header)) }
    .text : { KEEP(*(.text.entry)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* Last of what the loader loads: a setup cut short lacks it. */
    .signature : ALIGN(4) { KEEP(*(.signature)) }
    setup_loaded_end = .;
    . = ALIGN(16);
    __bss_start = .;
    .bss : { *(.bss .bss.*) *(COMMON) }
    . = ALIGN(16);
    setup_end = .;

    /* The old command-line protocol's words. */
    setup_cl_magic = 0x20;
    setup_cl_offset = 0x22;

    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.init_array*) *(.ctors*) }
}

ASSERT(setup_image_header == 0x1f1, "the setup header must start at 0x1f1")
ASSERT(setup_entry == 0x268, "setup_entry must follow the header at 0x268")
ASSERT(setup_loaded_end <= SETUP_LOADED_LIMIT, "the real-mode setup does not fit its 40 sectors")
ASSERT(setup_end <= SETUP_END_LIMIT, "the setup's data reaches past its heap start 0x5d20")

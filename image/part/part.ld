/* Link layout of the protected-mode part.
 *
 * The part is linked at 0, so every address here is a part offset; it runs
 * wherever it is loaded and finds its own address at run time.  The build
 * tool (tools/image_build) turns the linked part into the file; the order
 * below is the one that the entries, the PE headers and the boot protocol
 * rely on:
 *   the entries at fixed offsets, the payload, code (relocated_entry first),
 *   read-only data, whole pages of initialised data (entry_gdt_desc64 and
 *   entry_gdt first, image_crc32 in the last four bytes), then in memory only
 *   the bss (stack, boot_params_temp, heap, the rest) and page_table_area. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_head)

SECTIONS
{
    . = 0;
    .head.text : {
        _head = .;
        KEEP(*(.head.text))
    }

    /* directly behind the entries: payload_offset is this position */
    .payload : {
        payload_start = .;
        KEEP(*(.payload))
        payload_end = .;
    }

    .text : {
        _code_start = .;
        KEEP(*(.text.relocated_entry))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .got : { *(.got) *(.igot.*) }
    .got.plt : { *(.got.plt) *(.igot.plt) }

    /* One or more whole pages: the PE .data section starts here. */
    . = ALIGN(0x1000);
    .data : {
        _data_start = .;
        KEEP(*(.data.entry_gdt))
        *(.data .data.*)
        . = ALIGN(. + 4, 0x1000) - 4;
        KEEP(*(.image_crc32))
        _data_end = .;
    }

    /* Everything above exists in the file; everything below only in memory. */
    _bss_start = .;
    .bss (NOLOAD) : {
        KEEP(*(.bss.decompressor_stack))
        KEEP(*(.bss.boot_params_temp))
        KEEP(*(.bss.decompressor_heap))
        *(.bss .bss.*)
        *(COMMON)
        _bss_end = .;
    }

    . = ALIGN(0x1000);
    .page_table_area (NOLOAD) : {
        KEEP(*(.page_table_area))
    }
    _end = .;

    .rela.dyn : { *(.rela.*) }

    /DISCARD/ : {
        *(.dynamic) *(.dynsym) *(.dynstr) *(.dynbss) *(.hash) *(.gnu.hash)
        *(.interp) *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr)
    }
}

/* Build-time sizes the entries use as constants. */
PM_COPY_SIZE = ABSOLUTE(_bss_start);
PM_MEM_SIZE = ABSOLUTE(_end);

/* Loaders and firmware jump to these offsets. */
ASSERT(_head == 0, "_head must be the first byte of the part")
ASSERT(boot_entry_32 == 0x000, "boot_entry_32 is off its offset 0x000")
ASSERT(firmware_handover_32 == 0x190, "firmware_handover_32 is off its offset 0x190")
ASSERT(boot_entry_64 == 0x200, "boot_entry_64 is off its offset 0x200")
ASSERT(pe_image_entry == 0x2d0, "pe_image_entry is off its offset 0x2d0")
ASSERT(firmware_handover_64 == 0x390, "firmware_handover_64 is off its offset 0x390")

ASSERT(entry_gdt_desc64 == _data_start, "entry_gdt_desc64 must open the initialised data")
ASSERT(entry_gdt == _data_start + 0x10, "entry_gdt must follow entry_gdt_desc64")
ASSERT(image_crc32 == _bss_start - 4, "image_crc32 must be the last word of the initialised data")
ASSERT(decompressor_stack == _bss_start, "the stack opens the bss")
ASSERT(boot_params_temp == decompressor_stack + 0x4000, "boot_params_temp follows the 16 KiB stack")
ASSERT(decompressor_heap == boot_params_temp + 0x1000, "the heap follows boot_params_temp")
ASSERT(page_table_area == ALIGN(_bss_end, 0x1000), "page_table_area follows the bss")
ASSERT(_end == page_table_area + 18 * 0x1000, "page_table_area is 18 pages")

/* The part runs wherever it is loaded and nothing relocates it. */
ASSERT(SIZEOF(.rela.dyn) == 0, "the part needs run-time relocations: a pointer in initialised data?")

/*
 * Entry of the test kernel.  The unpacker places the kernel anywhere
 * 2 MiB-aligned and may relocate it for another virtual base; the loader
 * jumps here in 64-bit mode on an identity map with RSI = boot_params.
 * Nothing before the jump high may use an absolute address: only
 * RIP-relative ones, which hold wherever the kernel was placed.
 */
    .section .text.entry, "ax"
    .code64
    .globl kernel_entry
kernel_entry:
    cli
    cld
    movq %rsi, %r15                     /* boot_params */
    leaq kernel_entry(%rip), %r14       /* where we run: physical */
    leaq _text(%rip), %r13              /* physical base */
    movq reloc_text_virt(%rip), %r12    /* relocated: the virtual base */
    leaq kernel_early_stack_top(%rip), %rsp
    movq %cr3, %rax
    movq %rax, kernel_entry_cr3(%rip)

    movq %r13, %rdi
    movq %r12, %rsi
    call kernel_early_paging            /* position-independent C++ */
    movq %rax, %cr3

    /* Up to the virtual range through a pointer the unpacker relocated. */
    movq reloc_high_entry(%rip), %rax
    jmpq *%rax

    .globl kernel_high
kernel_high:
    leaq kernel_stack_top(%rip), %rsp   /* now a virtual address */
    movq %r15, %rdi
    movq %r14, %rsi
    movq %r13, %rdx
    movq %r12, %rcx
    call kernel_main
1:  hlt
    jmp 1b

/*
 * Fields of every relocation kind.  The kernel checks each against an
 * address it computes RIP-relative, which is right wherever it runs.
 */
    .section .rodata.reloc_fields, "a"
    .balign 8
    .globl reloc_text_virt, reloc_high_entry, reloc_rodata_fields
reloc_rodata_fields:
reloc_text_virt:    .quad _text
reloc_high_entry:   .quad kernel_high
    .globl reloc_rodata_32s
reloc_rodata_32s:
    .reloc ., R_X86_64_32S, reloc_target_data
    .long 0
    .globl reloc_rodata_inverse
reloc_rodata_inverse:
    .long kernel_abs_marker - .

    .section .data.reloc_fields, "aw"
    .balign 8
    .globl reloc_data_64, reloc_data_64_bss, reloc_data_64_tags
reloc_data_64:      .quad reloc_target_rodata
reloc_data_64_bss:  .quad kernel_bss_probe
reloc_data_64_tags: .quad kernel_tags_data_end - 8
    .globl reloc_data_32s_text, reloc_data_32s_rodata
reloc_data_32s_text:
    .reloc ., R_X86_64_32S, kernel_entry
    .long 0
reloc_data_32s_rodata:
    .reloc ., R_X86_64_32S, reloc_target_rodata + 0x10
    .long 0
    .globl reloc_data_inverse
reloc_data_inverse:
    .long kernel_abs_marker - .
    /* References to an absolute symbol: they must stay as linked. */
    .globl reloc_data_absolute64, reloc_data_absolute32
    .balign 8
reloc_data_absolute64: .quad kernel_abs_marker
reloc_data_absolute32: .long kernel_abs_marker

    .section .rodata.reloc_targets, "a"
    .balign 16
    .globl reloc_target_rodata
reloc_target_rodata: .fill 32, 1, 0xa5

    .section .data.reloc_targets, "aw"
    .balign 16
    .globl reloc_target_data
reloc_target_data: .fill 16, 1, 0x5a

    .section .data.entry_state, "aw"
    .balign 8
    .globl kernel_entry_cr3
kernel_entry_cr3: .quad 0

    .section .bss
    .balign 16
    .globl kernel_bss_probe
kernel_bss_probe: .skip 16
    /* A bss of some size, so that carrying it as zero bytes matters. */
    .skip 0x40000

/*
 * Tag pages: the first and last quad of page i of a segment's tag area say
 * which segment and which page they belong to, so a page moved to the wrong
 * place, or not moved, shows.
 */
#define TAG_MAGIC 0x5441470000000000
.macro tag_pages section, segment, count
    .section \section, "a"
    .balign 4096
    .set tag_page, 0
    .rept \count
    .quad TAG_MAGIC | (\segment << 32) | tag_page
    .fill 4096 - 16, 1, 0
    .quad ~(TAG_MAGIC | (\segment << 32) | tag_page)
    .set tag_page, tag_page + 1
    .endr
.endm
    tag_pages .tags.text, 1, 64
    tag_pages .tags.rodata, 2, 64
    tag_pages .tags.data, 3, 64

/* Stacks: bss the kernel writes before it checks the bss. */
    .section .bss.work, "aw", @nobits
    .balign 4096
    .skip 16384
    .globl kernel_early_stack_top
kernel_early_stack_top:
    .skip 16384
    .globl kernel_stack_top
kernel_stack_top:

    .section .note.GNU-stack, "", @progbits

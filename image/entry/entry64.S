/* The 64-bit entry's body and the relocated copy's entry.
 *
 * Register hand-over, kept by every routine called (all are callee-saved
 * registers of the C calling convention):
 *   RBP = output address, R15 = boot_params,
 *   RBX = run-time start and R12 = copy base until the copy,
 *   R13 = 1 when the initrd lies in the window or over the running image
 *   (no copy is made then). */
#define BP_KERNEL_ALIGNMENT 0x230
#define BP_INIT_SIZE 0x260
#define KERNEL_PHYS_START 0x1000000
#define ENTRY_CODE64_SEL 0x10
#define PAGE_SIZE 0x1000

/* Zero the running image's bss in quadwords.  A macro, not a routine: the
 * stack it runs on lies in the bss and holds nothing yet. */
.macro CLEAR_BSS
    leaq    _bss_start(%rip), %rdi
    leaq    _bss_end(%rip), %rcx
    subq    %rdi, %rcx
    addq    $7, %rcx
    shrq    $3, %rcx
    xorl    %eax, %eax
    rep stosq
.endm

    .text
    .code64
    .globl boot_entry_64_body
    .type boot_entry_64_body, @function
boot_entry_64_body:
    cld
    cli
    xorl    %eax, %eax
    movl    %eax, %ds
    movl    %eax, %es
    movl    %eax, %ss
    movl    %eax, %fs
    movl    %eax, %gs

    leaq    _head(%rip), %rbx

    /* Output: start rounded up to kernel_alignment, at least 16 MiB. */
    movl    BP_KERNEL_ALIGNMENT(%rsi), %eax
    decq    %rax
    leaq    (%rbx, %rax), %rbp
    notq    %rax
    andq    %rax, %rbp
    movl    $KERNEL_PHYS_START, %eax
    cmpq    %rax, %rbp
    cmovbq  %rax, %rbp

    /* Copy base: output + (init_size - memory size), formed in 32 bits. */
    leaq    _end(%rip), %rcx
    subq    %rbx, %rcx
    movl    BP_INIT_SIZE(%rsi), %eax
    subl    %ecx, %eax
    leaq    (%rbp, %rax), %r12

    /* The initrd against the window and against the running image.  Up
     * to here nothing was written but the running image's own stack (this
     * entry's calls and the 32-bit entry's), entry_gdt and, through the
     * 32-bit entry, its first map: in the running image's page-table area
     * when the initrd lies in the window, else in the copy's, at the
     * window's top, once the initrd was known clear of the window.  Where
     * the image runs at its preferred address the window starts at the
     * image itself, so the running image's writes land in the window: an
     * initrd over them lies over the running image as well, and stops. */
    leaq    decompressor_stack_top(%rip), %rsp
    movq    %rsi, %r15
    movq    %rsi, %rdi
    movq    %rbp, %rsi
    call    initrd_overlaps_window
    movzbl  %al, %r13d
    movq    %r15, %rdi
    movq    %rbx, %rsi
    leaq    _end(%rip), %rdx
    subq    %rbx, %rdx
    call    initrd_overlaps_image
    movzbl  %al, %eax
    orl     %eax, %r13d
    movq    %r15, %rsi

    /* The copy's stack: it lies above everything the copy overwrites. */
    testl   %r13d, %r13d
    jnz     1f
    leaq    decompressor_stack_top(%rip), %rsp
    subq    %rbx, %rsp
    addq    %r12, %rsp
1:

    /* Our GDT: the descriptor holds the distance to the table. */
    leaq    entry_gdt_desc64(%rip), %rax
    addq    %rax, 2(%rax)
    lgdt    (%rax)
    pushq   $ENTRY_CODE64_SEL
    leaq    1f(%rip), %rax
    pushq   %rax
    lretq
1:
    movq    %rsi, %r15
    testl   %r13d, %r13d
    jnz     initrd_in_working_area_stop
    call    idt_load_early
    movq    %r15, %rdi
    call    sev_guest_setup
    /* The address width, while CPUID needs no GHCB (under SNP it comes
     * from the table the set-up just installed). */
    call    address_limit_record
    /* A spare top-level table for a paging-depth switch: the last page of
     * the copy's page tables. */
    movq    %r15, %rdi
    leaq    _end(%rip), %rsi
    subq    %rbx, %rsi
    leaq    -PAGE_SIZE(%r12, %rsi), %rsi
    call    paging_mode_configure
    jmp     boot_entry_64_copy

/* The initrd lies in the window or over the running image: the boot stops
 * here, in the running image, on its own stack and bss and on the page
 * tables it came with.  After the 32-bit entry those are the first map: in
 * the running image's page-table area when the initrd lies in the window,
 * so that nothing of the window is written but what the running image
 * itself occupies; else in the copy's, at the window's top, which the
 * initrd lies clear of.  An initrd over the running image is written over
 * in part by this stop, but no kernel gets it.  The bss is cleared first,
 * as the copy would have it; the stack on it holds nothing yet.  A command
 * line above the 32-bit entry's 4 GiB map is mapped before the console
 * reads it. */
initrd_in_working_area_stop:
    CLEAR_BSS
    call    address_limit_record
    movq    %r15, %rdi
    call    initrd_stop_map_command_line
    movq    %r15, %rdi
    call    initrd_in_working_area_halt

/* The relocated copy: the first code after the payload. */
    .section .text.relocated_entry, "ax"
    .globl relocated_entry
    .type relocated_entry, @function
relocated_entry:
    /* Clear the bss (the stack we are on holds nothing yet); the page-table
     * area behind it keeps the first identity map. */
    CLEAR_BSS

    call    idt_load_main
    movq    %r15, %rdi
    call    ident_maps_setup
    movq    %r15, %rdi
    movq    %rbp, %rsi
    call    decompressor_main
    movq    %r15, %rsi
    jmp     *%rax

    .section .note.GNU-stack, "", @progbits

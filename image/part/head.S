/* The entries of the protected-mode part, each at the offset loaders and
 * firmware jump to.  For now each entry only stops: the entry code itself
 * (32-bit and 64-bit protocol entries, firmware handover, PE entry) replaces
 * these stubs.
 *
 * With PE_ENTRY_PROBE_STATUS defined (a test-only build) the PE entry writes
 * that status to QEMU's isa-debug-exit port, which proves that the firmware
 * accepted the file as an application and started it at its entry point. */
#define ISA_DEBUG_EXIT_PORT 0xf4

/* boot_params fields the entries read */
#define BP_SCRATCH_END 0x1e8        /* just past boot_params.scratch */
#define BP_KERNEL_ALIGNMENT 0x230   /* hdr.kernel_alignment */
#define BP_INIT_SIZE 0x260          /* hdr.init_size */

/* entry_gdt selectors */
#define ENTRY_CODE64_SEL 0x10
#define ENTRY_DATA_SEL 0x18
#define ENTRY_TSS_SEL 0x20

#define KERNEL_PHYS_START 0x1000000
#define X86_CR4_PAE 0x20
#define MSR_EFER 0xc0000080
#define EFER_LME_BIT 8
/* PG, AM, WP, NE, ET, MP, PE */
#define CR0_LONG_MODE_ON 0x80050033
#define PTE_TABLE 0x7        /* present, writable, user */
#define PTE_LARGE_PAGE 0x183 /* present, writable, 2 MiB, global */
#define EFI_UNSUPPORTED 0x8000000000000003

.macro STOP_HERE
1:  cli
    hlt
    jmp     1b
.endm

    .section .head.text, "ax"

    .code32
    .globl boot_entry_32
    .type boot_entry_32, @function
/* 32-bit protocol entry: flat protected mode, paging off, ESI = boot_params.
 * Everything here addresses the part relative to boot_entry_32 (= _head):
 * such differences are fixed at link time, so the code runs wherever it was
 * loaded.  EBP holds the run-time start throughout. */
boot_entry_32:
    cld
    cli
    /* Our own address: a call with the stack pointed just past
     * boot_params.scratch leaves its return address there. */
    leal    BP_SCRATCH_END(%esi), %esp
    call    1f
1:  popl    %ebp
    subl    $(1b - boot_entry_32), %ebp

    /* entry_gdt's null slot is its own descriptor: patch in its address. */
    leal    (entry_gdt - boot_entry_32)(%ebp), %eax
    movl    %eax, 2(%eax)
    lgdt    (%eax)
    movl    $ENTRY_DATA_SEL, %eax
    movl    %eax, %ds
    movl    %eax, %es
    movl    %eax, %fs
    movl    %eax, %gs
    movl    %eax, %ss
    leal    (decompressor_stack_top - boot_entry_32)(%ebp), %esp

    call    verify_processor
    testl   %eax, %eax
    jnz     cpu_check_halt

    /* output = start aligned up to kernel_alignment, at least 16 MiB;
     * copy base (EBX) = output + init_size - the part's memory size. */
    movl    BP_KERNEL_ALIGNMENT(%esi), %eax
    decl    %eax
    leal    (%ebp, %eax), %ebx
    notl    %eax
    andl    %eax, %ebx
    cmpl    $KERNEL_PHYS_START, %ebx
    jae     2f
    movl    $KERNEL_PHYS_START, %ebx
2:  movl    BP_INIT_SIZE(%esi), %eax
    subl    $(_end - boot_entry_32), %eax
    addl    %eax, %ebx

    movl    %cr4, %eax
    orl     $X86_CR4_PAE, %eax
    movl    %eax, %cr4

    /* EDX = encryption word for the upper half of every entry. */
    call    sev_cbit_position
    xorl    %edx, %edx
    testl   %eax, %eax
    jz      3f
    leal    -32(%eax), %ecx
    movl    $1, %edx
    shll    %cl, %edx
3:
    /* First identity map, 4 GiB of 2 MiB pages, in the copy's page-table
     * area: page 0 top level, page 1 third level, pages 2-5 second level. */
    leal    (page_table_area - boot_entry_32)(%ebx), %edi
    pushl   %edx
    pushl   %edi
    xorl    %eax, %eax
    movl    $(6 * 4096 / 4), %ecx
    rep stosl
    popl    %edi
    popl    %edx

    leal    (4096 + PTE_TABLE)(%edi), %eax
    movl    %eax, 0(%edi)
    movl    %edx, 4(%edi)

    leal    (2 * 4096 + PTE_TABLE)(%edi), %eax
    leal    4096(%edi), %ecx
    /* The copy base is not needed any more: EBX counts. */
    movl    $4, %ebx
4:  movl    %eax, 0(%ecx)
    movl    %edx, 4(%ecx)
    addl    $4096, %eax
    addl    $8, %ecx
    decl    %ebx
    jnz     4b

    movl    $PTE_LARGE_PAGE, %eax
    leal    (2 * 4096)(%edi), %ecx
    movl    $2048, %ebx
5:  movl    %eax, 0(%ecx)
    movl    %edx, 4(%ecx)
    addl    $0x200000, %eax
    addl    $8, %ecx
    decl    %ebx
    jnz     5b
    movl    %edi, %cr3

    movl    $MSR_EFER, %ecx
    rdmsr
    btsl    $EFER_LME_BIT, %eax
    wrmsr

    xorl    %eax, %eax
    lldt    %ax
    movl    $ENTRY_TSS_SEL, %eax
    ltr     %ax

    leal    (boot_entry_64 - boot_entry_32)(%ebp), %eax
    pushl   $ENTRY_CODE64_SEL
    pushl   %eax
    movl    $CR0_LONG_MODE_ON, %eax
    movl    %eax, %cr0
    lret

    .globl cpu_check_halt
cpu_check_halt:
    hlt
    jmp     cpu_check_halt

    .org 0x190
    .globl firmware_handover_32
    .type firmware_handover_32, @function
firmware_handover_32:
    STOP_HERE

    .code64
    .org 0x200
    .globl boot_entry_64
    .type boot_entry_64, @function
/* 64-bit protocol entry: RSI = boot_params, identity-mapped.  The body
 * does not fit before the next entry. */
boot_entry_64:
    jmp     boot_entry_64_body

    .org 0x2d0
    .globl pe_image_entry
    .type pe_image_entry, @function
pe_image_entry:
#if defined(PE_ENTRY_PROBE_STATUS)
    movb    $PE_ENTRY_PROBE_STATUS, %al
    outb    %al, $ISA_DEBUG_EXIT_PORT
#endif
    /* Not bootable from firmware yet: say so, and the firmware goes on to
     * its next boot option. */
    movabsq $EFI_UNSUPPORTED, %rax
    ret

    .org 0x390
    .globl firmware_handover_64
    .type firmware_handover_64, @function
firmware_handover_64:
    STOP_HERE

/* Last steps of the 64-bit entry: copy the part to the top of the window
 * and jump into the copy.  This runs from the head, whose offsets lie below
 * the payload: the copy's distance from the running part is at least the
 * window's spare room (init_size minus the part's memory size), which the
 * image build keeps far above the head's size, so the copy never
 * overwrites these instructions while they run.
 *   RBX = run-time start, R12 = copy base, RBP = output, R15 = boot_params */
    .globl boot_entry_64_copy
boot_entry_64_copy:
    pushq   $0
    popfq
    movl    $(_bss_start - boot_entry_32), %ecx
    shrl    $3, %ecx
    leaq    -8(%rbx, %rcx, 8), %rsi
    leaq    -8(%r12, %rcx, 8), %rdi
    std
    rep movsq
    cld

    leaq    (entry_gdt_desc64 - boot_entry_32)(%r12), %rax
    leaq    (entry_gdt - boot_entry_32)(%r12), %rcx
    movq    %rcx, 2(%rax)
    lgdt    (%rax)
    leaq    (relocated_entry - boot_entry_32)(%r12), %rax
    jmp     *%rax

    .section .note.GNU-stack, "", @progbits

/* The entries of the protected-mode part, each at the offset loaders and
 * firmware jump to.
 *
 * With PE_ENTRY_PROBE_STATUS defined (a test-only build) the PE entry writes
 * that status to QEMU's isa-debug-exit port, which proves that the firmware
 * accepted the file as an application and started it at its entry point. */
#define ISA_DEBUG_EXIT_PORT 0xf4

/* boot_params fields the entries read */
#define BP_SCRATCH_END 0x1e8        /* just past boot_params.scratch */
#define BP_KERNEL_ALIGNMENT 0x230   /* hdr.kernel_alignment */
#define BP_INIT_SIZE 0x260          /* hdr.init_size */
#define BP_RAMDISK_IMAGE 0x218      /* hdr.ramdisk_image */
#define BP_RAMDISK_SIZE 0x21c       /* hdr.ramdisk_size */
#define BP_EXT_RAMDISK_IMAGE 0x0c0
#define BP_EXT_RAMDISK_SIZE 0x0c4
#define BP_SENTINEL 0x1ef

/* entry_gdt selectors */
#define ENTRY_CODE64_SEL 0x10
#define ENTRY_DATA_SEL 0x18
#define ENTRY_TSS_SEL 0x20

#define KERNEL_PHYS_START 0x1000000
#define CR4_PAE 0x20
#define EFER_MSR 0xc0000080
#define EFER_LME_BIT 8
/* PG, AM, WP, NE, ET, MP, PE */
#define CR0_LONG_MODE_ON 0x80050033
#define PTE_TABLE 0x7        /* present, writable, user */
#define PTE_LARGE_PAGE 0x183 /* present, writable, 2 MiB, global */
#define CR0_PG 0x80000000
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249 /* "IBI SYST" */
#define EFI_INVALID_PARAMETER 0x8000000000000002

/* firmware_config fields */
#define FC_IMAGE_HANDLE 0x00
#define FC_SYSTEM_TABLE 0x08
#define FC_CALL 0x28
#define FC_IS64 0x30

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
    /* An initrd in the window: the 64-bit entry stops the boot, and the
     * window must hold nothing of ours but what the running image itself
     * occupies, so the first map goes into the running image's own
     * page-table area instead of the copy's: EBX = the run-time start
     * rounded up to a page, as the tables need, which moves them less than
     * a page and keeps the six pages inside the area's eighteen.  Until
     * here only boot_params.scratch, entry_gdt and the running image's
     * stack were written. */
2:  call    initrd_in_window_32
    testl   %eax, %eax
    jz      3f
    leal    0xfff(%ebp), %ebx
    andl    $~0xfff, %ebx
    jmp     6f
3:  movl    BP_INIT_SIZE(%esi), %eax
    subl    $(_end - boot_entry_32), %eax
    addl    %eax, %ebx
6:

    movl    %cr4, %eax
    orl     $CR4_PAE, %eax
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
    movl    %edi, (first_map_tables - boot_entry_32)(%ebp)
    movl    %edi, %cr3

    movl    $EFER_MSR, %ecx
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
/* 32-bit firmware handover: the body does not fit before the next entry. */
firmware_handover_32:
    jmp     firmware_handover_32_body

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
    /* UEFI x64 convention: RCX = image handle, RDX = system table.  A
     * table without its signature gets EFI_INVALID_PARAMETER back at once:
     * nothing of it, not even the Exit service, can be trusted. */
    movabsq $EFI_SYSTEM_TABLE_SIGNATURE, %rax
    cmpq    %rax, (%rdx)
    jne     firmware_entry_refused
    movq    %rcx, (firmware_config_64 + FC_IMAGE_HANDLE)(%rip)
    movq    %rdx, (firmware_config_64 + FC_SYSTEM_TABLE)(%rip)
    leaq    firmware_config_64(%rip), %rdi
    movq    %rdi, firmware_config_current(%rip)
    leaq    call_firmware_64(%rip), %rax
    movq    %rax, FC_CALL(%rdi)
    andq    $-16, %rsp
    call    build_boot_params       /* leaves through Exit on failure */
    movq    %rax, %rsi
    /* The call slot is set: enter behind handover_continue's first step. */
    jmp     efi_main_enter

    .org 0x390
    .globl firmware_handover_64
    .type firmware_handover_64, @function
/* 64-bit firmware handover: RDI = image handle, RSI = system table,
 * RDX = the loader's boot_params. */
firmware_handover_64:
    movabsq $EFI_SYSTEM_TABLE_SIGNATURE, %rax
    cmpq    %rax, (%rsi)
    jne     firmware_entry_refused
    movq    %rdi, (firmware_config_64 + FC_IMAGE_HANDLE)(%rip)
    movq    %rsi, (firmware_config_64 + FC_SYSTEM_TABLE)(%rip)
    leaq    firmware_config_64(%rip), %rax
    movq    %rax, firmware_config_current(%rip)
    movq    %rdx, %rsi

/* Shared tail of the 64-bit firmware entries, RSI = boot_params: point the
 * selected record's call slot at the bridge for its width (written, not
 * adjusted, so it cannot be relocated twice), clear the bss and enter
 * efi_main on the firmware's stack.  The interrupt flag stays as the
 * firmware set it. */
    .globl handover_continue
handover_continue:
    movq    firmware_config_current(%rip), %rax
    leaq    call_firmware_64(%rip), %rcx
    leaq    call_firmware_32(%rip), %rdx
    cmpb    $0, FC_IS64(%rax)
    cmoveq  %rdx, %rcx
    movq    %rcx, FC_CALL(%rax)
efi_main_enter:
    movq    %rsi, %rdx
    leaq    _bss_start(%rip), %rdi
    leaq    _bss_end(%rip), %rcx
    subq    %rdi, %rcx
    xorl    %eax, %eax
    cld
    rep stosb
    movq    %rdx, %rsi
    movq    firmware_config_current(%rip), %rdi
    andq    $-16, %rsp
    pushq   $0                      /* as after a call: efi_main never returns */
    jmp     efi_main

firmware_entry_refused:
    movabsq $EFI_INVALID_PARAMETER, %rax
    ret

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

/* Body of the 32-bit firmware handover, called by 32-bit firmware with a
 * return address and three stack words: image handle, system table,
 * boot_params.  It records what call_firmware_32 would need of the
 * firmware, turns paging off and goes on as a 32-bit protocol boot. */
    .code32
firmware_handover_32_body:
    cld
    call    1f
1:  popl    %ebp
    subl    $(1b - boot_entry_32), %ebp
    leal    (_bss_start - boot_entry_32)(%ebp), %edi
    leal    (_bss_end - boot_entry_32)(%ebp), %ecx
    subl    %edi, %ecx
    addl    $3, %ecx
    shrl    $2, %ecx
    xorl    %eax, %eax
    rep stosl
    popl    %eax                    /* the return address: never used */
    popl    %eax                    /* image handle */
    popl    %ebx                    /* system table */
    popl    %esi                    /* boot_params */
    leal    BP_SCRATCH_END(%esi), %esp
    movl    %eax, (firmware_config_32 + FC_IMAGE_HANDLE - boot_entry_32)(%ebp)
    movl    %ebx, (firmware_config_32 + FC_SYSTEM_TABLE - boot_entry_32)(%ebp)
    leal    (firmware_config_32 - boot_entry_32)(%ebp), %eax
    movl    %eax, (firmware_config_current - boot_entry_32)(%ebp)
    sgdtl   (firmware_gdt_save - boot_entry_32)(%ebp)
    movw    %cs, (firmware_cs_save - boot_entry_32)(%ebp)
    movw    %ds, (firmware_ds_save - boot_entry_32)(%ebp)
    movl    %cr0, %eax
    andl    $~CR0_PG, %eax
    movl    %eax, %cr0
    jmp     boot_entry_32

/* Whether the initrd overlaps the window [EBX, EBX + init_size): EAX = 1 if
 * so, else 0; ESI = boot_params; ECX, EDX and EDI are lost.  The same rule
 * as initrd_overlaps_window, which the 64-bit entry asks, in 32 bits: the
 * window lies below 4 GiB, so an initrd from there up is clear of it and
 * one whose end passes 4 GiB is not.  A block with its sentinel set loses
 * the ext_ halves to the scrub, so they do not count then. */
initrd_in_window_32:
    xorl    %edx, %edx
    xorl    %edi, %edi
    cmpb    $0, BP_SENTINEL(%esi)
    jne     1f
    movl    BP_EXT_RAMDISK_IMAGE(%esi), %edx
    movl    BP_EXT_RAMDISK_SIZE(%esi), %edi
1:  movl    BP_RAMDISK_SIZE(%esi), %ecx
    movl    %ecx, %eax
    orl     %edi, %eax
    jz      3f                      /* no initrd */
    testl   %edx, %edx
    jnz     3f                      /* at or above 4 GiB */
    movl    BP_RAMDISK_IMAGE(%esi), %eax
    addl    %eax, %ecx              /* the end, unless it passed 4 GiB */
    jc      2f
    testl   %edi, %edi
    jnz     2f
    cmpl    %ebx, %ecx
    jbe     3f                      /* ends at or below the window */
2:  movl    BP_INIT_SIZE(%esi), %ecx
    addl    %ebx, %ecx              /* the window's end, unless past 4 GiB */
    jc      4f
    cmpl    %ecx, %eax
    jae     3f                      /* starts at or above the window's end */
4:  movl    $1, %eax
    ret
3:  xorl    %eax, %eax
    ret

    .section .note.GNU-stack, "", @progbits

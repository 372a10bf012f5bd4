/*
 * u64 call_firmware_32(u64 function, u64 a1, ..., u64 a5)
 *
 * Calls 32-bit firmware from long mode: switch to the firmware's 32-bit
 * code segment, turn paging and long mode off, call the function with the
 * low 32 bits of each argument as five stack words, then turn long mode
 * back on through thunk_gdt and return the firmware's 32-bit status with
 * its error bit (31) moved to bit 63.
 *
 * The 32-bit side cannot address our data RIP-relatively, so everything it
 * needs travels in registers the firmware keeps (EBX, ESI, EDI, EBP): the
 * code, stack and page tables must lie below 4 GiB and be identity-mapped,
 * as they are under 32-bit firmware.  Interrupts stay off once the
 * function has returned.
 */
    .text
    .code64
    .globl call_firmware_32
    .type call_firmware_32, @function
call_firmware_32:
    pushq %rbp
    pushq %rbx
    /* R12-R15 are not even visible outside long mode: keep them here. */
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    leaq thunk_gdt(%rip), %rax
    movl %eax, thunk_gdt+2(%rip)        /* the table's base: its own address */
    movl %ds, %eax
    pushq %rax
    movl %es, %eax
    pushq %rax
    movl %ss, %eax
    pushq %rax

    subq $32, %rsp
    movl %esi, 0(%rsp)                  /* the 32-bit argument block */
    movl %edx, 4(%rsp)
    movl %ecx, 8(%rsp)
    movl %r8d, 12(%rsp)
    movl %r9d, 16(%rsp)
    sgdt 20(%rsp)                       /* our GDT: 10 bytes */

    movzwl firmware_ds_save(%rip), %ebx
    leaq thunk_gdt(%rip), %rsi
    leaq .Lback_in_long_mode(%rip), %rbp

    lgdt firmware_gdt_save(%rip)
    movzwl firmware_cs_save(%rip), %eax
    pushq %rax
    leaq .Lin_32bit(%rip), %rax
    pushq %rax
    lretq

    .code32
.Lin_32bit:
    movl %ebx, %ds
    movl %ebx, %es
    movl %ebx, %fs
    movl %ebx, %gs
    movl %ebx, %ss
    movl %cr3, %eax
    movl %eax, %cr3
    movl %cr0, %eax
    btrl $31, %eax
    movl %eax, %cr0                     /* paging off */
    movl $0xc0000080, %ecx
    rdmsr
    btrl $8, %eax                       /* EFER.LME off */
    wrmsr

    call *%edi                          /* arguments: the five words at ESP */

    movl %eax, %edi
    cli
    lgdt (%esi)                         /* thunk_gdt's own 6-byte descriptor */
    movl %cr4, %eax
    btsl $5, %eax                       /* PAE */
    movl %eax, %cr4
    movl %cr3, %eax
    movl %eax, %cr3
    movl $0xc0000080, %ecx
    rdmsr
    btsl $8, %eax                       /* EFER.LME on */
    wrmsr
    xorl %eax, %eax
    lldt %ax
    movl %cr0, %eax
    btsl $31, %eax
    movl %eax, %cr0                     /* paging on: long mode, compatibility */
    pushl $0x10                         /* thunk_gdt's 64-bit code */
    pushl %ebp
    lret

    .code64
.Lback_in_long_mode:
    lgdt 20(%rsp)
    addq $32, %rsp
    popq %rax
    movl %eax, %ss
    popq %rax
    movl %eax, %es
    popq %rax
    movl %eax, %ds
    xorl %eax, %eax
    movl %eax, %fs
    movl %eax, %gs
    movl %edi, %eax                     /* zero-extended 32-bit status */
    btrq $31, %rax
    jnc 1f
    btsq $63, %rax
1:  popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size call_firmware_32, . - call_firmware_32

    .data
    .balign 8
    /* Selector 0 holds the table's own descriptor (limit, then the base that
     * call_firmware_32 writes); 0x10 flat 64-bit code, 0x18 flat data,
     * 0x20 a 16-byte TSS descriptor. */
    .globl thunk_gdt
thunk_gdt:
    .word 0x30
    .long 0
    .word 0
    .quad 0
    .quad 0x00af9a000000ffff
    .quad 0x00cf92000000ffff
    .quad 0x0080890000000000
    .quad 0

    /* The firmware's GDT and selectors, as the 32-bit handover entry found
     * them. */
    .globl firmware_gdt_save
firmware_gdt_save:
    .word 0
    .quad 0
    .globl firmware_cs_save
firmware_cs_save:
    .word 0
    .globl firmware_ds_save
firmware_ds_save:
    .word 0

    .section .note.GNU-stack, "", @progbits

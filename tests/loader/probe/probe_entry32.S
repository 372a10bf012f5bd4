/*
 * 32-bit entry of the probe image: reports what a 32-bit boot-protocol
 * entry receives (ESI, its own run-time address, CR0) on COM1 and leaves
 * QEMU through isa-debug-exit with status 0x20.
 */
    .section .text.probe32, "ax"
    .code32
    .globl probe_entry32
probe_entry32:
    cli
    cld
    /* Find our own address the way the image does: a call whose return
       address lands in boot_params.scratch. */
    leal 0x1e8(%esi), %esp
    call 1f
1:  popl %ebp
    subl $1b, %ebp                 /* ebp = run-time address of offset 0 */
    leal probe32_stack_top(%ebp), %esp

    leal msg_entry(%ebp), %eax
    call puts32
    movl %esi, %eax
    call puthex32
    leal msg_start(%ebp), %eax
    call puts32
    movl %ebp, %eax
    call puthex32
    leal msg_cr0(%ebp), %eax
    call puts32
    movl %cr0, %eax
    call puthex32
    leal msg_nl(%ebp), %eax
    call puts32
    movb $0x20, %al
    outb %al, $0xf4
2:  hlt
    jmp 2b

/* puts32: eax = zero-terminated text */
puts32:
    pushl %esi
    movl %eax, %esi
3:  lodsb
    testb %al, %al
    jz 4f
    call putc32
    jmp 3b
4:  popl %esi
    ret

/* puthex32: eax = value, eight hex digits */
puthex32:
    pushl %ebx
    pushl %ecx
    movl %eax, %ebx
    movl $8, %ecx
5:  roll $4, %ebx
    movl %ebx, %eax
    andl $0xf, %eax
    addb $'0', %al
    cmpb $'9', %al
    jbe 6f
    addb $('a' - '9' - 1), %al
6:  call putc32
    loop 5b
    popl %ecx
    popl %ebx
    ret

putc32:
    pushl %edx
    pushl %eax
    movw $0x3fd, %dx
7:  inb %dx, %al
    testb $0x20, %al
    jz 7b
    popl %eax
    movw $0x3f8, %dx
    outb %al, %dx
    popl %edx
    ret

msg_entry: .asciz "probe: entry=32 esi=0x"
msg_start: .asciz " start=0x"
msg_cr0:   .asciz " cr0=0x"
msg_nl:    .asciz "\r\n"

    .section .bss.probe32, "aw", @nobits
    .align 16
    .skip 1024
probe32_stack_top:

    .section .note.GNU-stack, "", @progbits

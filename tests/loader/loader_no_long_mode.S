/*
 * The test loader on a processor without long mode: the 64-bit loader
 * cannot run, so this 32-bit path does the least a boot-protocol loader
 * does before the image's 32-bit entry (which must then refuse the
 * processor by itself): the protected-mode part at 1 MiB, a zeroed
 * boot_params with the image's header copied in, no command line.
 * It says so in one line on COM1 first, so a test knows it got this far.
 */
#define COM1 0x3f8
#define LOAD 0x100000
#define BOOT_PARAMS 0x10000
#define HEADER_START 0x1f1
#define HEADER_END 0x268

    .section .text.entry, "ax"
    .code32
    .globl guest_no_long_mode
guest_no_long_mode:
    movl multiboot_info, %ebx
    testl $0x8, (%ebx)              /* modules present? */
    jz no_image
    cmpl $0, 20(%ebx)               /* mods_count */
    je no_image
    movl 24(%ebx), %ebp             /* mods_addr */
    movl (%ebp), %ebp               /* the image's first byte */

    movl $message, %esi
1:  lodsb
    testb %al, %al
    jz 2f
    movw $COM1, %dx
    outb %al, %dx
    jmp 1b

2:  movzbl HEADER_START(%ebp), %eax /* setup_sects, 0 meaning 4 */
    testl %eax, %eax
    jnz 3f
    movl $4, %eax
3:  incl %eax
    shll $9, %eax
    leal (%ebp,%eax), %esi          /* the protected-mode part */
    movl 0x1f4(%ebp), %ecx          /* syssize, in 16-byte units */
    shll $4, %ecx
    movl $LOAD, %edi
    cld
    rep movsb

    movl $BOOT_PARAMS, %edi
    movl $1024, %ecx
    xorl %eax, %eax
    rep stosl
    leal HEADER_START(%ebp), %esi
    movl $(BOOT_PARAMS + HEADER_START), %edi
    movl $(HEADER_END - HEADER_START), %ecx
    rep movsb
    movb $0xff, BOOT_PARAMS + 0x210     /* type_of_loader: undefined */
    movl $LOAD, BOOT_PARAMS + 0x214     /* code32_start */

    movl $BOOT_PARAMS, %esi
    movl $LOAD, %eax
    jmp *%eax

no_image:
    movb $0x7f, %al
    outb %al, $0xf4
4:  hlt
    jmp 4b

    .section .rodata
message:
    .asciz "loader: no long mode: entry=32 load=0x100000 boot_params=0x10000 cmdline=none\n"

    .section .note.GNU-stack, "", @progbits

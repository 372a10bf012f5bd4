/* Stand-in for the real-mode setup until it exists: the right size, the
 * setup header (the build tool fills in its values), the release text and a
 * halt where the real-mode code will start.
 *
 * With SETUP_PROBE_STATUS defined (a test-only build) the code first writes
 * that status to QEMU's isa-debug-exit port: a boot-protocol loader that
 * accepted the header and took the jump at 0x200 got here. */
    .code16
    .section .text, "ax"
setup_start:
    .org 0x1f1
    .skip 0x200 - 0x1f1
    .byte 0xeb, 0x66                /* jump to 0x268 */
    .ascii "HdrS"
    .org 0x20e
    .word release_text - 0x200      /* kernel_version */
    .org 0x268
setup_code:
#if defined(SETUP_PROBE_STATUS)
    movb $SETUP_PROBE_STATUS, %al
    outb %al, $0xf4
#endif
    cli
1:  hlt
    jmp 1b
release_text:
    .asciz RELEASE_TEXT
    .org 0x5000 - 1
    .byte 0

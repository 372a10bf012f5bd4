/* A test-only real-mode setup, used in place of image/setup/ by the image
 * that checks a boot-protocol loader's way in: the right size, the setup
 * header (the build tool fills in its values), the release text, and at
 * 0x268, behind the header's jump, code that writes SETUP_PROBE_STATUS (the
 * build's define) to QEMU's isa-debug-exit port and halts.  A loader that
 * accepted the header and took the jump at 0x200 ends the guest with that
 * status. */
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

    .section .note.GNU-stack, "", @progbits

/* The entries of the protected-mode part, each at the offset loaders and
 * firmware jump to.  For now each entry only stops: the entry code itself
 * (32-bit and 64-bit protocol entries, firmware handover, PE entry) replaces
 * these stubs.
 *
 * With PE_ENTRY_PROBE_STATUS defined (a test-only build) the PE entry writes
 * that status to QEMU's isa-debug-exit port, which proves that the firmware
 * accepted the file as an application and started it at its entry point. */
#define ISA_DEBUG_EXIT_PORT 0xf4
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
boot_entry_32:
    STOP_HERE

    .org 0x190
    .globl firmware_handover_32
    .type firmware_handover_32, @function
firmware_handover_32:
    STOP_HERE

    .code64
    .org 0x200
    .globl boot_entry_64
    .type boot_entry_64, @function
boot_entry_64:
    STOP_HERE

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

    .section .note.GNU-stack, "", @progbits

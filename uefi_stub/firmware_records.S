/*
 * The firmware-call records, in initialised data and back to back: the
 * 32-bit handover entry writes their fields at fixed offsets.  The call
 * slots start empty; the entry that selects a record fills its slot with
 * the bridge's run-time address (a link-time address stored here would need
 * a run-time relocation, and nothing applies those to the image).
 */
    .data
    .balign 8
    .globl firmware_config_current
firmware_config_current:
    .quad 0

    .globl firmware_config_32
firmware_config_32:
    .quad 0, 0, 0, 0, 0     /* image_handle, system_table, runtime_services, boot_services, con_out */
    .quad 0                 /* call */
    .byte 0                 /* is64 */

    .globl firmware_config_64
firmware_config_64:
    .quad 0, 0, 0, 0, 0
    .quad 0
    .byte 1

    .section .note.GNU-stack, "", @progbits

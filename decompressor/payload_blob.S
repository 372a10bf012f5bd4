/*
 * The payload and its build constants, assembled once per image with the
 * include path pointing at that payload's generated directory, which holds
 * payload.gz and payload_constants.h (tools/payload/payload_build).
 * The image's link layout places the .payload section.
 */
#include "payload_constants.h"

    .section .payload, "a"
    .globl payload_data
    .hidden payload_data
payload_data:
    .incbin "payload.gz"
payload_data_end:
    .if payload_data_end - payload_data - PAYLOAD_SIZE
    .error "payload.gz does not match PAYLOAD_SIZE"
    .endif

    .section .rodata.payload_constants, "a"
    .balign 8
    .globl kernel_mem_size, kernel_reloc_bound, payload_size, payload_unpacked_size
    .hidden kernel_mem_size, kernel_reloc_bound, payload_size, payload_unpacked_size
kernel_mem_size:        .quad KERNEL_MEM_SIZE
kernel_reloc_bound:     .quad KERNEL_RELOC_BOUND
payload_size:           .long PAYLOAD_SIZE
payload_unpacked_size:  .long PAYLOAD_UNPACKED_SIZE

    .section .note.GNU-stack, "", @progbits

/* The compressed kernel, one gzip member, placed by the link layout right
 * behind the entries. */
    .section .payload, "a"
    .globl payload_data
    .hidden payload_data
payload_data:
    .incbin PAYLOAD_FILE

    .section .note.GNU-stack, "", @progbits

/* The compressed kernel, one gzip member, placed by the link layout right
 * behind the entries. */
    .section .payload, "a"
    .incbin PAYLOAD_FILE

    .section .note.GNU-stack, "", @progbits

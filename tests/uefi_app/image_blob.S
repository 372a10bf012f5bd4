/* The image the application starts, carried in its read-only data. */
    .section .rodata.image, "a"
    .balign 16
    .globl embedded_image, embedded_image_end
embedded_image:
    .incbin IMAGE_FILE
embedded_image_end:

    .section .note.GNU-stack, "", @progbits

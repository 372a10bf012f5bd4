/* The guest's page-table area: 18 pages behind everything else the test
 * binary holds (the link puts this section after the bss), as the image's
 * lie behind its own bss, so that the range the identity-map set-up maps
 * for the image covers the GHCB page and every other global of the run. */
    .section .guest_page_table_area, "aw", @nobits
    .balign 4096
    .globl guest_page_table_area
guest_page_table_area:
    .skip 18 * 4096

    .section .note.GNU-stack, "", @progbits

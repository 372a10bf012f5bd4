/*
 * void efi_enter_kernel(u64 entry, boot_params* bp)
 *
 * The kernel is entered with RSI = boot_params on the firmware's stack and
 * with the interrupt flag as the firmware left it.
 */
    .text
    .globl efi_enter_kernel
    .type efi_enter_kernel, @function
efi_enter_kernel:
    jmpq    *%rdi
    .size efi_enter_kernel, . - efi_enter_kernel

    .section .note.GNU-stack, "", @progbits

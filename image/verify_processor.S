/* verify_processor: can this processor run a 64-bit kernel?
 *
 * Called by the 32-bit entry before anything else runs (paging off, no
 * console), so it prints nothing and needs only CPUID and MSR 0x1a0.
 * Returns 0 in EAX when the processor is usable, 1 when it is not.  The
 * caller's flags are restored on return; in between they are all clear.
 * EBX is preserved; ECX and EDX are clobbered.
 *
 * The image assembles it for 32-bit mode.  Its instructions are the subset
 * that decodes alike in 64-bit mode, so the host build assembles the same
 * source for 64-bit mode and runs it against the fake CPUID and MSR tables
 * through the seam of cpu_seam.h. */
#include "image/cpu_seam.h"

#define MISC_ENABLE_MSR 0x1a0
/* bit 34 of IA32_MISC_ENABLE, "XD bit disable": firmware may set it to hide
 * no-execute; it is bit 2 of the high half (EDX). */
#define XD_DISABLE_HIGH_BIT 2

/* leaf 1 EDX: FPU, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2 */
#define REQUIRED_LEAF1_EDX 0x07008161
#define LONG_MODE_BIT 29

/* "GenuineIntel" as CPUID leaf 0 returns it in EBX, EDX, ECX */
#define VENDOR_INTEL_EBX 0x756e6547
#define VENDOR_INTEL_EDX 0x49656e69
#define VENDOR_INTEL_ECX 0x6c65746e

#if !defined(BOOT_FLAVOUR_HOST)
    .code32
#endif
    .text
    .globl verify_processor
    .type verify_processor, @function
verify_processor:
    pushf
    push    SEAM_REG(bx)
    push    $0
    popf

    xorl    %eax, %eax
    xorl    %ecx, %ecx
    CPUID_INSN
    cmpl    $1, %eax
    jb      .Lrefuse

    cmpl    $VENDOR_INTEL_EBX, %ebx
    jne     .Lfeatures
    cmpl    $VENDOR_INTEL_EDX, %edx
    jne     .Lfeatures
    cmpl    $VENDOR_INTEL_ECX, %ecx
    jne     .Lfeatures

    /* family = bits 8-11 + bits 20-27 * 4096; model = bits 4-7 + bits 16-19 * 4096 */
    movl    $1, %eax
    xorl    %ecx, %ecx
    CPUID_INSN
    movl    %eax, %ecx
    shrl    $8, %ecx
    andl    $0xf, %ecx
    movl    %eax, %edx
    shrl    $20, %edx
    andl    $0xff, %edx
    shll    $12, %edx
    addl    %edx, %ecx
    cmpl    $6, %ecx
    ja      .Lxd_enable
    jb      .Lfeatures
    movl    %eax, %ecx
    shrl    $4, %ecx
    andl    $0xf, %ecx
    movl    %eax, %edx
    shrl    $16, %edx
    andl    $0xf, %edx
    shll    $12, %edx
    addl    %edx, %ecx
    cmpl    $13, %ecx
    jb      .Lfeatures

.Lxd_enable:
    movl    $MISC_ENABLE_MSR, %ecx
    RDMSR_INSN
    btl     $XD_DISABLE_HIGH_BIT, %edx
    jnc     .Lfeatures
    btrl    $XD_DISABLE_HIGH_BIT, %edx
    movl    $MISC_ENABLE_MSR, %ecx
    WRMSR_INSN

.Lfeatures:
    movl    $1, %eax
    xorl    %ecx, %ecx
    CPUID_INSN
    andl    $REQUIRED_LEAF1_EDX, %edx
    cmpl    $REQUIRED_LEAF1_EDX, %edx
    jne     .Lrefuse

    movl    $0x80000000, %eax
    xorl    %ecx, %ecx
    CPUID_INSN
    cmpl    $0x80000001, %eax
    jb      .Lrefuse

    movl    $0x80000001, %eax
    xorl    %ecx, %ecx
    CPUID_INSN
    btl     $LONG_MODE_BIT, %edx
    jnc     .Lrefuse

    xorl    %eax, %eax
    jmp     .Lout
.Lrefuse:
    movl    $1, %eax
.Lout:
    pop     SEAM_REG(bx)
    popf
    ret
    .size verify_processor, . - verify_processor
    .section .note.GNU-stack, "", @progbits

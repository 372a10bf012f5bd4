/* sev_cbit_position: the encryption-bit position of an active SEV guest, or 0.
 * An active guest whose position no page table could carry never returns.
 *
 * Called by the 32-bit entry with paging off, before any page table exists:
 * it keeps every register but EAX, touches no memory beyond its own saves on
 * the stack, and uses only instructions that encode alike in 32-bit and
 * 64-bit mode.  CPUID and RDMSR go through the CPU seam so that the host
 * build runs this same source against the fake machine. */
#include "image/cpu_seam.h"

#define CPUID_EXT_MAX 0x80000000
#define CPUID_SEV_LEAF 0x8000001f
#define SEV_STATUS_MSR 0xc0010131

#if !defined(BOOT_FLAVOUR_HOST)
    .code32
#endif
    .text
    .globl sev_cbit_position
    .type sev_cbit_position, @function
sev_cbit_position:
    push    SEAM_REG(bx)
    push    SEAM_REG(cx)
    push    SEAM_REG(dx)

    movl    $CPUID_EXT_MAX, %eax
    xorl    %ecx, %ecx
    CPUID_INSN
    cmpl    $CPUID_SEV_LEAF, %eax
    jb      .Lnot_sev

    movl    $CPUID_SEV_LEAF, %eax
    xorl    %ecx, %ecx
    CPUID_INSN
    btl     $1, %eax                /* SEV supported */
    jnc     .Lnot_sev

    /* EBX keeps the position field across RDMSR. */
    movl    $SEV_STATUS_MSR, %ecx
    RDMSR_INSN
    btl     $0, %eax                /* encryption active in this guest */
    jnc     .Lnot_sev

    /* Below 32 the bit would fall into the address of every entry, above
     * 51 into its attribute bits: no map could be built with it, and a map
     * without it would hand the guest's memory out unencrypted.  No console
     * exists yet, and the hypervisor cannot be told (this early path runs
     * only where CPUID needs no #VC handler: a guest without the GHCB
     * protocol), so the machine stops here. */
    movl    %ebx, %eax
    andl    $0x3f, %eax
    cmpl    $32, %eax
    jb      .Lunusable
    cmpl    $51, %eax
    jbe     .Ldone
.Lunusable:
    HLT_INSN
    jmp     .Lunusable
.Lnot_sev:
    xorl    %eax, %eax
.Ldone:
    pop     SEAM_REG(dx)
    pop     SEAM_REG(cx)
    pop     SEAM_REG(bx)
    ret

    .section .note.GNU-stack, "", @progbits

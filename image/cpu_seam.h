/* The seam between verify_processor and the processor.
 *
 * In the image the seam is the instructions themselves.  In the host build
 * each one becomes a call into a thunk that asks the fake machine, keeping
 * the instruction's register contract (CPUID: EAX, ECX in; EAX, EBX, ECX,
 * EDX out.  RDMSR: ECX in; EDX:EAX out.  WRMSR: ECX, EDX:EAX in.  HLT: the
 * fake machine's halt) and every other register, so the routine's source is
 * the same in both builds.
 *
 * SEAM_REG(bx) names the full-width register of the build: %ebx when the
 * routine is assembled for 32-bit mode (the image), %rbx in the 64-bit host
 * build.  Apart from push and pop of saved registers the routine only uses
 * instructions that encode the same in both modes. */
#pragma once

#if defined(BOOT_FLAVOUR_HOST)

#define SEAM_REG(x) %r##x

.macro CPUID_INSN
    call verify_seam_cpuid
.endm
.macro RDMSR_INSN
    call verify_seam_rdmsr
.endm
.macro WRMSR_INSN
    call verify_seam_wrmsr
.endm
/* Returns only when the fake machine's halt is not trapped. */
.macro HLT_INSN
    call verify_seam_hlt
.endm

#else

#define SEAM_REG(x) %e##x

.macro CPUID_INSN
    cpuid
.endm
.macro RDMSR_INSN
    rdmsr
.endm
.macro WRMSR_INSN
    wrmsr
.endm
.macro HLT_INSN
    hlt
.endm

#endif

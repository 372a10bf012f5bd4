/* Host side of the CPU seam: thunks with the register contract of CPUID,
 * RDMSR, WRMSR and HLT that call into cpu_seam_fake.cpp.  Each keeps every
 * register the real instruction keeps (the C++ side may clobber all
 * caller-saved ones), and hands over the flags as the routine left them so
 * that tests can see them. */
    .text

/* Prologue shared by the thunks: on entry the caller's flags are pushed
 * first, so 8(%rbp) holds them afterwards. */
.macro SEAM_ENTER
    pushfq
    push    %rbp
    movq    %rsp, %rbp
    push    %rsi
    push    %rdi
    push    %r8
    push    %r9
    push    %r10
    push    %r11
    subq    $16, %rsp
    andq    $-16, %rsp
.endm

.macro SEAM_LEAVE
    leaq    -48(%rbp), %rsp
    pop     %r11
    pop     %r10
    pop     %r9
    pop     %r8
    pop     %rdi
    pop     %rsi
    pop     %rbp
    popfq
    ret
.endm

/* cpuid: EAX leaf, ECX subleaf -> EAX, EBX, ECX, EDX */
    .globl verify_seam_cpuid
verify_seam_cpuid:
    SEAM_ENTER
    movl    %eax, %edi
    movl    %ecx, %esi
    movq    8(%rbp), %rdx
    movq    %rsp, %rcx
    call    cpu_seam_cpuid
    movl    0(%rsp), %eax
    movl    4(%rsp), %ebx
    movl    8(%rsp), %ecx
    movl    12(%rsp), %edx
    SEAM_LEAVE

/* rdmsr: ECX msr -> EDX:EAX; ECX kept */
    .globl verify_seam_rdmsr
verify_seam_rdmsr:
    SEAM_ENTER
    movl    %ecx, 0(%rsp)
    movl    %ecx, %edi
    movq    8(%rbp), %rsi
    call    cpu_seam_rdmsr
    movl    0(%rsp), %ecx
    movq    %rax, %rdx
    shrq    $32, %rdx
    movl    %eax, %eax
    SEAM_LEAVE

/* wrmsr: ECX msr, EDX:EAX value; EAX, ECX, EDX kept */
    .globl verify_seam_wrmsr
verify_seam_wrmsr:
    SEAM_ENTER
    movl    %eax, 0(%rsp)
    movl    %ecx, 4(%rsp)
    movl    %edx, 8(%rsp)
    movl    %ecx, %edi
    movl    %edx, %esi
    shlq    $32, %rsi
    movl    %eax, %eax
    orq     %rax, %rsi
    movq    8(%rbp), %rdx
    call    cpu_seam_wrmsr
    movl    0(%rsp), %eax
    movl    4(%rsp), %ecx
    movl    8(%rsp), %edx
    SEAM_LEAVE

/* hlt: the fake machine halts for ever (a test traps it) */
    .globl verify_seam_hlt
verify_seam_hlt:
    SEAM_ENTER
    call    cpu_seam_halt
    SEAM_LEAVE

    .section .note.GNU-stack, "", @progbits

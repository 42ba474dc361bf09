/*
 * void vorn_call_with_registers(void (*fn)(void*, void*), void* a, void* b,
 *                               const uint64_t values[6], uint64_t seen[6])
 *
 * Loads rbx, rbp, r12, r13, r14 and r15 with values[0..5], calls fn(a, b),
 * and stores what those six registers hold after the call into seen[0..5].
 * Compiled code never lets a test see its callee-saved registers; this does.
 */
    .text
    .globl  vorn_call_with_registers
    .type   vorn_call_with_registers, @function
    .p2align 4
vorn_call_with_registers:
    .cfi_startproc
    pushq   %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbp, 0
    pushq   %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbx, 0
    pushq   %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r12, 0
    pushq   %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r13, 0
    pushq   %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r14, 0
    pushq   %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r15, 0
    /* Keeps `seen` across the call and aligns the stack to 16 bytes. */
    pushq   %r8
    .cfi_adjust_cfa_offset 8
    movq    %rdi, %rax
    movq    %rsi, %rdi
    movq    %rdx, %rsi
    movq    0(%rcx), %rbx
    movq    8(%rcx), %rbp
    movq    16(%rcx), %r12
    movq    24(%rcx), %r13
    movq    32(%rcx), %r14
    movq    40(%rcx), %r15
    callq   *%rax
    popq    %r8
    .cfi_adjust_cfa_offset -8
    movq    %rbx, 0(%r8)
    movq    %rbp, 8(%r8)
    movq    %r12, 16(%r8)
    movq    %r13, 24(%r8)
    movq    %r14, 32(%r8)
    movq    %r15, 40(%r8)
    popq    %r15
    .cfi_adjust_cfa_offset -8
    popq    %r14
    .cfi_adjust_cfa_offset -8
    popq    %r13
    .cfi_adjust_cfa_offset -8
    popq    %r12
    .cfi_adjust_cfa_offset -8
    popq    %rbx
    .cfi_adjust_cfa_offset -8
    popq    %rbp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size   vorn_call_with_registers, .-vorn_call_with_registers

    .section .note.GNU-stack,"",@progbits

/*
 * Context switch of the fiber scheduler, x86-64 System V.
 *
 * A switch is an ordinary call for its caller, so it keeps exactly what the
 * calling convention asks a callee to preserve: rbx, rbp, r12-r15, the stack
 * pointer, the control bits of MXCSR and the x87 control word. Everything else
 * is the caller's to save. The layout below is struct marl_fiber_context.
 *
 * The state is stored into the context rather than pushed onto the stack: the
 * resumed side's registers are then one load away from the context pointer
 * instead of two (pointer, then stack), and a switch is a chain of such loads
 * whenever the next context is found through the registers just restored.
 */

#if defined(__x86_64__) && defined(__linux__)

#define CTX_RBX    0
#define CTX_RBP    8
#define CTX_R12    16
#define CTX_R13    24
#define CTX_R14    32
#define CTX_R15    40
#define CTX_RSP    48
#define CTX_RIP    56
#define CTX_MXCSR  64
#define CTX_FPUCW  68

#define MXCSR_CONTROL_BITS 0xffc0

    .text

/*
 * void marl_fiber_set_target(marl_fiber_context* ctx, void* stack,
 *                            size_t stack_size, void (*target)(void*),
 *                            void* argument)
 *   rdi = ctx, rsi = stack, rdx = stack_size, rcx = target, r8 = argument
 */
    .globl  marl_fiber_set_target
    .hidden marl_fiber_set_target
    .type   marl_fiber_set_target, @function
    .p2align 4
marl_fiber_set_target:
    .cfi_startproc
    /* The first resume lands in the trampoline as if it had just been
       called: the stack pointer 8 below a 16-byte boundary, pointing at a
       return address of 0 where debuggers stop walking. */
    leaq    (%rsi,%rdx), %rax
    andq    $-16, %rax
    subq    $8, %rax
    movq    $0, (%rax)
    movq    %rax, CTX_RSP(%rdi)
    leaq    marl_fiber_trampoline(%rip), %rax
    movq    %rax, CTX_RIP(%rdi)
    /* Target and argument ride in two of the registers a switch restores
       anyway, so a switch loads nothing that only a fresh context needs. */
    movq    %rcx, CTX_R12(%rdi)
    movq    %r8, CTX_R13(%rdi)
    xorl    %eax, %eax
    movq    %rax, CTX_RBX(%rdi)
    movq    %rax, CTX_RBP(%rdi)
    movq    %rax, CTX_R14(%rdi)
    movq    %rax, CTX_R15(%rdi)
    /* A new fiber starts with the floating-point controls of its creator. */
    stmxcsr CTX_MXCSR(%rdi)
    fnstcw  CTX_FPUCW(%rdi)
    ret
    .cfi_endproc
    .size   marl_fiber_set_target, .-marl_fiber_set_target

/*
 * void marl_fiber_swap(marl_fiber_context* from, const marl_fiber_context* to)
 *   rdi = from, rsi = to
 */
    .globl  marl_fiber_swap
    .hidden marl_fiber_swap
    .type   marl_fiber_swap, @function
    .p2align 5
marl_fiber_swap:
    .cfi_startproc
    /* Reading MXCSR is the slowest step of a switch: start it first. */
    stmxcsr CTX_MXCSR(%rdi)
    fnstcw  CTX_FPUCW(%rdi)
    /* Resume later as this call's return: at the return address, with it
       popped off the stack. */
    movq    (%rsp), %rcx
    movq    %rcx, CTX_RIP(%rdi)
    leaq    8(%rsp), %rcx
    movq    %rcx, CTX_RSP(%rdi)
    movq    %rbx, CTX_RBX(%rdi)
    movq    %rbp, CTX_RBP(%rdi)
    movq    %r12, CTX_R12(%rdi)
    movq    %r13, CTX_R13(%rdi)
    movq    %r14, CTX_R14(%rdi)
    movq    %r15, CTX_R15(%rdi)

    movq    CTX_RBX(%rsi), %rbx
    movq    CTX_RBP(%rsi), %rbp
    movq    CTX_R12(%rsi), %r12
    movq    CTX_R13(%rsi), %r13
    movq    CTX_R14(%rsi), %r14
    movq    CTX_R15(%rsi), %r15
    /* Loading the controls stalls the floating-point units, and fibers
       nearly always share them: load only what differs, out of the straight
       path. The low six bits of MXCSR are exception flags, which a callee
       need not preserve. */
    movl    CTX_MXCSR(%rsi), %eax
    xorl    CTX_MXCSR(%rdi), %eax
    testl   $MXCSR_CONTROL_BITS, %eax
    jnz     3f
1:
    movzwl  CTX_FPUCW(%rsi), %eax
    cmpw    CTX_FPUCW(%rdi), %ax
    jne     4f
2:
    movq    CTX_RSP(%rsi), %rsp
    jmpq    *CTX_RIP(%rsi)
3:
    ldmxcsr CTX_MXCSR(%rsi)
    jmp     1b
4:
    fldcw   CTX_FPUCW(%rsi)
    jmp     2b
    .cfi_endproc
    .size   marl_fiber_swap, .-marl_fiber_swap

/*
 * First code of a fresh context: calls target(argument), r12 = target,
 * r13 = argument. There is no caller to return or unwind to; the undefined
 * return address tells unwinders that the stack ends here, so an exception
 * thrown and caught inside the fiber unwinds no further, and one that escapes
 * ends in std::terminate instead of walking into garbage.
 */
    .globl  marl_fiber_trampoline
    .hidden marl_fiber_trampoline
    .type   marl_fiber_trampoline, @function
    .p2align 4
marl_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    /* rbp is 0 here: pushing it ends frame-pointer chains, and realigns the
       stack to 16 bytes for the call. */
    pushq   %rbp
    movq    %rsp, %rbp
    movq    %r13, %rdi
    callq   *%r12
    ud2
    .cfi_endproc
    .size   marl_fiber_trampoline, .-marl_fiber_trampoline

#else
#error "the fiber context switch is written for x86-64 Linux only"
#endif

    .section .note.GNU-stack,"",@progbits

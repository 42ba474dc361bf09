// The execution context of one fiber: its saved machine state, its stack and
// its target function, and the switch between two contexts.
//
// A context runs only on the host thread that created or adopted it, and a
// switch happens only between contexts of one thread; nothing here locks.
#pragma once

#include "scheduler/allocator.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

extern "C" {

// What a switch keeps of a suspended context: everything the x86-64 System V
// calling convention asks a callee to preserve, the stack pointer and the
// resume address. A fresh context carries its target in r12 and the target's
// argument in r13. The layout is shared with the assembly.
struct marl_fiber_context {
    uintptr_t rbx;
    uintptr_t rbp;
    uintptr_t r12;
    uintptr_t r13;
    uintptr_t r14;
    uintptr_t r15;
    uintptr_t rsp;
    uintptr_t rip;
    uint32_t mxcsr;
    uint16_t fpucw;
};

// Prepares `context` so that its first resume runs target(argument) on the
// given stack, entered through marl_fiber_trampoline.
void marl_fiber_set_target(marl_fiber_context* context, void* stack, size_t stack_size, void (*target)(void*),
                           void* argument);

// Saves the running state into `from` and resumes `to`. Returns when another
// switch resumes `from`.
void marl_fiber_swap(marl_fiber_context* from, const marl_fiber_context* to);
}

namespace marl {

class FiberContext {
public:
    // The context of the calling thread's own stack. It owns no stack; its
    // state is filled when the thread first switches away from it.
    static Allocator::unique_ptr<FiberContext> create_from_current_thread(Allocator* allocator);

    // A context with a stack of `stack_size` bytes whose first resume calls
    // `target`. The target must never return: the stack has no caller.
    static Allocator::unique_ptr<FiberContext> create(Allocator* allocator, size_t stack_size,
                                                      std::function<void()>&& target);

    explicit FiberContext(Allocator* allocator);
    ~FiberContext();
    FiberContext(const FiberContext&) = delete;
    FiberContext& operator=(const FiberContext&) = delete;

    // Saves this (the running) context and resumes `to`; returns when some
    // switch resumes this context again.
    void switch_to(FiberContext* to);

    // As switch_to, for a context that will never be resumed: the sanitizers
    // may forget what they kept for it.
    void switch_to_and_forget(FiberContext* to);

private:
    static void enter(void* self) noexcept;
    void annotated_switch(FiberContext* to, bool resumes);
    void after_switch();

    Allocator* const allocator_;
    marl_fiber_context state_{};
    std::function<void()> target_;
    Allocation stack_;
    // Bounds of the stack this context runs on, for AddressSanitizer.
    const void* stack_bottom_ = nullptr;
    size_t stack_size_ = 0;
    void* asan_fake_stack_ = nullptr;
    // ThreadSanitizer's record of this context; the thread's own one for an
    // adopted thread.
    void* tsan_fiber_ = nullptr;
    bool owns_tsan_fiber_ = false;
};

#if !defined(VORN_SANITIZE_ADDRESS) && !defined(VORN_SANITIZE_THREAD)
inline void FiberContext::switch_to(FiberContext* to) { marl_fiber_swap(&state_, &to->state_); }

inline void FiberContext::switch_to_and_forget(FiberContext* to) { marl_fiber_swap(&state_, &to->state_); }
#endif

}  // namespace marl

/*
 * Creates fiber contexts, either adopting the calling thread's stack or allocating a new one, and
 * wraps the register swap with sanitizer notifications. A new context is primed so that its first
 * resume lands in enter, which runs the stored target on the new stack. In sanitizer builds each
 * switch is announced before the swap and completed by whichever context resumes, on its own
 * stack. Without sanitizers, the header's inline switches call the swap directly.
 */
#include "scheduler/fiber_context.hpp"

#include "scheduler/sanitizers.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <exception>

// The assembly addresses these fields by fixed offsets.
static_assert(offsetof(marl_fiber_context, rbx) == 0);
// The registers are eight bytes each, so r12, the third, sits at 2 * 8 = 16. A reordered field
// must fail here rather than corrupt a switch.
static_assert(offsetof(marl_fiber_context, r12) == 16);
static_assert(offsetof(marl_fiber_context, rsp) == 48);
static_assert(offsetof(marl_fiber_context, rip) == 56);
static_assert(offsetof(marl_fiber_context, mxcsr) == 64);
static_assert(offsetof(marl_fiber_context, fpucw) == 68);

namespace marl {
namespace {

// The bounds of the calling thread's stack, which AddressSanitizer must know
// before another fiber switches back to it.
[[maybe_unused]] void current_thread_stack(const void** bottom, size_t* size) {
    pthread_attr_t attributes;
    // On failure the outputs keep the caller's values, which for a new context are null and zero.
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return;
    }
    void* address = nullptr;
    size_t length = 0;
    if (pthread_attr_getstack(&attributes, &address, &length) == 0) {
        *bottom = address;
        *size = length;
    }
    // Runs even when the bounds could not be read, since the attributes were already initialized.
    pthread_attr_destroy(&attributes);
}

}  // namespace

FiberContext::FiberContext(Allocator* allocator) : allocator_(allocator) {}

FiberContext::~FiberContext() {
#if defined(VORN_SANITIZE_THREAD)
    // An adopted thread's record belongs to the thread, so only a record made by create is
    // destroyed.
    if (owns_tsan_fiber_) {
        __tsan_destroy_fiber(tsan_fiber_);
    }
#endif
    // Null for an adopted thread. The context must not be running when destroyed, because its
    // stack goes with it.
    if (stack_.ptr != nullptr) {
        allocator_->free(stack_);
    }
}

Allocator::unique_ptr<FiberContext> FiberContext::create_from_current_thread(Allocator* allocator) {
    auto context = allocator->make_unique<FiberContext>(allocator);
#if defined(VORN_SANITIZE_ADDRESS)
    current_thread_stack(&context->stack_bottom_, &context->stack_size_);
#endif
#if defined(VORN_SANITIZE_THREAD)
    context->tsan_fiber_ = __tsan_get_current_fiber();
#endif
    return context;
}

Allocator::unique_ptr<FiberContext> FiberContext::create(Allocator* allocator, size_t stack_size,
                                                         std::function<void()>&& target) {
    auto context = allocator->make_unique<FiberContext>(allocator);
    AllocationRequest request;
    request.size = stack_size;
    request.alignment = 16;
    request.usage = AllocationUsage::stack;
    context->stack_ = allocator->allocate(request);
    context->target_ = std::move(target);
    context->stack_bottom_ = context->stack_.ptr;
    context->stack_size_ = stack_size;
    // The raw pointer stays valid when the returned unique_ptr moves, since the context itself
    // keeps its address.
    marl_fiber_set_target(&context->state_, context->stack_.ptr, stack_size, &FiberContext::enter, context.get());
#if defined(VORN_SANITIZE_THREAD)
    context->tsan_fiber_ = __tsan_create_fiber(0);
    context->owns_tsan_fiber_ = true;
#endif
    return context;
}

// Being noexcept, it turns an exception escaping the target into termination instead of unwinding
// past the stack's first frame.
void FiberContext::enter(void* self) noexcept {
    auto* context = static_cast<FiberContext*>(self);
    // A first resume starts here rather than after a swap, so the pending switch has to be
    // completed before the target runs.
    context->after_switch();
    context->target_();
    // The stack has no frame to return to.
    std::fputs("marl: a fiber's target function returned\n", stderr);
    std::terminate();
}

void FiberContext::after_switch() {
#if defined(VORN_SANITIZE_ADDRESS)
    const void* previous_bottom = nullptr;
    size_t previous_size = 0;
    // Uses the resumed context's own saved fake stack, which is null on its first run.
    __sanitizer_finish_switch_fiber(asan_fake_stack_, &previous_bottom, &previous_size);
#endif
}

#if defined(VORN_SANITIZE_ADDRESS) || defined(VORN_SANITIZE_THREAD)
void FiberContext::annotated_switch(FiberContext* to, [[maybe_unused]] bool resumes) {
#if defined(VORN_SANITIZE_ADDRESS)
    if (!resumes) {
        asan_fake_stack_ = nullptr;
    }
    // A null save slot tells AddressSanitizer that the departing context is finished, so its fake
    // stack can be released.
    __sanitizer_start_switch_fiber(resumes ? &asan_fake_stack_ : nullptr, to->stack_bottom_, to->stack_size_);
#endif
#if defined(VORN_SANITIZE_THREAD)
    // Comes right before the swap, so that later accesses are attributed to the target context.
    __tsan_switch_to_fiber(to->tsan_fiber_, 0);
#endif
    marl_fiber_swap(&state_, &to->state_);
    // Reached only once another switch resumes this context; this is again the running one.
    after_switch();
}

void FiberContext::switch_to(FiberContext* to) { annotated_switch(to, true); }

void FiberContext::switch_to_and_forget(FiberContext* to) { annotated_switch(to, false); }
#endif

}  // namespace marl

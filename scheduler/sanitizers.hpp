// The sanitizer runtimes' interface for code that switches stacks and hands
// locks between fibers. Declared here because the compiler runtime provides
// the functions but no header of this toolchain declares all of them.
#pragma once

#include <cstddef>

#if defined(VORN_SANITIZE_ADDRESS)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
}
#endif

#if defined(VORN_SANITIZE_THREAD)
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
void __tsan_mutex_pre_lock(void* addr, unsigned flags);
void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion);
int __tsan_mutex_pre_unlock(void* addr, unsigned flags);
void __tsan_mutex_post_unlock(void* addr, unsigned flags);
}
#endif

namespace marl::sanitizers {

// A mutex that stays locked across a fiber switch belongs, for
// ThreadSanitizer, to the fiber that locked it; these hand it from the fiber
// that switches away to the fiber that resumes.
inline void release_to_next_fiber([[maybe_unused]] void* mutex) {
#if defined(VORN_SANITIZE_THREAD)
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
#endif
}

inline void acquire_from_previous_fiber([[maybe_unused]] void* mutex) {
#if defined(VORN_SANITIZE_THREAD)
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
#endif
}

}  // namespace marl::sanitizers

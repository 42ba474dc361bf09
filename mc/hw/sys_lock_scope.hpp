// utils::sys_lock_scope_t: the firmware's scoped system lock, for critical
// sections that may nest (flash work, signalling other threads).
//
// Per device (thread-local to its sim thread): one mutex and one nesting
// depth, shared by all fibers of the device. Only the outermost scope takes
// and releases the lock; inner scopes count. In an interrupt handler the scope
// takes the interrupt variant of the lock and no mutex.
//
// A fiber must not block while it holds a scope (the system lock's rule).
#pragma once

#include <cstdint>

namespace utils {

class sys_lock_scope_t {
public:
    // Once per firmware start, before the first scope.
    static void init();
    // 0 while the lock is free.
    static uint32_t depth();

    sys_lock_scope_t();
    // Misuse of the RTOS lock raises from here, so that it ends the
    // simulation run rather than the process.
    ~sys_lock_scope_t() noexcept(false);
    sys_lock_scope_t(const sys_lock_scope_t&) = delete;
    sys_lock_scope_t& operator=(const sys_lock_scope_t&) = delete;
};

}  // namespace utils

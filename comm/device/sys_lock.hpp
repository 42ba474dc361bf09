// Lock helpers of the device transports: the wake-up signal of their threads
// inside the firmware's system-lock scope, and an RTOS mutex held for a scope.
//
// Threads: signal_thread from the device's firmware threads and interrupt
// handlers (the scope takes the lock the calling context must take);
// mutex_scope_t from firmware threads only.
#pragma once

#include "mc/hw/sys_lock_scope.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

namespace comm {

// Signals event `mask` to `thread` inside the firmware's system-lock scope,
// which nests: a transport may be fed from code that holds the lock already.
// Nothing for a thread that does not run.
inline void signal_thread(thread_t* thread, eventmask_t mask) {
    if (thread == nullptr) {
        return;
    }
    utils::sys_lock_scope_t lock;
    chEvtSignalI(thread, mask);
}

// Holds an RTOS mutex for a scope, released also when the scope unwinds.
class mutex_scope_t {
public:
    explicit mutex_scope_t(mutex_t& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~mutex_scope_t() { mutex_.unlock(); }
    mutex_scope_t(const mutex_scope_t&) = delete;
    mutex_scope_t& operator=(const mutex_scope_t&) = delete;

private:
    mutex_t& mutex_;
};

}  // namespace comm

// The system lock for a scope, in the variant of the calling context: the
// interrupt variant inside an interrupt handler, the thread variant elsewhere.
// The transports take it around their wake-up signals (chEvtSignalI).
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"

namespace comm {

class signal_lock_t {
public:
    signal_lock_t() : in_isr_(mock::is_in_interrupt_context) {
        if (in_isr_) {
            chSysLockFromISR();
        } else {
            chSysLock();
        }
    }
    ~signal_lock_t() {
        if (in_isr_) {
            chSysUnlockFromISR();
        } else {
            chSysUnlock();
        }
    }
    signal_lock_t(const signal_lock_t&) = delete;
    signal_lock_t& operator=(const signal_lock_t&) = delete;

private:
    const bool in_isr_;
};

// Signals event `mask` to `thread` under the system lock; nothing for a
// thread that does not run.
inline void signal_thread(thread_t* thread, eventmask_t mask) {
    if (thread == nullptr) {
        return;
    }
    signal_lock_t lock;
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

// The system lock for the length of a scope, taken the way the calling
// context must take it (the interrupt variant inside an interrupt handler),
// and only by the outermost scope of a nest: the controller's entry points
// are reached both from threads and from the control interrupt, and from
// inside one another.
//
// Threads: per device, like the RTOS lock it wraps; a fiber must not block
// while it holds it.
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"

namespace vorn {

class control_lock_t {
public:
    control_lock_t() : isr_(mock::is_in_interrupt_context), taken_(!mock::is_in_sys_lock) {
        if (!taken_) return;
        if (isr_) {
            chSysLockFromISR();
        } else {
            chSysLock();
        }
    }
    ~control_lock_t() {
        if (!taken_) return;
        if (isr_) {
            chSysUnlockFromISR();
        } else {
            chSysUnlock();
        }
    }
    control_lock_t(const control_lock_t&) = delete;
    control_lock_t& operator=(const control_lock_t&) = delete;

private:
    bool isr_;
    bool taken_;
};

}  // namespace vorn

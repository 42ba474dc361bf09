/*
 * Nests by counting: the first scope takes the lock and sets the depth to 1, later ones only add
 * to it, and the destructor gives the lock back when the depth returns to 0.
 */
#include "mc/hw/sys_lock_scope.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

namespace utils {
namespace {

APP_MODULE_LOCAL thread_local constinit mutex_t lock_mutex{};
APP_MODULE_LOCAL thread_local constinit uint32_t lock_depth = 0;

}  // namespace

void sys_lock_scope_t::init() { lock_mutex.init(); }

uint32_t sys_lock_scope_t::depth() { return lock_depth; }

sys_lock_scope_t::sys_lock_scope_t() {
    if (lock_depth > 0) {
        ++lock_depth;
        return;
    }
    if (mock::is_in_interrupt_context) {
        chSysLockFromISR();
    } else {
        // Waiting for the mutex yields to other fibers, so it has to come before the system lock.
        while (!lock_mutex.trylock()) {
            chThdYield();
        }
        chSysLock();
    }
    lock_depth = 1;
}

sys_lock_scope_t::~sys_lock_scope_t() noexcept(false) {
    if (lock_depth == 0 || --lock_depth > 0) {
        return;
    }
    if (mock::is_in_interrupt_context) {
        chSysUnlockFromISR();
    } else {
        lock_mutex.unlock();
        chSysUnlock();
    }
}

}  // namespace utils

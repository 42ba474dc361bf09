/*
 * Maps the firmware's thread, sleep, event, system-lock and mutex calls onto the simulation
 * context of the calling host thread. Sleeps and yields end in the context's blockThreadFor, which
 * takes a duration in simulated time. The system lock and the interrupt context are two
 * thread-local flags that are checked and set, so a call in the wrong state throws instead of
 * waiting. The mutex builds on the same pieces: a contended lock queues the fiber id and polls
 * through poll_yield until its turn comes.
 */
#include "mock/ChibiOS/ch_thread.hpp"

#include "mock/ChibiOS/ch_time.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/scope_exit.hpp"
#include "app_utils/thread_local_address.hpp"

#include <algorithm>
#include <limits>

namespace mock {

APP_MODULE_LOCAL constinit thread_local bool is_in_interrupt_context = false;
APP_MODULE_LOCAL constinit thread_local bool is_in_sys_lock = false;

namespace {

using threads::sim_thread_t;
using threads::ThreadSimulationContext;

ThreadSimulationContext& context() { return *ThreadSimulationContext::instance(); }

// The cast is unchecked, so the pointer must refer to a sim_thread_t.
sim_thread_t* as_sim_thread(thread_t* thread) { return static_cast<sim_thread_t*>(thread); }

// n units of `unit_us` microseconds, saturating instead of overflowing.
std::chrono::microseconds scaled(int64_t n, int64_t unit_us) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    // Dividing the limit avoids the overflow that a test on the product would cause. For seconds,
    // unit_us is 1'000'000 and the largest n still multiplied is 9'223'372'036'854; one more
    // returns max. unit_us must be positive.
    if (n > max / unit_us) {
        return std::chrono::microseconds(max);
    }
    if (n < min / unit_us) {
        return std::chrono::microseconds(min);
    }
    return std::chrono::microseconds(n * unit_us);
}

// One system tick: the poll period while no interrupt emulation has set one.
constexpr std::chrono::microseconds system_tick{1'000'000 / CH_CFG_ST_FREQUENCY};

}  // namespace

InterruptContextSwitch::InterruptContextSwitch(bool& in_interrupt) : in_interrupt_(in_interrupt) {
    // Handlers do not nest. The throw leaves the flag set for the outer handler, since the
    // destructor does not run for an object whose constructor threw.
    if (in_interrupt_) {
        APP_THROW(app_utils::Exception, "already in ISR context");
    }
    in_interrupt_ = true;
}

bool wait_event(thread_t* thread, std::chrono::microseconds d) { return as_sim_thread(thread)->wait_event(d); }

void poll_yield() {
    ThreadSimulationContext& ctx = context();
    const std::chrono::microseconds period = ctx.latestInterruptDuration();
    ctx.blockThreadFor(period.count() > 0 ? period : system_tick);
}

}  // namespace mock

using mock::is_in_interrupt_context;
using mock::is_in_sys_lock;

thread_t* chThdCreateStatic(void* /*working_area*/, size_t /*size*/, tprio_t prio, tfunc_t entry, void* arg) {
    return mock::threads::ThreadSimulationContext::instance()->createThread(prio, arg, entry);
}

void chThdRelease(thread_t* thread) {
    mock::threads::sim_thread_t* sim_thread = static_cast<mock::threads::sim_thread_t*>(thread);
    // Goes through the context stored in the thread, not the caller's instance, so the pointer
    // must not be null.
    sim_thread->context->destroyThread(sim_thread);
}

thread_t* chThdGetSelfX() { return mock::threads::ThreadSimulationContext::instance()->get_current_thread(); }

thread_t* chRegFirstThread() { return mock::threads::ThreadSimulationContext::instance()->firstThread(); }

// Since the previous thread is ignored, two walks interleaved in one context would share a
// position.
thread_t* chRegNextThread(thread_t* /*previous*/) {
    return mock::threads::ThreadSimulationContext::instance()->nextThread();
}

void chThdSleepSeconds(int64_t seconds) {
    mock::threads::ThreadSimulationContext::instance()->blockThreadFor(mock::scaled(seconds, 1'000'000));
}

void chThdSleepMilliseconds(int64_t milliseconds) {
    mock::threads::ThreadSimulationContext::instance()->blockThreadFor(mock::scaled(milliseconds, 1000));
}

void chThdSleepMicroseconds(int64_t microseconds) {
    mock::threads::ThreadSimulationContext::instance()->blockThreadFor(std::chrono::microseconds(microseconds));
}

void chThdSleep(uint32_t ticks) {
    mock::threads::ThreadSimulationContext::instance()->blockThreadFor(mock::sleep_ticks_duration(ticks));
}

void chThdSleepS(uint32_t ticks) { chThdSleep(ticks); }

// As a poll: the firmware yields in loops that wait for what only a later
// interrupt or sleeper brings (the sample sender waits for the timer's samples),
// and a yield of 0 before the first interrupt would hold its device's time
// where it stands for ever.
void chThdYield() { mock::poll_yield(); }

// Either flavour of system lock satisfies the check, as both set the same flag.
void chEvtSignalI(thread_t* thread, eventmask_t /*mask*/) {
    if (!is_in_sys_lock) {
        APP_THROW(app_utils::Exception, "not in lock state");
    }
    if (thread == nullptr) {
        APP_THROW(app_utils::Exception, "thread not initialized");
    }
    static_cast<mock::threads::sim_thread_t*>(thread)->signal_event();
}

void chEvtSignal(thread_t* thread, eventmask_t mask) {
    chSysLock();
    // A destructor releases the lock so that it is also dropped when chEvtSignalI throws for a
    // null thread; otherwise the next chSysLock would fail with "already locked".
    struct Unlock {
        ~Unlock() { chSysUnlock(); }
    } unlock;
    chEvtSignalI(thread, mask);
}

void chSysLock() {
    if (is_in_interrupt_context) {
        APP_THROW(app_utils::Exception, "in ISR context");
    }
    if (is_in_sys_lock) {
        APP_THROW(app_utils::Exception, "already locked");
    }
    is_in_sys_lock = true;
}

void chSysUnlock() {
    if (is_in_interrupt_context) {
        APP_THROW(app_utils::Exception, "in ISR context");
    }
    if (!is_in_sys_lock) {
        APP_THROW(app_utils::Exception, "not locked");
    }
    is_in_sys_lock = false;
}

// Shares its flag with chSysLock, so a handler that runs while its device holds the system lock
// gets an exception here.
void chSysLockFromISR() {
    if (!is_in_interrupt_context) {
        APP_THROW(app_utils::Exception, "not in ISR context");
    }
    if (is_in_sys_lock) {
        APP_THROW(app_utils::Exception, "already locked");
    }
    is_in_sys_lock = true;
}

void chSysUnlockFromISR() {
    if (!is_in_interrupt_context) {
        APP_THROW(app_utils::Exception, "not in ISR context");
    }
    if (!is_in_sys_lock) {
        APP_THROW(app_utils::Exception, "not locked");
    }
    is_in_sys_lock = false;
}

// ---------------------------------------------------------------------------
// mutex_t

// A macro, not a function: the error names the mutex operation that was
// misused as the place it was raised.
#define VORN_CHECK_MUTEX_USABLE()                                                            \
    do {                                                                                     \
        if (!initialised) {                                                                  \
            APP_THROW(app_utils::Exception, "mutex was not initialized");                    \
        }                                                                                    \
        if (is_in_interrupt_context) {                                                       \
            APP_THROW(app_utils::Exception, "should not be called in an interrupt context"); \
        }                                                                                    \
    } while (false)

void mutex_t::init() { initialised = true; }

void mutex_t::lock() {
    VORN_CHECK_MUTEX_USABLE();
    const uint32_t id = mock::threads::ThreadSimulationContext::instance()->get_current_thread_id();
    // The owner alone proves nothing, because unlock leaves the old id in place; it counts only
    // while locked is true.
    if (locked && owner == id) {
        APP_THROW(app_utils::Exception, id, "mutex is already locked");
    }
    // A free mutex with waiters still sends a newcomer to the queue, which keeps the order of
    // arrival.
    if (locked || num_waiters > 0) {
        queue_up(id);
        // Also when the wait ends in an exception (a reboot unwinds every fiber).
        const app_utils::scope_exit leave([this, id] { leave_queue(id); });
        // With A holding and B and C queued, A's unlock lets only B pass, since waiters[0] is B. B
        // then leaves the queue and sets locked without yielding in between, so C, now first,
        // finds the mutex held.
        while (locked || waiters[0] != id) {
            mock::poll_yield();
        }
    }
    owner = id;
    locked = true;
}

void mutex_t::queue_up(uint32_t id) {
    // Fibers held here have no place yet, so their order among themselves is not kept.
    while (num_waiters == max_waiters) {
        mock::poll_yield();
    }
    waiters[num_waiters++] = id;
}

void mutex_t::leave_queue(uint32_t id) {
    const auto end = waiters.begin() + num_waiters;
    const auto it = std::find(waiters.begin(), end, id);
    if (it == end) return;
    // Closes the gap and keeps the order: when 7 leaves 4, 7, 9, the queue becomes 4, 9. The stale
    // last slot lies beyond num_waiters and is overwritten by the next arrival.
    std::copy(it + 1, end, it);
    --num_waiters;
}

bool mutex_t::trylock() {
    VORN_CHECK_MUTEX_USABLE();
    if (locked || num_waiters > 0) {
        return false;
    }
    // With the mutex free and the queue empty, lock takes its direct path and does not poll.
    lock();
    return true;
}

void mutex_t::unlock() {
    VORN_CHECK_MUTEX_USABLE();
    if (!locked) {
        APP_THROW(app_utils::Exception, "mutex is not locked");
    }
    // The queue stays as it is: the first waiter sees the change at its next poll, and until then
    // num_waiters keeps lock and trylock callers from overtaking it.
    locked = false;
}

#undef VORN_CHECK_MUTEX_USABLE

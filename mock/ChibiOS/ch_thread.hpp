// The RTOS thread, event, lock and mutex calls of the firmware, served by the
// thread simulation context of the calling host thread.
//
// All state here is thread-local to the host thread, that is to one simulated
// device: its fibers share the system-lock and interrupt-context flags, and
// devices on other sim threads never see them. A fiber must therefore not
// block (sleep, yield, wait, lock a held mutex) while it holds the system lock
// or runs an interrupt handler.
//
// Misuse raises app_utils::Exception with a fixed message; inside the
// firmware that ends the simulation run.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "mock/thread_sim.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

using tprio_t = int32_t;
using eventmask_t = uint32_t;
using tfunc_t = void (*)(void*);

inline constexpr tprio_t IDLEPRIO = 1;
inline constexpr tprio_t LOWPRIO = 2;
inline constexpr tprio_t NORMALPRIO = 128;
inline constexpr tprio_t HIGHPRIO = 255;

// Threads and sleeping. The working area is not used; the caller names the
// returned thread.
thread_t* chThdCreateStatic(void* working_area, size_t size, tprio_t prio, tfunc_t entry, void* arg);
void chThdRelease(thread_t* thread);
// The running simulated thread; null in the main task, an interrupt loop, an
// injected task or on a plain host thread.
thread_t* chThdGetSelfX();
thread_t* chRegFirstThread();
// The argument is not used: the walk is the context's cursor.
thread_t* chRegNextThread(thread_t* previous);

void chThdSleepSeconds(int64_t seconds);
void chThdSleepMilliseconds(int64_t milliseconds);
void chThdSleepMicroseconds(int64_t microseconds);
// Whole milliseconds of the tick count (see mock::sleep_ticks_duration).
void chThdSleep(uint32_t ticks);
void chThdSleepS(uint32_t ticks);
// Waits one period of the latest simulated interrupt; before any interrupt
// emulation ran, one system tick (mock::poll_yield).
void chThdYield();

// Every signal is the same event: the mask is not used.
void chEvtSignalI(thread_t* thread, eventmask_t mask);
void chEvtSignal(thread_t* thread, eventmask_t mask);

void chSysLock();
void chSysUnlock();
void chSysLockFromISR();
void chSysUnlockFromISR();

// No recursion. Waiters queue in the order they came and the first of them
// takes the mutex once it is released, as the RTOS hands a released mutex to
// its first waiter: a thread that unlocks and locks again at once (a sender
// streaming packet after packet) cannot keep it from one that waits. A waiter
// polls for its turn once per interrupt period. A zero-initialised mutex must
// be init()ed before use.
struct mutex_t {
    // More waiters than this wait outside the queue until it has room.
    static constexpr uint32_t max_waiters = 16;

    bool initialised = false;
    bool locked = false;
    uint32_t owner = 0;  // fiber id of the holder
    // Fiber ids of the waiters, first come first.
    std::array<uint32_t, max_waiters> waiters{};
    uint32_t num_waiters = 0;

    void init();
    void lock();
    // False when locked, by whoever holds it, or when others wait for it.
    bool trylock();
    // Releases it whichever thread calls; the first waiter takes it next.
    void unlock();

private:
    // Takes the place of `id` at the end of the queue once there is room.
    void queue_up(uint32_t id);
    // Leaves the queue, wherever `id` stands in it.
    void leave_queue(uint32_t id);
};

namespace mock {

// constinit: other translation units read them directly, with no call to a
// thread-local initialiser on every access.
APP_MODULE_LOCAL extern thread_local constinit bool is_in_interrupt_context;
APP_MODULE_LOCAL extern thread_local constinit bool is_in_sys_lock;

// The lifetime of one interrupt handler's run. The interrupt emulation, which
// runs thousands of them per simulated second, hands in the calling sim
// thread's `is_in_interrupt_context` it looked up once.
class InterruptContextSwitch {
public:
    InterruptContextSwitch() : InterruptContextSwitch(is_in_interrupt_context) {}
    explicit InterruptContextSwitch(bool& in_interrupt);
    ~InterruptContextSwitch() { in_interrupt_ = false; }
    InterruptContextSwitch(const InterruptContextSwitch&) = delete;
    InterruptContextSwitch& operator=(const InterruptContextSwitch&) = delete;

private:
    bool& in_interrupt_;
};

// The thread's event: d > 0 waits at most that long in simulated time, d <= 0
// without limit; true when it was signalled.
bool wait_event(thread_t* thread, std::chrono::microseconds d);

// One turn of a polling loop (a held mutex, the firmware's scoped system
// lock): a yield of one interrupt period, or of one system tick while no
// interrupt emulation runs, so that a poll always lets simulated time move.
void poll_yield();

// Names of thread_t::state values; simulated threads always report 0.
inline constexpr const char* thread_state_names[] = {"WTSTART", "READY",   "SLEEPING", "SUSPENDED",
                                                     "WTEXIT",  "WTQUEUE", "WTOREVT",  "WTANDEVT",
                                                     "SNDMSGQ", "SNDMSG",  "WTMSG",    "FINAL"};

}  // namespace mock

#include "mc/threads/looping_thread.hpp"

#include "mc/hw/sys_lock_scope.hpp"
#include "mock/ChibiOS/ch_time.hpp"
#include "mock/firmware.hpp"

#include <chrono>

namespace {

// A HybridThread's wait: its period in ticks of 100 us. Whole milliseconds
// would turn every period between 10 and 19 ticks into 1 ms.
std::chrono::microseconds hybrid_wait(uint32_t period_ticks) {
    return std::chrono::microseconds(static_cast<int64_t>(period_ticks) * 1000000 / CH_CFG_ST_FREQUENCY);
}

}  // namespace

void LoopingThread::start(int prio) {
    if (running) {
        return;
    }
    running = true;
    // A loop stopped without waiting may still be on its last pass: it runs on.
    // A second thread would run the body beside it, and the first one's
    // release would take this object's thread away from the second.
    if (thread != nullptr) {
        thread->prio = prio;
        return;
    }
    thread = chThdCreateStatic(working_area, working_area_size, prio, &LoopingThread::run, this);
    thread->name = name;
}

void LoopingThread::stop(bool wait) {
    running = false;
    if (wait) {
        wait_until_released();
    }
}

void LoopingThread::run(void* self) { static_cast<LoopingThread*>(self)->run_loop(); }

void LoopingThread::wait_until_released() {
    while (thread != nullptr) {
        chThdSleepMilliseconds(1);
    }
}

void LoopingThread::release() {
    chThdRelease(thread);
    thread = nullptr;
}

void PeriodicThread::run_loop() {
    while (running) {
        run_inside_loop();
        if (period > 0) {
            chThdSleepMicroseconds(period);
        }
    }
    release();
}

// What the simulated USB link may use of a reader (mock/firmware.hpp).
static_assert(vorn::usb_reader_thread<HybridThread>);

void HybridThread::start(int prio) {
    if (running) {
        return;
    }
    armed = true;
    LoopingThread::start(prio);
}

void HybridThread::stop(bool wait) {
    {
        utils::sys_lock_scope_t lock;
        chEvtSignalI(thread, 0);
    }
    armed = false;
    running = false;
    if (wait) {
        wait_until_released();
    }
}

void HybridThread::run_loop() {
    while (running) {
        if (armed && period_ticks != 0) {
            mock::wait_event(thread, hybrid_wait(period_ticks));
            armed = true;
            if (!running) {
                break;
            }
        } else {
            armed = true;
        }
        run_inside_loop();
    }
    release();
}

void EventDrivenThread::stop(bool wait) {
    running = false;
    if (!wait) {
        return;
    }
    {
        utils::sys_lock_scope_t lock;
        chEvtSignalI(thread, 1);
    }
    wait_until_released();
}

void EventDrivenThread::run_loop() {
    while (running) {
        mock::wait_event(thread, std::chrono::microseconds(0));
        if (!running) {
            break;
        }
        run_inside_loop();
    }
    running = false;
    release();
}

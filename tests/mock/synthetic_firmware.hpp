// A synthetic firmware for the simulation's tests and benchmark: threads
// sleeping 250 us, 1 ms, 10 ms and 100 ms and a timer-like interrupt loop
// every 33 us, started from a main that sleeps in 100 ms steps for ever.
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/thread_sim.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <set>
#include <vector>

namespace vorn::testing {

using std::chrono::microseconds;

// What the synthetic firmware has done; read by host threads.
struct SyntheticCounts {
    std::atomic<uint64_t> boots{0};
    std::atomic<uint64_t> interrupts{0};
    std::atomic<uint64_t> wakes[4] = {};
};

inline constexpr int64_t synthetic_thread_periods_us[4] = {250, 1000, 10'000, 100'000};
inline constexpr int64_t synthetic_interrupt_period_us = 33;

namespace detail {

struct periodic_thread_t {
    int64_t period_us = 0;
    std::atomic<uint64_t>* wakes = nullptr;
};

inline void periodic_thread(void* arg) {
    auto* self = static_cast<periodic_thread_t*>(arg);
    for (;;) {
        self->wakes->fetch_add(1, std::memory_order_relaxed);
        chThdSleepMicroseconds(self->period_us);
    }
}

}  // namespace detail

// The firmware's main: starts the four threads and the interrupt loop, then
// sleeps in 100 ms steps for ever, as device firmware does. Its globals are
// thread-local, as on a device.
inline std::function<void()> synthetic_firmware(SyntheticCounts& counts,
                                                int64_t interrupt_period_us = synthetic_interrupt_period_us) {
    return [&counts, interrupt_period_us] {
        counts.boots.fetch_add(1);
        thread_local detail::periodic_thread_t threads[4];
        static const char* const names[4] = {"fast", "control", "leds", "slow"};
        for (int i = 0; i < 4; ++i) {
            threads[i] = {synthetic_thread_periods_us[i], &counts.wakes[i]};
            chThdCreateStatic(nullptr, 0, NORMALPRIO, detail::periodic_thread, &threads[i])->name = names[i];
        }
        ::mock::threads::ThreadSimulationContext::registerInterruptTask([&counts, interrupt_period_us] {
            auto* context = ::mock::threads::ThreadSimulationContext::instance();
            for (;;) {
                {
                    ::mock::InterruptContextSwitch isr;
                    counts.interrupts.fetch_add(1, std::memory_order_relaxed);
                }
                context->scheduleNextInterruptIn(microseconds(interrupt_period_us));
            }
        });
        for (;;) {
            chThdSleepMilliseconds(100);
        }
    };
}

// The simulated instants (us) in (from, to] at which the synthetic firmware
// has a fiber time-out, one step each.
inline std::set<int64_t> synthetic_instants(int64_t from, int64_t to,
                                            int64_t interrupt_period_us = synthetic_interrupt_period_us) {
    std::set<int64_t> instants;
    std::vector<int64_t> periods(std::begin(synthetic_thread_periods_us), std::end(synthetic_thread_periods_us));
    periods.push_back(interrupt_period_us);
    for (int64_t period : periods) {
        for (int64_t t = period; t <= to; t += period) {
            if (t > from) {
                instants.insert(t);
            }
        }
    }
    return instants;
}

}  // namespace vorn::testing

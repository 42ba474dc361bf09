// The simulated free-running tick timer of the MCU (the firmware's chrono
// timer): it counts the device's simulated time at the tick frequency while
// started, from the start of the simulation, wrapping at 2^32 ticks (about
// every 15.3 s). Thread-local to the device's sim thread.
#pragma once

#include <cmath>
#include <cstdint>

namespace chrono_timer {

// Ticks per second, 2.8e8: the timer runs at ceil(27.5) x 10 MHz.
inline const float tick_frequency = std::ceil(27.5f) * 10.0f * 1e6f;

void init();
void deinit();
// 0 while not started.
uint32_t ticks_now();
// The count at a simulated time, whether started or not: exact, truncated
// toward zero, modulo 2^32.
uint32_t ticks_at(int64_t nanoseconds);

}  // namespace chrono_timer

// The simulated free-running tick timer of the MCU (the firmware's chrono
// timer): it counts the device's simulated time at the tick frequency while
// started, from the start of the simulation, wrapping at 2^32 ticks (about
// every 15.3 s). Thread-local to the device's sim thread.
#pragma once

#include <cstdint>

namespace chrono_timer {

// Ticks per second: the timer runs at ceil(27.5) x 10 MHz, 280 MHz. The count is
// made in integers from tick_hz; the firmware divides by the single-precision
// tick_frequency, the same figure, which single precision holds exactly.
inline constexpr int64_t tick_hz = 280'000'000;
inline constexpr float tick_frequency = static_cast<float>(tick_hz);
static_assert(static_cast<int64_t>(tick_frequency) == tick_hz, "the tick frequency is exact in single precision");

void init();
void deinit();
// 0 while not started.
uint32_t ticks_now();
// The count at a simulated time, whether started or not: exact, truncated
// toward zero, modulo 2^32.
uint32_t ticks_at(int64_t nanoseconds);

}  // namespace chrono_timer

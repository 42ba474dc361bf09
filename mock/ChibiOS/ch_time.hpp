// The RTOS system time, computed from the calling device's simulated time (the
// system clock on a host thread that runs no simulation).
//
// Ticks are the exact floor of the simulated time in 100 us steps, as the
// MCU's tick counter counts: the 32-bit system time wraps after 2^32 ticks
// (about 4.97 days) while the 64-bit time stamp counts on.
#pragma once

#include <chrono>
#include <cstdint>

using systime_t = uint32_t;
using sysinterval_t = uint32_t;
using systimestamp_t = uint64_t;

inline constexpr uint32_t CH_CFG_ST_FREQUENCY = 10000;
// The count is the floor of whole ticks of nanoseconds (ch_time.cpp): a tick that
// were no whole number of nanoseconds would drift from the MCU's counter.
static_assert(1'000'000'000 % CH_CFG_ST_FREQUENCY == 0, "a tick is a whole number of nanoseconds");

systime_t chVTGetSystemTimeX();
systime_t chVTGetSystemTime();
// Modulo 2^32, so a span across the wrap of the tick count stays small.
sysinterval_t chVTTimeElapsedSinceX(systime_t start);
// Requires the system lock.
systimestamp_t chVTGetTimeStampI();
systimestamp_t chVTGetTimeStamp();

namespace mock {

// Ticks of a time given in nanoseconds since the start of the simulation.
uint64_t ticks_from_nanoseconds(int64_t nanoseconds);

// What a sleep of `ticks` lasts: whole milliseconds, the fraction dropped, and
// a request above 2^32 - 1 us wrapped as on the MCU.
std::chrono::microseconds sleep_ticks_duration(uint32_t ticks);

}  // namespace mock

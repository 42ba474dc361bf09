#include "mc/hw/chrono_timer.hpp"

namespace chrono_timer {

float time_elapsed(uint32_t start, uint32_t end) {
    // No ticks are no time (+0 us, as the quotient gives); the control
    // interrupt's stopwatch reads such spans twice per interrupt.
    if (end == start) {
        return 0.0f;
    }
    return static_cast<float>(end - start) / tick_frequency * 1e6f;
}

float time_elapsed_since(uint32_t start) { return time_elapsed(start, ticks_now()); }

float time_elapsed_update(uint32_t& last) {
    const uint32_t now = ticks_now();
    const float elapsed = time_elapsed(last, now);
    last = now;
    return elapsed;
}

StopWatch::StopWatch() : start_(ticks_now()) {}

float StopWatch::time_elapsed() const { return time_elapsed_since(start_); }

float StopWatch::time_elapsed_reset() { return time_elapsed_update(start_); }

}  // namespace chrono_timer

#include "mock/mc/chrono_timer.hpp"

#include "mock/thread_sim.hpp"

#include <chrono>

namespace chrono_timer {

constinit thread_local bool _is_started = false;

namespace {

// The firmware reads the count several times in each interrupt, and
// simulated time does not move within one: the last conversion is kept with
// the time it was made for, and a read at the same time returns it. (The
// initial -1 ns converts to the initial 0 ticks.)
struct last_reading_t {
    int64_t nanoseconds = -1;
    uint32_t ticks = 0;
};
constinit thread_local last_reading_t last_reading;

uint32_t ticks_at(int64_t nanoseconds) {
    const auto t = static_cast<float>(nanoseconds);
    const float tick_ns = (1.0f / tick_frequency) * 1e9f;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t / tick_ns)));
}

}  // namespace

void init() { _is_started = true; }

void deinit() { _is_started = false; }

uint32_t ticks_now() {
    if (!_is_started) {
        return 0;
    }
    const auto now = mock::threads::ThreadSimulationContext::instance()->timeNow().time_since_epoch();
    const int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    last_reading_t& last = last_reading;
    if (nanoseconds != last.nanoseconds) {
        last.ticks = ticks_at(nanoseconds);
        last.nanoseconds = nanoseconds;
    }
    return last.ticks;
}

}  // namespace chrono_timer

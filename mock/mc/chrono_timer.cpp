#include "mock/mc/chrono_timer.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mock/thread_sim.hpp"

#include <chrono>

namespace chrono_timer {

namespace {

// The timer's state per device. The firmware reads the count several times in
// each interrupt, and simulated time does not move within one: the last
// conversion is kept with the time it was made for, and a read at the same
// time returns it. (The initial -1 ns converts to the initial 0 ticks.) One
// block, so that a read looks it up once.
struct chrono_state_t {
    bool started = false;
    int64_t nanoseconds = -1;
    uint32_t ticks = 0;
};
APP_MODULE_LOCAL constinit thread_local chrono_state_t chrono_state;

uint32_t ticks_at(int64_t nanoseconds) {
    const auto t = static_cast<float>(nanoseconds);
    const float tick_ns = (1.0f / tick_frequency) * 1e9f;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t / tick_ns)));
}

}  // namespace

void init() { chrono_state.started = true; }

void deinit() { chrono_state.started = false; }

uint32_t ticks_now() {
    chrono_state_t& state = app_utils::keep_address(chrono_state);
    if (!state.started) {
        return 0;
    }
    const auto now = mock::threads::ThreadSimulationContext::instance()->timeNow().time_since_epoch();
    const int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    if (nanoseconds != state.nanoseconds) {
        state.ticks = ticks_at(nanoseconds);
        state.nanoseconds = nanoseconds;
    }
    return state.ticks;
}

}  // namespace chrono_timer

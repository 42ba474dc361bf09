#include "mock/mc/chrono_timer.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mock/thread_sim.hpp"

#include <chrono>
#include <numeric>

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

// The ratio of ticks to nanoseconds in lowest terms (7 ticks per 25 ns).
constexpr int64_t ticks_per_step = tick_hz / std::gcd(tick_hz, int64_t{1'000'000'000});
constexpr int64_t nanoseconds_per_step = 1'000'000'000 / std::gcd(tick_hz, int64_t{1'000'000'000});
static_assert(ticks_per_step == 7 && nanoseconds_per_step == 25);

}  // namespace

// In integers, where the MCU's timer counts exactly: a single-precision
// quotient of float nanoseconds steps by more than a tick from 60 ms of
// simulated time on and by a quarter of a millisecond after half an hour,
// while the firmware takes its control period and its encoder speed from the
// difference of two counts. Split so that no product overflows.
uint32_t ticks_at(int64_t nanoseconds) {
    const int64_t steps = nanoseconds / nanoseconds_per_step;
    const int64_t rest = nanoseconds % nanoseconds_per_step;
    const int64_t ticks = steps * ticks_per_step + rest * ticks_per_step / nanoseconds_per_step;
    return static_cast<uint32_t>(static_cast<uint64_t>(ticks));
}

void init() { chrono_state.started = true; }

void deinit() { chrono_state.started = false; }

uint32_t ticks_now() {
    chrono_state_t& state = app_utils::keep_address(chrono_state);
    if (!state.started) {
        return 0;
    }
    const int64_t nanoseconds = mock::threads::ThreadSimulationContext::instance()->deviceTimeNs();
    if (nanoseconds != state.nanoseconds) {
        state.ticks = ticks_at(nanoseconds);
        state.nanoseconds = nanoseconds;
    }
    return state.ticks;
}

}  // namespace chrono_timer

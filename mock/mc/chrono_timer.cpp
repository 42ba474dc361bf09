#include "mock/mc/chrono_timer.hpp"

#include "mock/thread_sim.hpp"

#include <chrono>

namespace chrono_timer {

constinit thread_local bool _is_started = false;

void init() { _is_started = true; }

void deinit() { _is_started = false; }

uint32_t ticks_now() {
    if (!_is_started) {
        return 0;
    }
    const auto now = mock::threads::ThreadSimulationContext::instance()->timeNow().time_since_epoch();
    const auto t = static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    const float tick_ns = (1.0f / tick_frequency) * 1e9f;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t / tick_ns)));
}

}  // namespace chrono_timer

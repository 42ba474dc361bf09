// The device's time for its log lines: the simulated time of the calling sim
// thread's simulation, 0 on a thread without one.
#pragma once

#include "mock/sim_log.hpp"

#include <chrono>

namespace comm {

inline std::chrono::microseconds simulation_time() {
    const vorn::sim_clock* clock = ::mock::log::sim_clock;
    return clock == nullptr ? std::chrono::microseconds(0) : vorn::sim_clock::time_since_start(clock->time_now());
}

}  // namespace comm

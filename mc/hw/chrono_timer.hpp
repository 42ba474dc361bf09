// Elapsed time on the chrono timer's free-running tick count (see
// mock/mc/chrono_timer.hpp): tick differences are taken modulo 2^32, so a span
// across the wrap stays right as long as it is shorter than the wrap period.
#pragma once

#include "mock/mc/chrono_timer.hpp"

#include <cstdint>

namespace chrono_timer {

// Microseconds from `start` to `end`.
float time_elapsed(uint32_t start, uint32_t end);
float time_elapsed_since(uint32_t start);
// Microseconds since `last`; `last` becomes now.
float time_elapsed_update(uint32_t& last);

class StopWatch {
public:
    StopWatch();
    float time_elapsed() const;
    float time_elapsed_reset();

private:
    uint32_t start_;
};

}  // namespace chrono_timer

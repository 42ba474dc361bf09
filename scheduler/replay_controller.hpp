// The fiber scheduler's clock and idle step.
//
// A scheduler configured with a replay controller keeps its time on the
// controller's clock, and when none of its fibers can run it does not sleep: it
// asks the controller to step time to the earliest fiber time-out. A simulated
// device's controller moves its simulated clock in that step.
#pragma once

#include <chrono>

namespace marl {

// Time points of the scheduler: the system clock's epoch, nanoseconds.
using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class ReplayController {
public:
    virtual ~ReplayController() = default;

    // The current time. Called on the worker's thread, without the worker
    // mutex, by every timed wait and every step.
    virtual time_point time_now() const = 0;

    // Called on the worker's thread, without the worker mutex, when no fiber
    // can run; `next` is the earliest fiber time-out. The step may enqueue
    // tasks on the same worker and should move time_now() towards `next`.
    // True continues the run; false ends it: the worker's main fiber resumes
    // and the fiber that asked is abandoned.
    virtual bool replay_step(time_point next) = 0;
};

}  // namespace marl

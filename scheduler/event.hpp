// marl::Event: the one blocking primitive that fibers and host threads share.
//
// A waiter on a fiber gives its host thread to the other fibers while it waits
// (in the scheduler's time, so in simulated time under a replay controller); a
// waiter on an ordinary thread blocks on a condition variable. A signal from
// either kind of thread wakes either kind of waiter.
//
// Auto mode: a signal releases one waiter, the newest fiber waiter first, and
// the wait that returns consumes it. Manual mode: the signal stays set until
// cleared and releases every waiter.
//
// Copies share one state, which lives until the last copy is gone. Any thread
// may call anything. Lock order: the event mutex, then the waiter-list mutex,
// then (inside Fiber::notify) the waiting fiber's worker mutex.
#pragma once

#include "scheduler/allocator.hpp"
#include "scheduler/replay_controller.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace marl {

class Event {
public:
    enum class Mode : uint8_t {
        Auto = 0,
        Manual = 1,
    };

    explicit Event(Mode mode = Mode::Auto, bool initial_state = false, Allocator* allocator = Allocator::Default);

    // Sets the event and wakes waiters; a second signal wakes nobody.
    void signal() const;
    void clear() const;
    // Whether the event is set; never consumes the signal.
    bool is_signalled() const;

    // Blocks until the event is signalled.
    void wait() const;

    // Blocks until the event is signalled (true) or `duration` has passed in
    // the scheduler's time (false; the signalled state is left alone). A
    // fiber whose deadline comes in the same step as the signal gets false,
    // and the signal stays for the next wait.
    bool wait_for(std::chrono::nanoseconds duration) const;

    // Forgets the fibers waiting on the event without waking them. A fiber
    // forgotten this way is never resumed through this event.
    void clear_waiters() const;

    class Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace marl

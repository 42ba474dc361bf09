#pragma once
// A clock that only moves when told to, for tests that assert time-out rules
// exactly.
//
//   advance(d)               the test moves time forward and wakes sleepers;
//   sleep with a predicate   waits until time reaches its end, or until it is
//                            woken while the predicate holds (checked first,
//                            as a condition variable does);
//   sleep without predicate  the caller drives time: the clock jumps to the
//                            sleep's end at once (like a simulation with
//                            nothing else to do).
// The endpoint's reader sleeps with a predicate, so its passes happen exactly
// when the test advances the clock; wait_for_sleepers tells when they are done.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "comm/time_source.hpp"

namespace vorn::testing {

class ManualTimeSource : public vorn::TimeSourceInterface {
public:
    // Starts at an arbitrary, fixed time, or at `start`.
    ManualTimeSource();
    explicit ManualTimeSource(time_point start);

    time_point time_now() const override;
    void sleep_for(microseconds duration) const override;
    bool sleep_for(microseconds duration, const std::function<bool()>& stop) const override;
    void sleep_until(time_point deadline) const override;
    bool sleep_until(time_point deadline, const std::function<bool()>& stop) const override;
    void notify_waiting_threads() const override;

    void advance(std::chrono::nanoseconds d) const;
    // Sets the clock back to `t`, as a simulation's fresh start does, and ends the
    // sleeps under way; the one move that goes back.
    void start_again_at(time_point t) const;
    // Blocks (real time, at most 10 s) until `count` threads sleep on this
    // clock with a predicate and have looked at the clock since its last move.
    // False when that did not happen in time.
    bool wait_for_sleepers(size_t count) const;
    // advance(d), then wait_for_sleepers(count).
    bool step(std::chrono::nanoseconds d, size_t count = 1) const;

private:
    bool sleep_until_with(time_point deadline, const std::function<bool()>& stop) const;
    void move_to(time_point t) const;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // time moved, a notify, or a sleeper settled
    mutable time_point now;
    mutable uint64_t epoch = 0;  // bumped by every move of the clock
    mutable uint64_t notifications = 0;
    mutable size_t settled = 0;  // sleepers waiting that have seen the current epoch
};

}  // namespace vorn::testing

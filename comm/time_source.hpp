#pragma once
// The clock of the host endpoint. The endpoint never reads the system clock or
// sleeps by itself: it asks its time source, so that a simulation can replace
// the real clock with its own and every wait and time-out of a link then runs
// in simulated time.

#include <chrono>
#include <functional>

namespace vorn {

class TimeSourceInterface {
public:
    using clock = std::chrono::system_clock;
    using time_point = std::chrono::time_point<clock, std::chrono::nanoseconds>;
    using microseconds = std::chrono::microseconds;

    // The clock's present time; never runs backwards.
    virtual time_point time_now() const = 0;
    // Blocks the caller for that much of the clock's time.
    virtual void sleep_for(microseconds duration) const = 0;
    // Blocks for at most that much of the clock's time; may return earlier when
    // woken with `stop` true. Returns stop() evaluated at the end.
    virtual bool sleep_for(microseconds duration, const std::function<bool()>& stop) const = 0;
    virtual void sleep_until(time_point deadline) const = 0;
    virtual bool sleep_until(time_point deadline, const std::function<bool()>& stop) const = 0;
    // Wakes every thread sleeping on this clock so that it re-checks its stop
    // predicate.
    virtual void notify_waiting_threads() const = 0;
    virtual ~TimeSourceInterface() = default;
};

// The real clock. Stateless: one instance may serve any number of threads.
// It never wakes early: a sleep with a stop predicate lasts its whole length.
class TimeSource : public TimeSourceInterface {
public:
    time_point time_now() const override;
    void sleep_for(microseconds duration) const override;
    bool sleep_for(microseconds duration, const std::function<bool()>& stop) const override;
    void sleep_until(time_point deadline) const override;
    bool sleep_until(time_point deadline, const std::function<bool()>& stop) const override;
    void notify_waiting_threads() const override {}
};

}  // namespace vorn

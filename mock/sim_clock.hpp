// The simulated time of one simulated device.
//
// Only the device's sim thread moves it in normal running (once per step);
// host threads move it at a fresh start and when two simulations are brought
// into lock-step. Host threads wait on it for simulated time to pass, and every
// wait returns after at most 3 s of real (steady) time, reached or not, so a
// paused, stopped or slow simulation never blocks a host thread for longer.
//
// Time points count nanoseconds from epoch 0, the start of the simulation;
// durations are signed microseconds, and nanoseconds convert to them by
// truncating toward zero.
//
// Runs: the clock also says which run of the device's firmware it times and
// where on it that run began. A fresh start and a reboot each begin one; the
// firmware's own clocks (its system ticks, its MCU timer) count from where its
// run began, as an MCU's count from its boot, whatever the simulation does
// with the clock around it. The count is moved once the run's clock is in
// place: a reader that reads the count before the time and sees a new run sees
// that run's clock. A lock-step jump before the firmware starts (a member
// joining its set-up) moves the run's beginning along.
//
// Threads: any thread may read the time at any moment without the mutex. The
// time, the waiter counts and the earliest target of the waiters are
// sequentially consistent atomics: set_time stores the time before it reads
// them, and a waiter counts itself and its target before it first reads the
// time, so a waiter either sees the new time or is notified.
//
// Who a step wakes: every waiter once the earliest target is reached, so a
// host thread that waits for a millisecond of simulated time is not woken by
// each of the thirty steps in it. A step may also make a predicate true, so
// the waiters with a predicate (on a condition variable of their own) are
// woken by the steps in between too, at most once per predicate_wake_interval
// of steady time: at every step, a host reader idling on the clock would cost
// a fast simulation a fifth of its speed in wake-ups. A step whose wake the
// interval holds back owes it: the next due step pays it, and so does the sim
// thread (deliver_owed_wake) before it stands still, in a pause, at the end of
// the run or in a wait for real time or a partner, so that a predicate made
// true by the last step before it is not left asleep to the cap.
// notify_waiting_threads wakes every waiter at once. Predicates run on the
// waiting thread with the clock's mutex held and must not take it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

namespace vorn {

class sim_clock {
public:
    using duration = std::chrono::microseconds;
    using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    // Longest a single wait call blocks, in steady time.
    static constexpr std::chrono::nanoseconds max_wait{3'000'000'000};
    // Steps before the earliest target wake the waiters with a predicate at
    // most this often, in steady time.
    static constexpr std::chrono::nanoseconds predicate_wake_interval{1'000'000};

    // `wake_interval`: how often the steps before the earliest target wake
    // the waiters with a predicate at most.
    explicit sim_clock(std::chrono::nanoseconds wake_interval = predicate_wake_interval)
        : wake_interval_ns_(wake_interval.count()) {}
    sim_clock(const sim_clock&) = delete;
    sim_clock& operator=(const sim_clock&) = delete;

    time_point time_now() const { return time_point(std::chrono::nanoseconds(now_.load())); }

    static duration time_since_start(time_point point) { return time_diff(point, time_point()); }
    // (a - b), truncated toward zero to microseconds.
    static duration time_diff(time_point a, time_point b) { return std::chrono::duration_cast<duration>(a - b); }
    duration time_since(time_point point) const { return time_diff(time_now(), point); }
    static time_point to_time_point(duration since_start) { return time_point() + since_start; }
    // now + d, saturating: a wait "for ever" ends at the end of time instead
    // of wrapping into the past.
    static time_point saturating_add(time_point now, duration d);

    // Stores the time; wakes every waiter once the earliest target is
    // reached, the waiters with a predicate in between (see above). A step
    // nobody waits for takes no lock.
    void set_time(time_point now);
    void advance_time(const duration& step) { set_time(time_now() + step); }

    // Where the present run began, and how many runs there were (see above).
    time_point run_began() const { return time_point(std::chrono::nanoseconds(run_began_.load())); }
    uint64_t runs() const { return runs_.load(); }
    // The time since the present run began: what the firmware's clocks count.
    std::chrono::nanoseconds run_time() const { return time_now() - run_began(); }
    // Moves where the present run began: its firmware starts where a lock-step
    // jump after the count put the clock.
    void set_run_began(time_point at) { run_began_.store(at.time_since_epoch().count()); }
    // Counts a run that begins at `at`, where the clock stands.
    void begin_run(time_point at) {
        set_run_began(at);
        runs_.fetch_add(1);
    }

    // Lets other code hold the clock's mutex, which orders it against the
    // waiters' predicates.
    std::unique_lock<std::mutex> make_lock() const { return std::unique_lock<std::mutex>(mutex_); }

    // Makes waiters re-check their predicates without a change of time. Takes
    // the mutex only when a thread waits, so a flag set before the call is seen
    // by every waiter; must not be called with the mutex held.
    void notify_waiting_threads() const;
    // Wakes the waiters with a predicate if a step's wake was held back since
    // the last one; true when it did. Costs one load when nothing is owed;
    // must not be called with the mutex held.
    bool deliver_owed_wake();
    // Whether a step's wake is held back.
    bool wake_owed() const { return wake_owed_.load(std::memory_order_relaxed); }

    // Wait until the simulated time has advanced by `d` / reached `point`, at
    // most max_wait of steady time; a clock set back (a fresh start) ends the
    // wait at once. The predicate forms also end when the
    // predicate holds and return its value at the end.
    void sleep_for(duration d) const;
    bool sleep_for(duration d, const std::function<bool()>& predicate) const;
    void sleep_until(time_point point) const;
    bool sleep_until(time_point point, const std::function<bool()>& predicate) const;
    // Waits until the time has reached `point`, at most `real_limit` of steady
    // time (never more than max_wait); true when the time got there. A caller
    // that must stay responsive waits in such slices and decides between them
    // whether to go on.
    bool wait_until(time_point point, std::chrono::nanoseconds real_limit) const;

private:
    bool wait(bool relative, duration d, time_point point, const std::function<bool()>* predicate,
              std::chrono::nanoseconds real_limit = max_wait) const;
    // Whether a step is to wake the waiters with a predicate; counts the wake.
    bool predicate_wake_due();

    mutable std::mutex mutex_;
    mutable std::condition_variable predicate_condition_;  // waiters with a predicate
    mutable std::condition_variable target_condition_;     // waiters without one
    mutable std::atomic<int64_t> waiters_{0};
    mutable std::atomic<int64_t> predicate_waiters_{0};
    mutable std::vector<int64_t> targets_;  // of the waiters, nanoseconds; guarded by mutex_
    mutable std::atomic<int64_t> earliest_target_{std::numeric_limits<int64_t>::max()};
    const int64_t wake_interval_ns_;
    std::atomic<int64_t> next_predicate_wake_{0};  // steady nanoseconds
    std::atomic<bool> wake_owed_{false};
    std::atomic<int64_t> now_{0};  // nanoseconds since epoch 0
    std::atomic<int64_t> run_began_{0};
    std::atomic<uint64_t> runs_{0};
};

}  // namespace vorn

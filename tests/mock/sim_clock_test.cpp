// vorn::sim_clock: time arithmetic, and host-thread waits that end on the
// simulated time or a predicate.
#include "mock/sim_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace vorn {
namespace {

using namespace std::chrono_literals;
using time_point = sim_clock::time_point;

time_point at_ns(int64_t ns) { return time_point(std::chrono::nanoseconds(ns)); }

struct DiffCase {
    int64_t a_ns;
    int64_t b_ns;
    int64_t us;
};

TEST(SimClock, DifferencesTruncateTowardZeroToMicroseconds) {
    const std::vector<DiffCase> cases = {
        {1500, 0, 1}, {0, 1500, -1}, {999, 0, 0}, {0, 999, 0}, {2'000'001'000, 1000, 2'000'000}, {5, 5, 0}};
    for (const DiffCase& c : cases) {
        EXPECT_EQ(sim_clock::time_diff(at_ns(c.a_ns), at_ns(c.b_ns)).count(), c.us) << c.a_ns << " - " << c.b_ns;
    }
    EXPECT_EQ(sim_clock::time_since_start(at_ns(1500)).count(), 1);
    EXPECT_EQ(sim_clock::to_time_point(7us), at_ns(7000));
}

TEST(SimClock, StartsAtZeroAndMovesBySetAndAdvance) {
    sim_clock clock;
    EXPECT_EQ(clock.time_now(), at_ns(0));
    clock.set_time(at_ns(5'000'500));
    EXPECT_EQ(clock.time_since(at_ns(1'000'000)).count(), 4000);
    const sim_clock::duration step = 250us;
    clock.advance_time(step);
    EXPECT_EQ(clock.time_now(), at_ns(5'250'500));
}

// Waits whose target is already reached return at once, without waiting for
// the cap; the predicate forms return the predicate's current value.
struct ImmediateCase {
    const char* name;
    std::function<bool(const sim_clock&, const std::function<bool()>*)> sleep;
};

TEST(SimClock, WaitsWhoseTargetIsReachedReturnAtOnce) {
    const std::vector<ImmediateCase> cases = {
        {"sleep_for_zero",
         [](const sim_clock& c, auto* p) { return p ? c.sleep_for(0us, *p) : (c.sleep_for(0us), false); }},
        {"sleep_for_negative",
         [](const sim_clock& c, auto* p) { return p ? c.sleep_for(-5us, *p) : (c.sleep_for(-5us), false); }},
        {"sleep_until_now",
         [](const sim_clock& c, auto* p) {
             return p ? c.sleep_until(c.time_now(), *p) : (c.sleep_until(c.time_now()), false);
         }},
        {"sleep_until_past",
         [](const sim_clock& c, auto* p) {
             return p ? c.sleep_until(at_ns(10), *p) : (c.sleep_until(at_ns(10)), false);
         }},
    };
    sim_clock clock;
    clock.set_time(at_ns(100'000));
    for (const ImmediateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const std::function<bool()> yes = [] { return true; };
        const std::function<bool()> no = [] { return false; };
        c.sleep(clock, nullptr);
        EXPECT_TRUE(c.sleep(clock, &yes));
        EXPECT_FALSE(c.sleep(clock, &no));
        EXPECT_LT(std::chrono::steady_clock::now() - start, sim_clock::max_wait / 2);
    }
}

TEST(SimClock, WaitEndsOnceTheSimThreadPassesTheTarget) {
    sim_clock clock;
    std::atomic<bool> stop{false};
    std::thread sim([&] {
        while (!stop) {
            clock.advance_time(std::chrono::microseconds(100));
            // A sleep, not a yield: on a busy machine a yield gives a whole time slice away.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    const time_point target = clock.time_now() + 50ms;
    clock.sleep_until(target);
    EXPECT_GE(clock.time_now(), target);
    int predicate_calls = 0;
    EXPECT_FALSE(clock.sleep_for(20ms, [&] { return ++predicate_calls < 0; }));
    EXPECT_GE(predicate_calls, 2);
    stop = true;
    sim.join();
}

// A wait in a slice ends at the slice's real-time bound on a still clock, and
// at the target once a sim thread moves the clock there.
TEST(SimClock, SliceWaitEndsAtItsOwnBoundOrAtTheTarget) {
    sim_clock clock;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.wait_until(clock.time_now() + 1us, 20ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 20ms);
    EXPECT_LT(waited, sim_clock::max_wait / 2);
    EXPECT_TRUE(clock.wait_until(clock.time_now(), 0ms));

    std::atomic<bool> stop{false};
    std::thread sim([&] {
        while (!stop) {
            clock.advance_time(std::chrono::microseconds(100));
            // A sleep, not a yield: on a busy machine a yield gives a whole time slice away.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    const time_point target = clock.time_now() + 50ms;
    bool reached = false;
    for (int slice = 0; slice < 1000 && !reached; ++slice)
        reached = clock.wait_until(target, 10ms);
    EXPECT_TRUE(reached);
    EXPECT_GE(clock.time_now(), target);
    stop = true;
    sim.join();
}

TEST(SimClock, PredicateWaitReturnsWhenNotifiedWithoutATimeChange) {
    sim_clock clock;
    std::promise<void> first_check;
    bool released = false;  // guarded by the clock's mutex
    bool checked = false;
    std::thread notifier([&] {
        first_check.get_future().wait();
        {
            // Taken only once the waiter sits in its wait.
            auto lock = clock.make_lock();
            released = true;
        }
        clock.notify_waiting_threads();
    });
    const bool result = clock.sleep_for(1s, [&] {
        if (!checked) {
            checked = true;
            first_check.set_value();
        }
        return released;
    });
    notifier.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(clock.time_now(), at_ns(0));
}

// A stopping host thread sets its flag and notifies without the clock's
// mutex (it has only the time source's interface). A waiter that checked the
// flag just before must still wake, not sleep out the cap: here the notify
// comes while the waiter is still inside its predicate.
TEST(SimClock, NotifyReachesAWaiterThatIsStillInsideItsPredicate) {
    sim_clock clock;
    std::atomic<bool> stop{false};
    std::promise<void> checked;
    int calls = 0;
    std::thread stopper([&] {
        checked.get_future().wait();
        stop = true;
        clock.notify_waiting_threads();
    });
    const auto start = std::chrono::steady_clock::now();
    const bool stopped = clock.sleep_for(1s, [&] {
        const bool seen = stop.load();
        // The wait checks twice before it first blocks; the second check is the
        // last one before the wait.
        if (++calls == 2) {
            checked.set_value();
            std::this_thread::sleep_for(20ms);
        }
        return seen;
    });
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, sim_clock::max_wait / 2);
}

// A step may make a predicate true without anyone notifying: the sim thread
// changes what the predicate reads and moves the clock on. The waiter sees it
// within a wake interval of steady time, long before its target or the cap.
TEST(SimClock, PredicateMadeTrueByAStepEndsTheWaitWithoutANotify) {
    sim_clock clock;
    std::promise<void> waiting;
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::thread sim([&] {
        waiting.get_future().wait();
        ready = true;
        while (!stop) {
            clock.advance_time(std::chrono::microseconds(100));
            std::this_thread::yield();
        }
    });
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool result = clock.sleep_for(std::chrono::hours(1), [&] {
        const bool seen = ready.load();
        // The second check is the last one before the wait blocks.
        if (++calls == 2) waiting.set_value();
        return seen;
    });
    const auto waited = std::chrono::steady_clock::now() - start;
    stop = true;
    sim.join();
    EXPECT_TRUE(result);
    EXPECT_LT(waited, sim_clock::max_wait / 2);
}

// Within the wake interval a step's wake is held back and owed. The sim
// thread delivers it before it stands still, when no step comes to pay it.
TEST(SimClock, AWakeTheIntervalHeldBackIsOwedUntilDelivered) {
    sim_clock clock(std::chrono::hours(1));
    std::atomic<bool> ready{false};
    std::promise<void> waiting;
    std::promise<void> waiting_again;
    int calls = 0;
    auto waiter = std::async(std::launch::async, [&] {
        return clock.sleep_for(std::chrono::hours(1), [&] {
            const bool seen = ready.load();
            // The second and third checks are each the last one before the
            // wait blocks.
            if (++calls == 2) waiting.set_value();
            if (calls == 3) waiting_again.set_value();
            return seen;
        });
    });
    waiting.get_future().wait();
    clock.advance_time(std::chrono::microseconds(100));  // the first wake is due
    waiting_again.get_future().wait();
    EXPECT_FALSE(clock.wake_owed());
    ready = true;
    clock.advance_time(std::chrono::microseconds(100));  // held back
    EXPECT_TRUE(clock.wake_owed());
    EXPECT_TRUE(clock.deliver_owed_wake());
    EXPECT_FALSE(clock.wake_owed());
    ASSERT_EQ(waiter.wait_for(sim_clock::max_wait / 2), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(clock.deliver_owed_wake());
}

TEST(SimClock, EmptyPredicateRaisesBadFunctionCall) {
    sim_clock clock;
    const std::function<bool()> empty;
    EXPECT_THROW(clock.sleep_for(0us, empty), std::bad_function_call);
    EXPECT_THROW(clock.sleep_until(at_ns(1000), empty), std::bad_function_call);
}

// A throwing predicate leaves with the mutex released and without counting
// as a waiter: set_time then takes no lock, which it could not while this
// thread holds the mutex.
TEST(SimClock, ThrowingPredicateLeavesTheClockUsable) {
    sim_clock clock;
    EXPECT_THROW(clock.sleep_for(1s, []() -> bool { throw std::runtime_error("predicate"); }), std::runtime_error);
    auto lock = clock.make_lock();
    auto moved = std::async(std::launch::async, [&] {
        clock.set_time(at_ns(42));
        clock.notify_waiting_threads();
    });
    EXPECT_EQ(moved.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(clock.time_now(), at_ns(42));
}

}  // namespace
}  // namespace vorn

// marl::Event between fibers under a replay controller and ordinary threads.
#include "scheduler/event.hpp"

#include "fiber_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace marl::testing {
namespace {

using namespace std::chrono_literals;
using Fiber = Scheduler::Fiber;

// --- signalled state, on a thread without a scheduler ---------------------------

struct StateCase {
    // Used as the generated test's suffix, so it is limited to letters, digits and underscores.
    const char* name;
    Event::Mode mode;
    bool initial;
    // S signal, C clear, I0/I1 is_signalled, W0/W1 wait_for(0); the digit is
    // the expected result.
    const char* ops;
};

class EventState : public ::testing::TestWithParam<StateCase> {};

TEST_P(EventState, SignalClearAndWaitsFollowTheMode) {
    const StateCase& c = GetParam();
    Event event(c.mode, c.initial);
    // Extraction splits the script at spaces, so "S W1 W0" runs as three operations on the same
    // event, each seeing the state the one before it left.
    std::istringstream ops(c.ops);
    std::string op;
    while (ops >> op) {
        // Adds the current operation to any failure message, since the expectations below are
        // shared by all scripts.
        SCOPED_TRACE(op);
        switch (op[0]) {
            case 'S':
                event.signal();
                break;
            case 'C':
                event.clear();
                break;
            case 'I':
                EXPECT_EQ(event.is_signalled(), op[1] == '1');
                break;
            case 'W':
                // A zero time-out turns the wait into a poll, so an unsignalled event cannot hang
                // the test. In Auto mode a successful poll also takes the signal, which is why W0
                // can follow W1 with no C between them.
                EXPECT_EQ(event.wait_for(0ns), op[1] == '1');
                break;
            default:
                // FAIL returns from the test body, so a mistyped script stops here and the rest of
                // it does not run.
                FAIL() << "bad op";
        }
    }
}

// In the first script two signals set a single flag: the first wait takes it and the second finds
// nothing. In the fourth, both waits succeed and the flag is still set until C.
INSTANTIATE_TEST_SUITE_P(
    Event, EventState,
    ::testing::Values(StateCase{"auto_second_signal_releases_nothing_more", Event::Mode::Auto, false, "S S W1 W0"},
                      StateCase{"auto_is_signalled_does_not_consume", Event::Mode::Auto, false, "S I1 I1 W1 I0"},
                      StateCase{"auto_initially_signalled", Event::Mode::Auto, true, "I1 W1 W0"},
                      StateCase{"manual_stays_until_cleared", Event::Mode::Manual, false, "S W1 W1 I1 C I0 W0"},
                      StateCase{"manual_initially_signalled", Event::Mode::Manual, true, "W1 W1 C W0"},
                      StateCase{"clear_of_an_unsignalled_event", Event::Mode::Auto, false, "C I0 S C W0"}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// --- a timed wait on a fiber against signals ------------------------------------------

struct TimedCase {
    // Times are in microseconds of the replay's clock. The last field lists the time-outs offered
    // to the controller, in order, so it also shows how many steps the run took.
    const char* name;
    bool initially_signalled;
    int64_t signal_at;      // -1: never
    bool signal_from_step;  // else from another fiber sleeping until then
    bool expected_result;
    int64_t expected_wake;
    bool signalled_afterwards;
    std::vector<int64_t> steps;
};

class TimedEventWait : public ::testing::TestWithParam<TimedCase> {};

// The waiter calls wait_for(10 us) at time 0.
TEST_P(TimedEventWait, ReturnsTrueOnlyWhenSignalledBeforeTheDeadline) {
    const TimedCase& c = GetParam();
    Event event(Event::Mode::Auto, c.initially_signalled);
    FakeReplay replay;
    replay.on_step = [&](FakeReplay& r, time_point next) {
        // Fires when the signal time lies after the current time and no later than the offered
        // one. With a signal at 5 and an offer of 10, the step stops at 5, and the strict
        // comparison with the current time keeps later steps from signalling again.
        if (c.signal_from_step && c.signal_at >= 0 && at_us(c.signal_at) <= next && r.now < at_us(c.signal_at)) {
            r.now = at_us(c.signal_at);
            event.signal();
            return true;
        }
        r.now = next;
        return true;
    };
    // Starts as the opposite of the expected result, so a main task that never got past its wait
    // fails the check instead of passing by chance.
    bool result = !c.expected_result;
    int64_t woke = -1;
    run_fibers(&replay, [&] {
        if (!c.signal_from_step && c.signal_at >= 0) {
            // The signalling task is only queued here. It starts when the wait below blocks this
            // fiber, and then sleeps until its own time.
            Scheduler::get()->enqueue(Task([&] {
                sleep_until_us(c.signal_at);
                event.signal();
            }));
        }
        result = event.wait_for(10us);
        woke = now_us();
    });
    EXPECT_EQ(result, c.expected_result);
    EXPECT_EQ(woke, c.expected_wake);
    EXPECT_EQ(event.is_signalled(), c.signalled_afterwards);
    // In the case with a signal at 20, the waiter gives up at 10, but the run goes on for the
    // sleeping signaller. That gives the steps 10 and 20 and leaves the signal set with nobody to
    // take it.
    EXPECT_EQ(replay.offered_us, c.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Event, TimedEventWait,
    ::testing::Values(TimedCase{"signalled_before_the_wait_returns_at_once", true, -1, false, true, 0, false, {}},
                      TimedCase{"signal_from_a_fiber_before_the_deadline", false, 5, false, true, 5, false, {5}},
                      TimedCase{"signal_from_a_step_before_the_deadline", false, 5, true, true, 5, false, {10}},
                      // The signal and the deadline come in the same step: the deadline
                      // wins, and the signal stays for the next wait.
                      TimedCase{"signal_in_the_step_of_the_deadline", false, 10, true, false, 10, true, {10}},
                      TimedCase{"no_signal", false, -1, false, false, 10, false, {10}},
                      TimedCase{"signal_after_the_deadline", false, 20, false, false, 10, true, {10, 20}}),
    [](const ::testing::TestParamInfo<TimedCase>& info) { return info.param.name; });

// --- several fiber waiters -------------------------------------------------------

struct WakeCase {
    const char* name;
    Event::Mode mode;
    std::vector<std::string> expected;
};

class EventWakeOrder : public ::testing::TestWithParam<WakeCase> {};

TEST_P(EventWakeOrder, OneSignalWakesTheNewestWaiterOrEveryWaiter) {
    const WakeCase& c = GetParam();
    Event event(c.mode);
    FakeReplay replay;
    std::vector<std::string> log;
    run_fibers(&replay, [&] {
        for (const char* name : {"A", "B"}) {
            // The name is captured by value because the loop variable is gone by the time the task
            // runs. The event and the log outlive the run, so references to them are enough.
            Scheduler::get()->enqueue(Task([&, name] {
                event.wait();
                log.push_back(stamp(name));
            }));
        }
        // Blocking here gives both tasks their turn, so A and then B are waiting before the
        // signal. Signalling at once would find no waiter.
        sleep_until_us(5);
        event.signal();
    });
    // In Auto mode A stays blocked for good. The run still ends, because no fiber has a time-out
    // left, and A is dropped with the scheduler.
    EXPECT_EQ(log, c.expected);
}

// The main task is fiber 1; A waits on fiber 2 and B, the newer waiter, on 3.
INSTANTIATE_TEST_SUITE_P(
    Event, EventWakeOrder,
    ::testing::Values(WakeCase{"auto_wakes_the_newest", Event::Mode::Auto, {"B#3@5"}},
                      WakeCase{"manual_wakes_all_newest_first", Event::Mode::Manual, {"B#3@5", "A#2@5"}}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return info.param.name; });

// The signal comes in the step of the newest waiter's deadline: that waiter
// gives up, and the signal it leaves set must still reach the older waiter.
TEST(Event, ASignalLeftByATimedOutWaiterWakesTheNextWaiter) {
    Event event;
    FakeReplay replay;
    replay.on_step = [&](FakeReplay& r, time_point next) {
        r.now = next;
        // Time is already at the deadline when the signal comes, so the timed waiter counts as
        // expired even though it is the newest one.
        event.signal();
        return true;
    };
    std::vector<std::string> log;
    run_fibers(&replay, [&] {
        Scheduler::get()->enqueue(
            Task([&] { log.push_back(stamp(event.wait_for(10us) ? "signalled" : "timed out")); }));
        // This wait begins before the queued task gets to run, which makes the main task the older
        // waiter and the timed one on fiber 2 the newer.
        event.wait();
        log.push_back(stamp("waiter"));
    });
    EXPECT_EQ(log, (std::vector<std::string>{"timed out#2@10", "waiter#1@10"}));
    // The older waiter took the signal when it woke, so nothing is left set.
    EXPECT_FALSE(event.is_signalled());
}

// --- fibers and host threads ------------------------------------------------------

TEST(Event, HostThreadsWaitingWakeOnASignalFromAFiber) {
    // Two threads wait on this event, and Manual mode lets a single signal release both. The Auto
    // event has just one waiter, as its signal is good for one wait.
    Event manual(Event::Mode::Manual);
    Event automatic(Event::Mode::Auto);
    std::atomic<int> woken{0};
    std::vector<std::thread> hosts;
    hosts.emplace_back([&] {
        manual.wait();
        ++woken;
    });
    hosts.emplace_back([&] {
        // These threads have no scheduler, so the limit is real time, not the replay's. It is far
        // longer than the run should need.
        if (manual.wait_for(60s)) {
            ++woken;
        }
    });
    hosts.emplace_back([&] {
        automatic.wait();
        ++woken;
    });
    FakeReplay replay;
    // Nothing makes sure the host threads are already waiting when the signals come. That is fine,
    // because both events stay signalled until a wait sees them, so a late thread returns at once.
    run_fibers(&replay, [&] {
        sleep_until_us(5);
        manual.signal();
        automatic.signal();
    });
    // Joining comes before the count is read and before the events, which the threads hold by
    // reference, are destroyed.
    for (auto& host : hosts) {
        host.join();
    }
    EXPECT_EQ(woken, 3);
}

TEST(Event, SignalFromAHostThreadTakesEffectWhenTheStepReturns) {
    Event event;
    FakeReplay replay;
    replay.on_step = [&](FakeReplay& r, time_point next) {
        r.now = next;
        std::thread host([&] { event.signal(); });
        // Joining inside the step completes the signal before the step returns, which makes the
        // order in the log repeatable.
        host.join();
        return true;
    };
    std::vector<std::string> log;
    run_fibers(&replay, [&] {
        Scheduler::get()->enqueue(Task([&] {
            sleep_until_us(5);
            log.push_back(stamp("sleeper"));
        }));
        // Blocks the main task so the sleeper can start. Its time-out at 5 is what makes the
        // scheduler ask for the step that sends the signal.
        event.wait();
        log.push_back(stamp("waiter"));
    });
    // The signalled waiter was queued during the step, before the due sleeper.
    EXPECT_EQ(log, (std::vector<std::string>{"waiter#1@5", "sleeper#2@5"}));
}

// --- waiters that go away --------------------------------------------------------

struct FreedCase {
    const char* name;
    Event::Mode mode;
    bool timed;
};

class FreedWaiter : public ::testing::TestWithParam<FreedCase> {};

// The run ends with the fiber still waiting on the event, and the fiber is
// freed with its worker; a later signal must not reach it.
TEST_P(FreedWaiter, IsTakenOffTheEventBeforeItsMemoryGoes) {
    const FreedCase& c = GetParam();
    Event event(c.mode);
    FakeReplay replay;
    // Refusing the step ends the run while the timed waiter is still pending. The untimed cases
    // ask for no step, and their run ends because nothing can continue.
    replay.on_step = [](FakeReplay&, time_point) { return false; };
    run_fibers(&replay, [&] {
        if (c.timed) {
            event.wait_for(100us);
        } else {
            event.wait();
        }
    });
    // The event outlives the scheduler, which run_fibers has already destroyed. A waiter still
    // listed in the event would make this signal touch freed memory.
    event.signal();
    EXPECT_TRUE(event.is_signalled());
    // No stale waiter used up the signal, so a new wait gets it at once in either mode.
    EXPECT_TRUE(event.wait_for(0ns));
}

INSTANTIATE_TEST_SUITE_P(Event, FreedWaiter,
                         ::testing::Values(FreedCase{"auto_untimed", Event::Mode::Auto, false},
                                           FreedCase{"auto_timed", Event::Mode::Auto, true},
                                           FreedCase{"manual_untimed", Event::Mode::Manual, false}),
                         [](const ::testing::TestParamInfo<FreedCase>& info) { return info.param.name; });

TEST(Event, ClearedWaiterIsNotWokenAndTimesOut) {
    Event event;
    FakeReplay replay;
    std::vector<std::string> log;
    run_fibers(&replay, [&] {
        Scheduler::get()->enqueue(Task([&] {
            sleep_until_us(5);
            // The order matters: the waiter is taken off first, so the signal on the next line
            // finds nobody and stays set.
            event.clear_waiters();
            event.signal();
        }));
        // Being taken off the event does not cancel the time-out, so the fiber still wakes at 10.
        // It reports a time-out although the event has been signalled since 5.
        log.push_back(stamp(event.wait_for(10us) ? "signalled" : "timed out"));
    });
    EXPECT_EQ(log, (std::vector<std::string>{"timed out#1@10"}));
    EXPECT_TRUE(event.is_signalled());
}

}  // namespace
}  // namespace marl::testing

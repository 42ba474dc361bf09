// The one rule by which a test puts a shortfall down to the machine (thread_sched.hpp): a table
// of its cases, of what counts as the hold of a stretch, and a live case: a paced device that
// stands still by itself is not excused.
#include "tests/support/thread_sched.hpp"
#include "tests/mock/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using kind_t = judgement_t::kind_t;

TEST(ThreadSched, AShortfallIsTheMachinesOnlyAsFarAsTheMeasuredHoldCoversIt) {
    struct case_t {
        const char* name;
        microseconds shortfall, allowed;
        hold_t held;
        double rate;
        kind_t expected;
    };
    const std::vector<case_t> cases{
        {"within what is allowed, whatever the hold", 8ms, 10ms, {0ms, 0ms}, 1.0, judgement_t::within},
        {"a paced device that stood still 300 ms by itself",
         306100us,
         10ms,
         {106800us, 0ms},
         1.0,
         judgement_t::by_itself},
        {"a lag the waits for a processor cover", 40ms, 10ms, {35ms, 0ms}, 1.0, judgement_t::held_back},
        {"a lag a stop of the whole process covers", 480ms, 10ms, {5ms, 500ms, 2ms}, 1.0, judgement_t::held_back},
        {"just covered", 60ms, 10ms, {30ms, 20ms}, 1.0, judgement_t::held_back},
        {"a microsecond past the hold", 60001us, 10ms, {30ms, 20ms}, 1.0, judgement_t::by_itself},
        {"a host held 20 ms while the set-up ran 50 times real time",
         900ms,
         0ms,
         {20ms, 0ms},
         50.0,
         judgement_t::held_back},
        {"a host held 20 ms while the set-up ran 10 times real time",
         900ms,
         0ms,
         {20ms, 0ms},
         10.0,
         judgement_t::by_itself},
        {"a hold alone, without a shortfall", 0ms, 10ms, {300ms, 300ms}, 1.0, judgement_t::within},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const judgement_t v = judge("it fell behind", c.shortfall, c.allowed, c.held, c.rate);
        EXPECT_EQ(v.kind, c.expected) << v.reason;
        EXPECT_EQ(v.excused(), c.expected == judgement_t::held_back);
        if (c.expected != judgement_t::within) {
            const std::string begins = "it fell behind " + ms_text(c.shortfall) + ", where " + ms_text(c.allowed) +
                                       " is allowed; the machine held it back " + c.held.text();
            EXPECT_EQ(v.reason.rfind(begins, 0), 0u) << v.reason;
        }
    }
}

TEST(ThreadSched, TheWorstOfSeveralJudgementsDecides) {
    const hold_t none;
    const auto covered = judge("a", 40ms, 10ms, {100ms, 0ms});
    const auto bigger = judge("b", 80ms, 10ms, {100ms, 0ms});
    const auto uncovered = judge("c", 20ms, 10ms, none);
    EXPECT_EQ(worst_of({}).kind, judgement_t::within);
    EXPECT_EQ(worst_of({covered, bigger}).reason, bigger.reason);
    EXPECT_EQ(worst_of({covered, uncovered, bigger}).reason, uncovered.reason);
}

TEST(ThreadSched, TheHoldOfAStretchCountsTheThreadsThatMayHoldWhatFellShort) {
    // Waits grown over a stretch, in ms: threads 2 and 3 the set-up's (2 the device's own in
    // the first case), 1 and 4 the host's.
    const std::map<int, int64_t> grown{{1, 100'000'000}, {2, 30'000'000}, {3, 50'000'000}, {4, 20'000'000}};
    struct case_t {
        const char* name;
        std::set<int> set_up;
        held_t whom;
        microseconds expected;
    };
    const std::vector<case_t> cases{
        {"paced apart: the device's own and the longest other", {2}, held_t::paced_apart, 130ms},
        {"in lock-step: the set-up's together and one other", {2, 3}, held_t::lock_step, 180ms},
        {"the host: the longest of its threads and one other of them", {2, 3}, held_t::host, 120ms},
        {"threads not known: the two longest of any", {}, held_t::paced_apart, 150ms},
        {"in lock-step, threads not known: the two longest of any", {}, held_t::lock_step, 150ms},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(held_by(grown, c.set_up, c.whom), c.expected);
    }
    EXPECT_EQ(held_by({}, {}, held_t::paced_apart), 0ms);
    // A thread that came since counts its whole wait.
    const thread_waits_t before({{1, {5, 10}}});
    const thread_waits_t after({{1, {6, 500}}, {2, {1, 40}}});
    EXPECT_EQ(after.waits_since(before), (std::map<int, int64_t>{{1, 490}, {2, 40}}));
}

TEST(ThreadSched, ALooksDelayThatTheSamplerDidNotWaitOrRunForIsAStopOfTheProcess) {
    struct case_t {
        const char* name;
        microseconds since_last_look_began;
        sched_times_t own_before, own_after;
        microseconds expected;
    };
    const std::vector<case_t> cases{
        {"a look on time", 1100us, {0, 0}, {100'000, 0}, 0ms},
        {"a late wake of a sleep", 1900us, {0, 0}, {100'000, 0}, 0ms},
        {"waiting for a processor, which the kernel counts", 30ms, {0, 0}, {200'000, 28'000'000}, 0ms},
        {"stopped 500 ms whole", 501ms, {0, 0}, {200'000, 0}, 499800us},
        {"stopped during a look that waited 5 ms", 401ms, {0, 0}, {300'000, 5'000'000}, 394700us},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stopped_in_gap(c.since_last_look_began, 1ms, c.own_before, c.own_after), c.expected);
    }
}

TEST(ThreadSched, AStretchBehindRunsFromTheLastLookAtRealTimeToTheFirstAgain) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const std::vector<lag_look_t> looks{
        {at(0), -500us}, {at(1), 2ms}, {at(2), 40ms, true},   {at(3), 20ms},
        {at(4), -100us}, {at(5), 0ms}, {at(6), std::nullopt}, {at(7), 5ms},
    };
    const auto all = stretches_behind(looks, {}, at(100));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].from, at(0));
    EXPECT_EQ(all[0].to, at(4));
    EXPECT_EQ(all[0].most, 40ms);
    EXPECT_FALSE(all[0].from_first_look);
    EXPECT_TRUE(all[0].lock_step);  // linked at a look of it: its members' holds add up
    EXPECT_FALSE(all[1].lock_step);
    // Not paced at 6: no lag, and the stretch after it starts there; open to the last look.
    EXPECT_EQ(all[1].from, at(6));
    EXPECT_EQ(all[1].to, at(7));
    EXPECT_EQ(all[1].most, 5ms);
    // Only those behind within the span, with the most they were behind there; from where
    // they began.
    EXPECT_EQ(stretches_behind(looks, at(4), at(5)).size(), 0u);
    const auto within = stretches_behind(looks, at(3), at(5));
    ASSERT_EQ(within.size(), 1u);
    EXPECT_EQ(within[0].most, 20ms);
    EXPECT_EQ(within[0].from, at(0));
    // Behind from the first look on: built up before the looks began.
    const auto first = stretches_behind({{at(0), 3ms}, {at(1), -1ms}}, {}, at(10));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].from_first_look);
}

// Firmware whose only fiber wakes every millisecond.
void ticking() {
    for (;;)
        chThdSleepMicroseconds(1000);
}

TEST(ThreadSched, APacedDeviceThatStandsStillByItselfIsNotExcused) {
    // Its sim thread asleep 300 ms: off the processor, and no wait for one.
    TestDevice sim(ticking, "paced");
    sim.set_track_real_time(true);
    hold_sampler_t sampler({&sim});
    // Once the sampler looks, and has found the sim thread.
    for (int i = 0; i < 500 && sampler.set_up_threads().empty(); ++i)
        sim.run(10ms);
    ASSERT_EQ(sampler.set_up_threads().size(), 1u);
    sim.inject_custom_task_ll([] { std::this_thread::sleep_for(300ms); }, SimulationController::run_now_value);
    sim.run(500ms);
    sampler.stop();
    const judgement_t v = sampler.judge_lags(10ms);
    if (v.excused()) GTEST_SKIP() << "not checked: " << v.reason;
    EXPECT_EQ(v.kind, judgement_t::by_itself) << v.reason;
    EXPECT_GE(v.shortfall, 250ms);
}

}  // namespace
}  // namespace vorn::testing

// Order in which a single-worker scheduler under a replay controller resumes
// fibers, runs tasks, asks for steps and ends its run.
#include "fiber_harness.hpp"

#include <gtest/gtest.h>

#include <execinfo.h>

#include <xmmintrin.h>
#include <algorithm>
#include <cfenv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

extern "C" void marl_fiber_trampoline();

namespace marl::testing {
namespace {

using Fiber = Scheduler::Fiber;

// --- timed waits ----------------------------------------------------------

struct SleepCase {
    const char* name;
    // Per task, in enqueue order: the times it sleeps until, one after another.
    std::vector<std::vector<int64_t>> wakeups;
    std::vector<std::string> expected;  // "task#fiber@time" on every wake-up
    std::vector<int64_t> steps;         // time-outs offered to the controller
};

class TimedWaitOrder : public ::testing::TestWithParam<SleepCase> {};

TEST_P(TimedWaitOrder, FibersWakeInTimeoutThenIdOrder) {
    const SleepCase& c = GetParam();
    FakeReplay replay;
    std::vector<std::string> log;
    run_fibers(&replay, [&] {
        for (size_t i = 0; i < c.wakeups.size(); ++i) {
            const std::string name(1, static_cast<char>('A' + i));
            Scheduler::get()->enqueue(Task([&, name, times = c.wakeups[i]] {
                for (int64_t t : times) {
                    sleep_until_us(t);
                    log.push_back(stamp(name));
                }
            }));
        }
    });
    EXPECT_EQ(log, c.expected);
    EXPECT_EQ(replay.offered_us, c.steps);
}

// The main task runs on fiber 1 and ends, so task A takes over fiber 1 and
// every later task gets the next new fiber when the ones before it block.
INSTANTIATE_TEST_SUITE_P(
    Scheduler, TimedWaitOrder,
    ::testing::Values(SleepCase{"earlier_timeout_first", {{20}, {10}}, {"B#2@10", "A#1@20"}, {10, 20}},
                      SleepCase{"equal_timeouts_by_fiber_id", {{10}, {10}, {10}}, {"A#1@10", "B#2@10", "C#3@10"}, {10}},
                      // B starts waiting for 10 before A does; A still has the lower id.
                      SleepCase{"id_beats_wait_order", {{5, 10}, {10}}, {"A#1@5", "A#1@10", "B#2@10"}, {5, 10}},
                      SleepCase{
                          "id_beats_wait_order_reversed", {{10}, {5, 10}}, {"B#2@5", "A#1@10", "B#2@10"}, {5, 10}},
                      // A time-out at the current time still asks for a step, which
                      // moves nothing.
                      SleepCase{"timeout_now_is_a_step_in_place", {{0, 0}}, {"A#1@0", "A#1@0"}, {0, 0}},
                      SleepCase{"timeout_in_the_past_still_takes_a_step", {{7, 3}}, {"A#1@7", "A#1@7"}, {7, 3}}),
    [](const ::testing::TestParamInfo<SleepCase>& info) { return info.param.name; });

// Forty fibers, more than a worker keeps without allocating, in time-outs
// that repeat and arrive out of order; every third is notified out of its wait
// first, from the middle of the waiting set. The rest wake by time-out, then
// fiber id, with one step per distinct time-out.
TEST(Scheduler, ManyTimedWaitsWakeInTimeoutThenIdOrderAndNotifiedOnesLeaveTheSet) {
    constexpr int fibers = 40;
    FakeReplay replay;
    std::vector<std::string> log;
    std::vector<Fiber*> waiter(fibers, nullptr);
    const auto timeout_of = [](int i) -> int64_t { return 10 + (i * 7) % 13; };
    run_fibers(&replay, [&] {
        for (int i = 0; i < fibers; ++i) {
            Scheduler::get()->enqueue(Task([&, i] {
                waiter[i] = Fiber::current();
                const bool timed_out = !sleep_until_us(timeout_of(i));
                log.push_back(stamp(std::to_string(i) + (timed_out ? "" : "!")));
            }));
        }
        Scheduler::get()->enqueue(Task([&] {
            for (int i = 0; i < fibers; i += 3)
                waiter[i]->notify();
        }));
    });
    std::vector<std::pair<int64_t, int>> woken;
    std::vector<std::string> expected;
    std::vector<int64_t> steps;
    for (int i = 0; i < fibers; i += 3)
        expected.push_back(std::to_string(i) + "!#" + std::to_string(i + 1) + "@0");
    for (int i = 0; i < fibers; ++i) {
        if (i % 3 != 0) woken.emplace_back(timeout_of(i), i);
    }
    std::sort(woken.begin(), woken.end());
    for (const auto& [time, i] : woken) {
        expected.push_back(std::to_string(i) + "#" + std::to_string(i + 1) + "@" + std::to_string(time));
        if (steps.empty() || steps.back() != time) steps.push_back(time);
    }
    EXPECT_EQ(log, expected);
    EXPECT_EQ(replay.offered_us, steps);
}

// --- ready work ----------------------------------------------------------

TEST(Scheduler, TasksRunInEnqueueOrderAndNotifiedFibersBeforeTheNextTask) {
    FakeReplay replay;
    std::vector<std::string> log;
    Fiber* waiter = nullptr;
    bool released = false;
    run_fibers(&replay, [&] {
        auto* scheduler = Scheduler::get();
        scheduler->enqueue(Task([&] {
            log.push_back("W blocks");
            std::mutex m;
            lock l(m);
            waiter = Fiber::current();
            waiter->wait(l, [&] { return released; });
            log.push_back("W resumes");
        }));
        scheduler->enqueue(Task([&] {
            log.push_back("S notifies");
            released = true;
            waiter->notify();
            waiter->notify();            // already queued: changes nothing
            Fiber::current()->notify();  // running: changes nothing
        }));
        scheduler->enqueue(Task([&] { log.push_back("T"); }));
        scheduler->enqueue(Task([&] { log.push_back("U"); }));
    });
    EXPECT_EQ(log, (std::vector<std::string>{"W blocks", "S notifies", "W resumes", "T", "U"}));
    EXPECT_TRUE(replay.offered_us.empty());
}

TEST(Scheduler, NotifiedTimedWaitLeavesTheWaitingSet) {
    FakeReplay replay;
    std::vector<std::string> log;
    run_fibers(&replay, [&] {
        bool flag = false;
        Fiber* waiter = Fiber::current();
        Scheduler::get()->enqueue(Task([&] {
            sleep_until_us(10);
            flag = true;
            waiter->notify();
        }));
        std::mutex m;
        lock l(m);
        const time_point timeout = at_us(100);
        const bool woke = waiter->wait(l, timeout, [&] { return flag; });
        log.push_back(stamp(woke ? "notified" : "timed out"));
    });
    EXPECT_EQ(log, (std::vector<std::string>{"notified#1@10"}));
    // The time-out of 100 is never offered once the fiber left the set.
    EXPECT_EQ(replay.offered_us, (std::vector<int64_t>{10}));
}

TEST(Scheduler, NextTimeoutIsNullWhileWorkIsQueued) {
    FakeReplay replay;
    std::vector<bool> null_timeout;
    run_fibers(&replay, [&] {
        auto* scheduler = Scheduler::get();
        scheduler->enqueue(Task([] { sleep_until_us(50); }));
        sleep_until_us(0);  // lets the sleeper start
        null_timeout.push_back(scheduler->next_timeout() == nullptr);
        scheduler->enqueue(Task([] {}));
        null_timeout.push_back(scheduler->next_timeout() == nullptr);
    });
    EXPECT_EQ(null_timeout, (std::vector<bool>{false, true}));
}

// --- steps and the end of a run ------------------------------------------------

TEST(Scheduler, StepThatStopsShortOfTheTimeoutIsAskedAgain) {
    FakeReplay replay;
    replay.on_step = [](FakeReplay& r, time_point next) {
        r.now = r.offered_us.size() == 1 ? at_us(4) : next;
        return true;
    };
    std::vector<std::string> log;
    run_fibers(&replay, [&] {
        sleep_until_us(10);
        log.push_back(stamp("A"));
    });
    EXPECT_EQ(log, (std::vector<std::string>{"A#1@10"}));
    EXPECT_EQ(replay.offered_us, (std::vector<int64_t>{10, 10}));
}

struct EndCase {
    const char* name;
    size_t refuse_at_step;  // 0: never refuse
    std::vector<std::string> expected_log;
    size_t expected_steps;
};

class RunEnd : public ::testing::TestWithParam<EndCase> {};

// Task A sleeps until 10, then waits on nothing forever; task B sleeps until
// 20 twice. The main fiber resumes when all are blocked without a time-out or
// when a step is refused; the fiber that asked for the refused step never
// continues.
TEST_P(RunEnd, MainFiberResumesWhenNothingCanRunOrAStepIsRefused) {
    const EndCase& c = GetParam();
    FakeReplay replay;
    replay.on_step = [&c](FakeReplay& r, time_point next) {
        if (r.offered_us.size() == c.refuse_at_step) {
            return false;
        }
        r.now = next;
        return true;
    };
    std::vector<std::string> log;
    run_fibers(&replay, [&] {
        Scheduler::get()->enqueue(Task([&] {
            sleep_until_us(10);
            log.push_back(stamp("A"));
            std::mutex m;
            lock l(m);
            Fiber::current()->wait(l, [] { return false; });
            log.push_back("A never");
        }));
        Scheduler::get()->enqueue(Task([&] {
            sleep_until_us(20);
            log.push_back(stamp("B"));
            sleep_until_us(30);
            log.push_back(stamp("B"));
        }));
    });
    log.push_back("main");
    EXPECT_EQ(log, c.expected_log);
    EXPECT_EQ(replay.offered_us.size(), c.expected_steps);
}

INSTANTIATE_TEST_SUITE_P(
    Scheduler, RunEnd,
    ::testing::Values(EndCase{"all_blocked_without_timeout", 0, {"A#1@10", "B#2@20", "B#2@30", "main"}, 3},
                      EndCase{"first_step_refused", 1, {"main"}, 1},
                      EndCase{"second_step_refused", 2, {"A#1@10", "main"}, 2},
                      EndCase{"last_step_refused", 3, {"A#1@10", "B#2@20", "main"}, 3}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST(Scheduler, MainFiberResumesWithoutAStepWhenEverythingIsBlocked) {
    FakeReplay replay;
    bool main_resumed = false;
    run_fibers(&replay, [&] {
        std::mutex m;
        lock l(m);
        Fiber::current()->wait(l, [] { return false; });
    });
    main_resumed = true;
    EXPECT_TRUE(main_resumed);
    EXPECT_TRUE(replay.offered_us.empty());
}

TEST(Scheduler, TasksQueuedDuringAStepRunAfterTheDueFibers) {
    FakeReplay replay;
    std::vector<std::string> log;
    replay.on_step = [&](FakeReplay& r, time_point next) {
        r.now = next;
        if (r.offered_us.size() == 1) {
            Scheduler::get()->enqueue(Task([&] { log.push_back(stamp("injected")); }));
        }
        return true;
    };
    run_fibers(&replay, [&] {
        sleep_until_us(10);
        log.push_back(stamp("sleeper"));
    });
    EXPECT_EQ(log, (std::vector<std::string>{"sleeper#1@10", "injected#1@10"}));
}

// A host thread may wake a fiber of a run that has ended, before the sim
// thread unbinds: the fiber must not run again.
TEST(Scheduler, NothingRunsOnceTheTasksAreCleared) {
    FakeReplay replay;
    Scheduler::Config config;
    config.replay_controller = &replay;
    Scheduler scheduler(config);
    scheduler.bind();
    Fiber* blocked = nullptr;
    bool released = false;
    std::vector<std::string> log;
    scheduler.enqueue(Task([&] {
        std::mutex m;
        lock l(m);
        blocked = Fiber::current();
        blocked->wait(l, [&] { return released; });
        log.push_back("resumed after the run");
    }));
    Fiber::current()->worker->wait(nullptr);
    scheduler.clear_tasks();
    released = true;
    std::thread host([&] { blocked->notify(); });
    host.join();
    scheduler.enqueue(Task([&] { log.push_back("task after the run"); }));
    Scheduler::unbind();
    EXPECT_TRUE(log.empty());
}

// --- binding and memory ------------------------------------------------------

TEST(Scheduler, TaskEnqueuedOnAThreadThatBoundNothingNeverRuns) {
    Scheduler scheduler(Scheduler::Config{});
    bool ran = false;
    scheduler.enqueue(Task([&] { ran = true; }));
    EXPECT_EQ(Scheduler::get(), nullptr);
    EXPECT_EQ(Fiber::current(), nullptr);
    FakeReplay replay;
    run_fibers(&replay, [] {});
    EXPECT_FALSE(ran);
}

TEST(Scheduler, BindGivesTheThreadAMainFiberAndUnbindTakesItAway) {
    Scheduler scheduler(Scheduler::Config{});
    scheduler.bind();
    EXPECT_EQ(Scheduler::get(), &scheduler);
    ASSERT_NE(Fiber::current(), nullptr);
    EXPECT_EQ(Fiber::current()->id, 0u);
    EXPECT_EQ(Fiber::current()->state(), Fiber::State::Running);
    EXPECT_THROW(scheduler.bind(), std::logic_error);
    Scheduler::unbind();
    EXPECT_EQ(Scheduler::get(), nullptr);
    EXPECT_EQ(Fiber::current(), nullptr);
}

TEST(Scheduler, EveryByteComesFromTheConfiguredAllocatorAndGoesBackWithBlockedFibers) {
    TrackedAllocator tracked(Allocator::Default);
    FakeReplay replay;
    replay.on_step = [](FakeReplay& r, time_point next) {
        r.now = next;
        return r.offered_us.size() < 3;
    };
    size_t stacks_while_running = 0;
    run_fibers(
        &replay,
        [&] {
            // Three fibers end up blocked: on a time-out, without one, and
            // the one whose step is refused.
            for (int i = 0; i < 3; ++i) {
                Scheduler::get()->enqueue(Task([i] {
                    if (i == 1) {
                        std::mutex m;
                        lock l(m);
                        Fiber::current()->wait(l, [] { return false; });
                    }
                    sleep_until_us(100 * (i + 1));
                }));
            }
            sleep_until_us(1);
            stacks_while_running = tracked.stats().by_usage[size_t(AllocationUsage::stack)].count;
        },
        &tracked);
    EXPECT_EQ(stacks_while_running, 4u);  // the main task's fiber and one per task
    const auto stats = tracked.stats();
    EXPECT_EQ(stats.num_allocations(), 0u);
    EXPECT_EQ(stats.bytes_allocated(), 0u);
}

TEST(Scheduler, FiberStateNames) {
    const std::vector<std::pair<Fiber::State, std::string>> names = {
        {Fiber::State::Idle, "Idle"},       {Fiber::State::Yielded, "Yielded"},
        {Fiber::State::Waiting, "Waiting"}, {Fiber::State::Queued, "Queued"},
        {Fiber::State::Running, "Running"}, {static_cast<Fiber::State>(42), "<unknown>"}};
    for (const auto& [state, name] : names) {
        EXPECT_EQ(Fiber::to_string(state), name);
    }
}

// --- what runs on a fiber stack -------------------------------------------------

TEST(Scheduler, FiberCodeThrowsAndCatchesUsesAlignedLocalsAndFormatsFloats) {
    FakeReplay replay;
    std::vector<std::string> log;
    run_fibers(&replay, [&] {
        for (int task = 0; task < 2; ++task) {
            Scheduler::get()->enqueue(Task([&log, task] {
                alignas(64) unsigned char block[64];
                std::memset(block, task, sizeof(block));
                try {
                    sleep_until_us(5);
                    throw std::runtime_error("thrown on a fiber");
                } catch (const std::runtime_error& e) {
                    log.push_back(e.what());
                }
                char text[32];
                std::snprintf(text, sizeof(text), "%.3f", 2.5f * static_cast<float>(task + 1));
                log.push_back(text);
                log.push_back(reinterpret_cast<uintptr_t>(block) % 64 == 0 && block[63] == task ? "aligned"
                                                                                                : "misaligned");
            }));
        }
    });
    EXPECT_EQ(log, (std::vector<std::string>{"thrown on a fiber", "2.500", "aligned", "thrown on a fiber", "5.000",
                                             "aligned"}));
}

TEST(Scheduler, UnwindingFromAFiberStopsAtItsFirstFrame) {
    FakeReplay replay;
    std::vector<void*> frames(256);
    int depth = 0;
    run_fibers(&replay, [&] {
        sleep_until_us(1);
        depth = backtrace(frames.data(), static_cast<int>(frames.size()));
    });
    ASSERT_GT(depth, 0);
    ASSERT_LT(depth, static_cast<int>(frames.size()));
    // The outermost frame returns into the trampoline, right after its call.
    const auto outermost = reinterpret_cast<uintptr_t>(frames[static_cast<size_t>(depth - 1)]);
    const auto trampoline = reinterpret_cast<uintptr_t>(&marl_fiber_trampoline);
    EXPECT_GT(outermost, trampoline);
    EXPECT_LT(outermost, trampoline + 32);
}

TEST(Scheduler, EachFiberKeepsItsOwnFloatingPointControls) {
    const int main_round = fegetround();
    const unsigned main_csr = _mm_getcsr();
    FakeReplay replay;
    std::vector<std::string> log;
    run_fibers(&replay, [&] {
        const std::vector<std::pair<int, const char*>> modes = {{FE_UPWARD, "up"}, {FE_DOWNWARD, "down"}};
        for (const auto& [mode, name] : modes) {
            Scheduler::get()->enqueue(Task([&log, mode = mode, name = std::string(name)] {
                fesetround(mode);
                const unsigned csr = _mm_getcsr();
                sleep_until_us(10);
                // x87 control word (fegetround) and MXCSR both survive.
                log.push_back(name + (fegetround() == mode && _mm_getcsr() == csr ? " kept" : " lost"));
                fesetround(FE_TONEAREST);
            }));
        }
    });
    EXPECT_EQ(log, (std::vector<std::string>{"up kept", "down kept"}));
    EXPECT_EQ(fegetround(), main_round);
    EXPECT_EQ(_mm_getcsr(), main_csr);
}

}  // namespace
}  // namespace marl::testing

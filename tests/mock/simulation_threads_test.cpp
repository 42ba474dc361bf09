// vorn::SimulationController driven from several host threads at once: runs
// take turns, a run on a simulation that runs freely counts from where its
// condition holds, a run waiting for its turn ends on its thread's
// interruption, a stop ends the run under way, and the simulation is left
// runnable.
#include "sim_fixtures.hpp"

#include "mock/host_waits.hpp"

#include "comm/interruption.hpp"

#include <gtest/gtest.h>

#include <future>

namespace vorn::testing {
namespace {

constexpr int runs_per_thread = 500;
constexpr microseconds run_length = 250us;

// What `body` raises on a new host thread whose waits give up after 20 s of
// real time, or once `interrupt` is set: a run that would wait for ever fails
// the test instead of hanging it.
std::future<std::string> on_host_thread(std::function<void()> body, const std::atomic<bool>* interrupt = nullptr) {
    return std::async(std::launch::async, [body = std::move(body), interrupt] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        const ScopedInterruptionCheck check([deadline, interrupt] {
            if (interrupt != nullptr && interrupt->load()) {
                throw std::runtime_error("interrupted");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("gave up: a wait took more than 20 s");
            }
        });
        return message_of(body);
    });
}

// Paused, the simulation has no condition left and runs; once a run has
// paused it on its limit, the next one runs 1 ms exactly.
void expect_runnable(TestDevice& sim) {
    sim.pause();
    sim.wait_until_pause_or_end();
    EXPECT_FALSE(sim.has_pause_condition());
    // A pause from outside may come while a step is under way, which ends
    // after it: the time read now may not be the time the next run starts at.
    EXPECT_EQ(message_of([&] { sim.run(1ms); }), "(nothing raised)");
    const microseconds before = sim.simulated_time();
    sim.run(1ms);
    EXPECT_EQ(sim.simulated_time(), before + 1ms);
}

// Waits until a run of another thread has the simulation moving.
void wait_until_moving(TestDevice& sim) {
    const microseconds start = sim.simulated_time();
    while (sim.simulated_time() < start + 1ms) {
        sim.sleep_for(1ms);
    }
}

TEST(SimulationThreads, RunsOfTwoHostThreadsTakeTurns) {
    using operation_t = std::function<void(TestDevice&, uint64_t & counted)>;
    struct Case {
        const char* name;
        // One operation of each thread, repeated; each adds what it did to its count.
        operation_t first;
        operation_t second;
        // Checks the counts of both threads once they are done; may be null.
        std::function<void(TestDevice&, const uint64_t (&counted)[2])> check;
    };
    const operation_t run_for_time = [](TestDevice& sim, uint64_t& counted) {
        sim.run(run_length);
        counted += us_of(run_length);
    };
    const std::vector<Case> cases = {
        {"runs for a time against each other", run_for_time, run_for_time,
         [](TestDevice& sim, const uint64_t(&counted)[2]) {
             EXPECT_EQ(us_of(sim.simulated_time()), counted[0] + counted[1]) << "each run moved its own time";
         }},
        {"runs for steps against runs while a predicate holds",
         [](TestDevice& sim, uint64_t& counted) {
             sim.run(3ul);
             counted += 3;
         },
         [](TestDevice& sim, uint64_t& counted) {
             int left = 5;
             counted += sim.run_while([&left] { return --left > 0; });
         },
         [](TestDevice& sim, const uint64_t(&counted)[2]) {
             EXPECT_EQ(sim.simulated_steps(), counted[0] + counted[1]) << "each run took its own steps";
         }},
        {"a run for a time against a run that goes on", run_for_time,
         [](TestDevice& sim, uint64_t&) { sim.run_then_go_on(run_length); }, nullptr},
        // Each run for steps starts on a simulation that runs freely; a step counted
        // before its condition holds would raise "missed steps".
        {"runs for steps against a run that goes on", [](TestDevice& sim, uint64_t&) { sim.run(20ul); },
         [](TestDevice& sim, uint64_t&) { sim.run_then_go_on(run_length); }, nullptr},
        {"a run for a time against a resume that drops the conditions", run_for_time,
         [](TestDevice& sim, uint64_t&) { sim.resume(true); }, nullptr},
        {"a run for a time against tasks run to their end", run_for_time,
         [](TestDevice& sim, uint64_t& counted) {
             sim.run_custom_task(
                 "counted", [&counted] { ++counted; }, true, true);
         },
         [](TestDevice&, const uint64_t(&counted)[2]) {
             EXPECT_EQ(counted[1], static_cast<uint64_t>(runs_per_thread));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticCounts counts;
        TestDevice sim(synthetic_firmware(counts), "turns");
        uint64_t counted[2] = {0, 0};
        std::atomic<int> ready{0};
        const auto loop = [&](const operation_t& operation, uint64_t& count) {
            return [&, operation] {
                // Both threads start together, for as many overlaps as can be.
                ready.fetch_add(1);
                while (ready.load() < 2) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < runs_per_thread; ++i) {
                    operation(sim, count);
                }
            };
        };
        auto first = on_host_thread(loop(c.first, counted[0]));
        auto second = on_host_thread(loop(c.second, counted[1]));
        EXPECT_EQ(first.get(), "(nothing raised)");
        EXPECT_EQ(second.get(), "(nothing raised)");
        if (c.check) {
            c.check(sim, counted);
        }
        expect_runnable(sim);
    }
}

// Lets the simulation run freely and holds it inside a step, until hold_in_step is false.
void hold_a_step_under_way(TestDevice& sim) {
    sim.run_then_go_on(1ms);
    sim.hold_in_step = true;
    while (!sim.held_in_step) {
        std::this_thread::yield();
    }
}

TEST(SimulationThreads, ARunOnASimulationThatRunsFreelyCountsFromTheMomentItsConditionHolds) {
    struct Case {
        const char* name;
        // Runs, and returns the steps it says it did.
        std::function<uint64_t(TestDevice&)> run;
        uint64_t steps;
    };
    const std::vector<Case> cases = {
        {"a run for steps",
         [](TestDevice& sim) {
             sim.run(20ul);
             return uint64_t{20};
         },
         20},
        {"a run while a predicate holds for four steps",
         [](TestDevice& sim) { return sim.run_while([left = 5]() mutable { return --left > 0; }); }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticCounts counts;
        TestDevice sim(synthetic_firmware(counts), "counted");
        // A step under way when the run comes, which began before the run: it is held
        // until the run has set its condition, or has paused the simulation to wait for
        // that step's end.
        hold_a_step_under_way(sim);
        const uint64_t before = sim.simulated_steps();
        uint64_t said = 0;
        auto running = on_host_thread([&] { said = c.run(sim); });
        while (sim.get_run_steps() == -1 && !sim.get_run_predicate() && !sim.is_paused()) {
            std::this_thread::yield();
        }
        sim.hold_in_step = false;
        EXPECT_EQ(running.get(), "(nothing raised)");
        EXPECT_EQ(said, c.steps);
        EXPECT_EQ(sim.simulated_steps(), before + c.steps) << "the steps after the one under way";
        expect_runnable(sim);
    }
}

TEST(SimulationThreads, ARunWaitingForTheStepUnderWayToEndEndsOnItsThreadsInterruption) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "held");
    hold_a_step_under_way(sim);
    std::atomic<bool> interrupt{false};
    auto waiting = on_host_thread([&] { sim.run(20ul); }, &interrupt);
    while (!sim.is_paused()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(waiting.wait_for(3 * interruption_slice), std::future_status::timeout);
    interrupt = true;
    EXPECT_EQ(waiting.get(), "interrupted");
    EXPECT_FALSE(sim.has_pause_condition());
    sim.hold_in_step = false;
    expect_runnable(sim);
}

TEST(SimulationThreads, ARunWaitingForItsTurnEndsOnItsThreadsInterruptionAndLeavesTheOtherRunning) {
    struct Case {
        const char* name;
        std::function<void(TestDevice&)> waiting;
    };
    const std::vector<Case> cases = {
        {"a run for a time", [](TestDevice& sim) { sim.run(1ms); }},
        {"a run that goes on", [](TestDevice& sim) { sim.run_then_go_on(1ms); }},
        {"a task run to its end",
         [](TestDevice& sim) {
             sim.run_custom_task(
                 "waiting", [] {}, true, true);
         }},
        {"a resume that drops the conditions", [](TestDevice& sim) { sim.resume(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticCounts counts;
        TestDevice sim(synthetic_firmware(counts), "waiting");
        auto running = on_host_thread([&] { sim.run(1h); });
        wait_until_moving(sim);
        std::atomic<bool> interrupt{false};
        auto waiting = on_host_thread([&] { c.waiting(sim); }, &interrupt);
        EXPECT_EQ(waiting.wait_for(3 * interruption_slice), std::future_status::timeout);
        interrupt = true;
        EXPECT_EQ(waiting.get(), "interrupted");
        EXPECT_FALSE(sim.is_paused()) << "the run under way goes on";
        EXPECT_EQ(running.wait_for(2 * interruption_slice), std::future_status::timeout);
        sim.pause();
        EXPECT_EQ(running.get(), "(nothing raised)");
        expect_runnable(sim);
    }
}

TEST(SimulationThreads, AStopFromAnotherThreadEndsTheRunUnderWayAndTheRunWaitingForItsTurn) {
    const std::string must_be_reset = "stopped simulation must be reset before starting it again (calling .reset())";
    struct Case {
        const char* name;
        std::function<void(TestDevice&)> stop;
        // What the run that waited for its turn may end with.
        std::vector<std::string> waiting_ends;
    };
    const std::vector<Case> cases = {
        {"a stop", [](TestDevice& sim) { sim.stop(); }, {must_be_reset}},
        // The waiting run has its turn before the reset, or runs after it from a fresh start.
        {"a stop and reset", [](TestDevice& sim) { sim.stop_and_reset(); }, {must_be_reset, "(nothing raised)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticCounts counts;
        TestDevice sim(synthetic_firmware(counts), "stopped");
        auto running = on_host_thread([&] { sim.run(1h); });
        wait_until_moving(sim);
        auto waiting = on_host_thread([&] { sim.run(1ms); });
        EXPECT_EQ(waiting.wait_for(3 * interruption_slice), std::future_status::timeout);
        EXPECT_EQ(on_host_thread([&] { c.stop(sim); }).get(), "(nothing raised)");
        EXPECT_EQ(running.get(), "(nothing raised)");
        const std::string ended = waiting.get();
        EXPECT_NE(std::find(c.waiting_ends.begin(), c.waiting_ends.end(), ended), c.waiting_ends.end()) << ended;
        sim.stop_and_reset();
        sim.run(1ms);
        EXPECT_EQ(us_of(sim.simulated_time()), 1000);
    }
}

TEST(SimulationThreads, TheEndOfAHostsWaitsReachesARunWaitingForItsTurn) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "ended");
    SimulationWaits waits("the host's exit");
    auto running =
        std::async(std::launch::async, [&] { return message_of([&] { waits.wait_on(sim, [&] { sim.run(1h); }); }); });
    wait_until_moving(sim);
    auto waiting =
        std::async(std::launch::async, [&] { return message_of([&] { waits.wait_on(sim, [&] { sim.run(1ms); }); }); });
    EXPECT_EQ(waiting.wait_for(3 * interruption_slice), std::future_status::timeout);
    waits.end();
    EXPECT_EQ(running.get(), "the host's exit ended the wait on simulation ended");
    EXPECT_EQ(waiting.get(), "the host's exit ended the wait on simulation ended");
    EXPECT_FALSE(sim.is_running());
}

TEST(SimulationThreads, ARunFromTheSimThreadItselfIsRefused) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "self");
    std::string refused;
    sim.inject_custom_task([&] { refused = message_of([&] { sim.run(1ms); }); }, 1ms);
    sim.run(2ms);
    EXPECT_EQ(refused,
              "self cannot be run from its own simulation thread: the run would wait for the thread that runs it");
    expect_runnable(sim);
}

}  // namespace
}  // namespace vorn::testing

// Host calls that wait on a simulation: reads handed to the sim thread, and the
// waits a host ends as a whole when it goes.
#include "mock/host_waits.hpp"

#include "sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <future>

namespace vorn::testing {
namespace {

// The sim thread stays inside the world update of a step until released: the
// simulation runs, yet takes no step at whose end a task could run.
void hold_in_a_step(TestDevice& sim) {
    sim.start();
    sim.hold_in_step = true;
    while (!sim.held_in_step) {
        std::this_thread::yield();
    }
}

// Lets the held simulation go on, and steps it once the caller is sure to have
// left its read to the next step: whatever the task does, it has done it then.
void release_and_run(TestDevice& sim) {
    sim.hold_in_step = false;
    sim.pause();
    sim.run(1ms);
}

TEST(ReadWhileStill, AStillSimulationIsReadOnTheCaller) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "still");
    EXPECT_FALSE(read_while_still(sim, [&] { return sim.on_sim_thread(); }));  // no sim thread
    sim.run(1ms);
    EXPECT_FALSE(read_while_still(sim, [&] { return sim.on_sim_thread(); }));  // paused
    EXPECT_EQ(us_of(sim.simulated_time()), 1000);
}

TEST(ReadWhileStill, ARunningSimulationIsReadOnItsSimThreadAndItsErrorReachesTheCaller) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "running");
    sim.start();
    EXPECT_TRUE(read_while_still(sim, [&] { return sim.on_sim_thread(); }));
    int cleared = 0;
    read_while_still(sim, [&] { cleared = sim.on_sim_thread() ? 1 : -1; });
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(message_of([&] { read_while_still(sim, []() -> int { throw std::runtime_error("read failed"); }); }),
              "read failed");
    EXPECT_FALSE(sim.is_paused());
}

TEST(ReadWhileStill, ASimulationPausedBeforeTheTaskRanIsReadOnceOnTheCaller) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "paused");
    hold_in_a_step(sim);
    std::atomic<int> reads{0};
    auto read = std::async(std::launch::async, [&] {
        return read_while_still(sim, [&] {
            ++reads;
            return sim.on_sim_thread();
        });
    });
    // Left to the next step, which never comes while held.
    EXPECT_EQ(read.wait_for(3 * interruption_slice), std::future_status::timeout);
    sim.pause();
    EXPECT_FALSE(read.get());
    release_and_run(sim);
    EXPECT_EQ(reads.load(), 1);
}

TEST(ReadWhileStill, AnInterruptionEndsTheWaitAndTheTaskLeavesTheRead) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "interrupted");
    hold_in_a_step(sim);
    std::atomic<bool> interrupt{false};
    std::atomic<int> reads{0};
    auto read = std::async(std::launch::async, [&] {
        const ScopedInterruptionCheck check([&] {
            if (interrupt) throw std::runtime_error("interrupted");
        });
        read_while_still(sim, [&] { ++reads; });
    });
    EXPECT_EQ(read.wait_for(3 * interruption_slice), std::future_status::timeout);
    interrupt = true;
    EXPECT_EQ(message_of([&] { read.get(); }), "interrupted");
    release_and_run(sim);
    EXPECT_EQ(reads.load(), 0);
}

TEST(SimulationWaits, EndStopsTheSimulationsWaitedOnAndRefusesLaterWaits) {
    SyntheticCounts counts;
    TestDevice running(synthetic_firmware(counts), "running");
    TestDevice other(synthetic_firmware(counts), "other");
    SimulationWaits waits("the host's exit");
    std::atomic<bool> started{false};
    auto run = std::async(std::launch::async, [&] {
        waits.wait_on(running, [&] {
            started = true;
            running.run(1h);
        });
    });
    while (!started || running.simulated_time() < 1ms) {
        std::this_thread::sleep_for(1ms);
    }
    other.run(1ms);
    waits.end();
    EXPECT_TRUE(waits.has_ended());
    EXPECT_EQ(message_of([&] { run.get(); }), "the host's exit ended the wait on simulation running");
    EXPECT_FALSE(running.is_running());
    EXPECT_TRUE(other.is_running()) << "no call waited on it";
    bool called = false;
    EXPECT_EQ(message_of([&] { waits.wait_on(other, [&] { called = true; }); }),
              "the host's exit ended the wait on simulation other");
    EXPECT_FALSE(called);
}

TEST(SimulationWaits, EndReachesAWaitInSimulatedTimeOnAThreadWithoutACheckOfItsOwn) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "still");
    sim.run(1ms);  // paused: the time stands still, and the wait would take the clock's cap
    SimulationWaits waits("the host's exit");
    std::atomic<bool> started{false};
    auto wait = std::async(std::launch::async, [&] {
        EXPECT_FALSE(has_interruption_check());
        waits.wait_on(sim, [&] {
            started = true;
            sim.wait_simulated(1h);
        });
    });
    while (!started) {
        std::this_thread::sleep_for(1ms);
    }
    const auto start = std::chrono::steady_clock::now();
    waits.end();
    EXPECT_EQ(message_of([&] { wait.get(); }), "the host's exit ended the wait on simulation still");
    EXPECT_LT(std::chrono::steady_clock::now() - start, sim_clock::max_wait);
}

TEST(SimulationWaits, AWaitKeepsTheThreadsOwnCheckAndPassesResultsAndErrorsOn) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "own");
    SimulationWaits waits("the host's exit");
    EXPECT_EQ(waits.wait_on(sim, [&] { return sim.run_while([&] { return sim.simulated_time() < 1ms; }); }),
              synthetic_instants(0, 1000).size());
    EXPECT_EQ(message_of([&] { waits.wait_on(sim, [&] { sim.run(-1us); }); }),
              "cannot run for a negative duration: -1us");

    std::atomic<bool> interrupt{false};
    auto run = std::async(std::launch::async, [&] {
        const ScopedInterruptionCheck own([&] {
            if (interrupt) throw std::runtime_error("ctrl-c");
        });
        waits.wait_on(sim, [&] { sim.run(1h); });
    });
    while (sim.simulated_time() < 2ms) {
        std::this_thread::sleep_for(1ms);
    }
    interrupt = true;
    EXPECT_EQ(message_of([&] { run.get(); }), "ctrl-c");
    EXPECT_TRUE(sim.is_running() && sim.is_paused());
    EXPECT_FALSE(waits.has_ended());
}

}  // namespace
}  // namespace vorn::testing

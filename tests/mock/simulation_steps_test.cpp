// vorn::SimulationController steps: injected tasks, pacing to real time and
// lock-step between simulations.
#include "sim_fixtures.hpp"

#include "tests/comm/support/eventually.hpp"
#include "tests/support/thread_sched.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <thread>

namespace vorn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Firmware whose only fiber wakes every `period_us`.
std::function<void()> ticking_firmware(int64_t period_us) {
    return [period_us] {
        for (;;) {
            chThdSleepMicroseconds(period_us);
        }
    };
}

// Records "name@time" of every task that runs.
struct TaskLog {
    SimulationController* sim = nullptr;
    std::vector<std::string> entries = {};
    std::function<void()> entry(std::string name) {
        return [this, name] { entries.push_back(name + "@" + std::to_string(us_of(sim->simulated_time()))); };
    }
};

struct TaskTimeCase {
    const char* name;
    int64_t fiber_period_us;
    int64_t due_us;
    int64_t first_run_us;  // the first run's length
    std::vector<std::string> after_first;
    std::vector<std::string> after_second;  // after a second run of 20 ms
};

TEST(SimulationSteps, InjectedTasksRunAtTheFirstTimeOutAtOrAfterTheirDueTime) {
    const std::vector<TaskTimeCase> cases = {
        {"due between two time-outs", 50'000, 10'000, 60'000, {"task@50000"}, {"task@50000"}},
        {"due on a time-out", 1000, 3000, 5000, {"task@3000"}, {"task@3000"}},
        // The time limit shortens the step; a task due before its end runs
        // there, once the paused simulation goes on. One due after it waits
        // for the next step.
        {"due before a limit", 30'000, 15'000, 20'000, {}, {"task@20000"}},
        {"due after a limit", 30'000, 25'000, 20'000, {}, {"task@30000"}},
    };
    for (const TaskTimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice sim(ticking_firmware(c.fiber_period_us), "tasks");
        TaskLog log{&sim};
        // A fresh start drops pending one-shot tasks: inject once set up.
        sim.init(false);
        sim.inject_custom_task_ll(log.entry("task"), microseconds(c.due_us));
        sim.run(microseconds(c.first_run_us));
        EXPECT_EQ(log.entries, c.after_first);
        sim.run(20ms);
        EXPECT_EQ(log.entries, c.after_second);
    }
}

TEST(SimulationSteps, ATaskDueNowOnAPausedSimulationRunsAtTheNextStepsEnd) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "now");
    TaskLog log{&sim};
    sim.run(1ms);
    sim.inject_custom_task_ll(log.entry("now"), SimulationController::run_now_value);
    sim.inject_custom_task_ll(log.entry("past"), 500us);
    sim.run(1ms);
    // Both are due in the first step after 1 ms, which ends at 1.023 ms;
    // the earlier due time starts first.
    EXPECT_THAT(log.entries, ElementsAre("past@1023", "now@1023"));
}

TEST(SimulationSteps, TasksOfEqualDueTimeStartLastInjectedFirst) {
    TestDevice sim(ticking_firmware(1000), "order");
    TaskLog log{&sim};
    sim.init(false);
    for (const char* name : {"a", "b", "c"}) {
        sim.inject_custom_task_ll(log.entry(name), 2ms);
    }
    sim.inject_custom_task_ll(log.entry("early"), 1ms);
    sim.run(3ms);
    EXPECT_THAT(log.entries, ElementsAre("early@1000", "c@2000", "b@2000", "a@2000"));
}

TEST(SimulationSteps, InjectedTasksRunAgainAfterStopResetAndStart) {
    TestDevice sim(ticking_firmware(1000), "replay");
    TaskLog log{&sim};
    SimulationController::scheduled_task_t& kept = sim.inject_custom_task(log.entry("kept"), 2ms);
    sim.init(false);
    sim.inject_custom_task_ll(log.entry("once"), 3ms);
    EXPECT_FALSE(kept.done.load());
    EXPECT_EQ(message_of([&] { sim.clear_injected_tasks(); }), "some injected tasks are pending");

    sim.run(5ms);
    EXPECT_THAT(log.entries, ElementsAre("kept@2000", "once@3000"));
    EXPECT_TRUE(kept.done.load());

    sim.stop();
    sim.reset();
    sim.run(5ms);
    EXPECT_THAT(log.entries, ElementsAre("kept@2000", "once@3000", "kept@2000"));

    // Forgotten tasks stay away from later starts.
    sim.clear_injected_tasks();
    sim.stop();
    sim.reset();
    sim.run(5ms);
    EXPECT_EQ(log.entries.size(), 3u);
}

TEST(SimulationSteps, ResetDropsPendingTasks) {
    TestDevice sim(ticking_firmware(1000), "drop");
    TaskLog log{&sim};
    sim.init(false);
    sim.inject_custom_task_ll(log.entry("late"), 10ms);
    sim.run(2ms);
    sim.stop();
    sim.reset();
    sim.run(20ms);
    EXPECT_TRUE(log.entries.empty());
}

TEST(SimulationSteps, NamedTasksReportTheirNameAndWaitForTheirRun) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "named");
    std::vector<std::string> started;
    sim.set_injected_task_schedule_callback([&started](std::string_view name) { started.emplace_back(name); });
    sim.run(1ms);

    bool ran = false;
    const uint64_t steps = sim.run_custom_task(
        "blocking", [&ran] { ran = true; }, true, true);
    EXPECT_TRUE(ran);
    // Injected at 1 ms, it starts at the end of the next step; the step after
    // it sees it done.
    EXPECT_EQ(steps, 2u);
    EXPECT_TRUE(sim.is_paused());

    ran = false;
    EXPECT_EQ(sim.run_custom_task(
                  "background", [&ran] { ran = true; }, false, true),
              0u);
    sim.wait_until_pause_or_end();
    EXPECT_TRUE(ran);
    EXPECT_THAT(started, ElementsAre("blocking", "background"));
    EXPECT_FALSE(sim.has_pause_condition());
}

TEST(SimulationSteps, ATaskThatThrowsEndsTheSimulationWithItsError) {
    TestDevice sim(ticking_firmware(1000), "throws");
    SimulationController::scheduled_task_t& task =
        sim.inject_custom_task([] { throw std::runtime_error("task failed"); }, 2ms);
    CaptureStdout();
    EXPECT_EQ(message_of([&] { sim.run(5ms); }), "task failed");
    EXPECT_THAT(GetCapturedStdout(),
                HasSubstr("[throws] ERROR: exiting simulation on unmanaged exception: task failed"));
    EXPECT_TRUE(task.done.load());
}

TEST(SimulationSteps, PacingSleepsAheadOfRealTimeAndReportsIt) {
    TestDevice sim(ticking_firmware(1000), "paced");
    sim.set_verbose(1);
    CaptureStdout();
    sim.set_track_real_time(true);
    sim.run(20ms);
    sim.print_sim_stats();
    sim.set_track_real_time(false);
    const std::vector<std::string> lines = lines_of(GetCapturedStdout());
    EXPECT_TRUE(sim.is_tracking_real_time() == false);
    EXPECT_GT(sim.total_slept().count(), 0);
    EXPECT_EQ(lines.front(), "[paced] true");
    EXPECT_EQ(lines.back(), "[paced] false");
    EXPECT_THAT(lines[lines.size() - 3], ::testing::StartsWith("[paced] Simulated 20ms / 20 steps in "));
    EXPECT_THAT(lines[lines.size() - 3], ::testing::EndsWith(" [real time]"));
    EXPECT_THAT(lines[lines.size() - 2], ::testing::StartsWith("[paced] slept "));
}

TEST(SimulationSteps, APacedFreshStartBeginsItsRunWhereItsSetUpStandsHoweverLongTheStartTook) {
    // A start whose init hook takes 200 ms of wall time (a busy machine makes the host's
    // thread start and the hook that slow). Paced, the run begins on real time, not 200 ms
    // behind it with a burst of steps to catch up; a member of a set-up begins where its
    // paced partner stands as the run begins, not where it stood as the start began; and
    // a task queued for the run runs as far into it as asked.
    class SlowStart : public TestDevice {
    public:
        using TestDevice::TestDevice;
        ~SlowStart() override {
            try {
                stop();
            } catch (...) {
            }
        }
        void sim_thread_local_init_hook() override {
            TestDevice::sim_thread_local_init_hook();
            if (slow.load()) std::this_thread::sleep_for(200ms);
        }
        void take_sample(microseconds now) override {
            TestDevice::take_sample(now);
            if (sampled.exchange(true)) return;
            partner_then = partner != nullptr ? partner->simulated_time() : now;
            first_lag = real_time() - now;
        }
        std::atomic<bool> slow{false};
        const SimulationController* partner = nullptr;
        // At the first step since `sampled` was cleared.
        std::atomic<bool> sampled{false};
        std::atomic<microseconds> partner_then{microseconds{0}};
        std::atomic<microseconds> first_lag{microseconds{0}};
    };
    for (const bool member : {false, true}) {
        SCOPED_TRACE(member ? "a member of a set-up" : "a device alone");
        std::atomic<microseconds> task_ran{microseconds{-1}};
        TestDevice partner(ticking_firmware(1000), "partner");
        SlowStart sim(ticking_firmware(1000), "slow start");
        if (member) {
            sim.join_setup(partner);
            sim.partner = &partner;
            partner.set_track_real_time(true);
            partner.run_then_go_on(1ms);
        }
        sim.set_track_real_time(true);
        sim.run(5ms);
        sim.inject_custom_task([&] { task_ran = sim.simulated_time() - sim.run_began(); }, sim.run_began() + 3ms);
        sim.stop_and_reset();
        sim.slow = true;
        sim.sampled = false;
        task_ran = microseconds{-1};
        sim.start();
        sim.run(5ms);
        sim.set_track_real_time(false);
        ASSERT_TRUE(sim.sampled.load()) << "no step after the start";
        // Half the hook's time: the margin of a busy machine.
        EXPECT_LT(sim.first_lag.load(), 100ms);
        EXPECT_LT(sim.partner_then.load() - sim.run_began(), 100ms) << "begun behind its partner";
        EXPECT_GE(task_ran.load(), 3ms);
        EXPECT_LE(task_ran.load(), 4ms);
        partner.pause();
    }
}

TEST(SimulationSteps, PacingWarnsOfALagAtMostOncePerThreeSimulatedSeconds) {
    for (int verbosity : {0, 1}) {
        SCOPED_TRACE(verbosity);
        TestDevice sim(ticking_firmware(1000), "lag");
        sim.set_verbose(verbosity);
        // A task that holds the sim thread 150 ms of real time puts the
        // paced simulation that far behind the real clock.
        const auto hold = [&] {
            sim.inject_custom_task_ll([] { std::this_thread::sleep_for(150ms); }, SimulationController::run_now_value);
        };
        CaptureStdout();
        sim.set_track_real_time(true);
        sim.run(1ms);
        hold();
        sim.run(2ms);  // within the first 3 s of simulated time: no warning
        sim.set_track_real_time(false);
        sim.run(3500ms);
        sim.set_track_real_time(true);
        hold();
        sim.run(2ms);  // warns
        hold();
        sim.run(2ms);  // within 3 s of the last warning: no second one
        sim.set_track_real_time(false);
        sim.set_verbose(0);
        std::vector<std::string> warnings;
        for (const std::string& line : lines_of(GetCapturedStdout())) {
            if (line.find("lagging") != std::string::npos) {
                warnings.push_back(line);
            }
        }
        ASSERT_EQ(warnings.size(), verbosity == 0 ? 0u : 1u);
        if (verbosity != 0) {
            EXPECT_THAT(warnings[0], ::testing::StartsWith("WARNING: Simulation is lagging real time by "));
        }
    }
}

// However it got there (switched on again, after an unpaced stretch, after a
// pause or a reset), a paced simulation tracks real time from where it stands:
// 300 ms of simulated time take 300 ms of real time, never a burst. The bound
// leaves the step's rounding; a busy machine only makes the run slower.
TEST(SimulationSteps, APacedSimulationTracksRealTimeFromWhereItStandsAndIsNeverAhead) {
    struct Case {
        const char* name;
        std::function<void(TestDevice&)> before;
    };
    const std::vector<Case> cases = {{"switched on again",
                                      [](TestDevice& sim) {
                                          sim.set_track_real_time(true);
                                          sim.run(100ms);
                                          std::this_thread::sleep_for(200ms);
                                          sim.set_track_real_time(true);
                                      }},
                                     {"switched on after an unpaced stretch and a pause",
                                      [](TestDevice& sim) {
                                          sim.run(1s);
                                          std::this_thread::sleep_for(300ms);
                                          sim.set_track_real_time(true);
                                      }},
                                     {"switched off and on again",
                                      [](TestDevice& sim) {
                                          sim.set_track_real_time(true);
                                          sim.run(50ms);
                                          sim.set_track_real_time(false);
                                          sim.run(1s);
                                          sim.set_track_real_time(true);
                                      }},
                                     {"started afresh after a switch on",
                                      [](TestDevice& sim) {
                                          sim.run(1s);
                                          sim.set_track_real_time(true);
                                          sim.run(10ms);
                                          sim.stop_and_reset();
                                      }},
                                     {"left paused, switched on in the pause",
                                      [](TestDevice& sim) {
                                          sim.run(50ms);
                                          std::this_thread::sleep_for(150ms);
                                          sim.set_track_real_time(true);
                                          std::this_thread::sleep_for(150ms);
                                      }},
                                     {"left paused", [](TestDevice& sim) {
                                          sim.set_track_real_time(true);
                                          sim.run(50ms);
                                          std::this_thread::sleep_for(300ms);
                                      }}};
    std::string unchecked;  // the cases a machine that held the simulation back kept from checking
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // How long the machine holds the process's threads back before the run, where a
        // lag at its start builds up.
        hold_sampler_t machine(std::vector<SimulationController*>{});
        const auto began = hold_sampler_t::wall_clock::now();
        TestDevice sim(ticking_firmware(1000), "paced");
        c.before(sim);
        const microseconds from = sim.simulated_time();
        machine.stop();
        const hold_t held = machine.held(began, hold_sampler_t::wall_clock::now(), held_t::paced_apart);
        const int64_t started_ns = SimulationController::wall_clock_ns();
        sim.run(300ms);
        const auto ran = std::chrono::nanoseconds(SimulationController::wall_clock_ns() - started_ns);
        // Where the bus puts its frames: at or before the wall clock.
        EXPECT_LE(sim.wall_clock_ns_at(sim.simulated_time()), SimulationController::wall_clock_ns());
        // The run catches up whatever lag it starts with (a switch on again changes
        // nothing, a pause keeps a lag from before it): how far behind it started, by the
        // wall-clock instant pacing put its start at, which no pause within the run moved.
        const auto behind =
            std::chrono::duration_cast<microseconds>(std::chrono::nanoseconds(started_ns - sim.wall_clock_ns_at(from)));
        if (const auto v = judge("the run started behind real time", behind, 10ms, held); v.excused()) {
            unchecked += std::string(c.name) + ": " + v.reason + "; ";
            continue;
        }
        EXPECT_GE(ran, 290ms) << "started " << ms_text(behind) << " behind real time";
    }
    if (!unchecked.empty()) GTEST_SKIP() << "pacing from where the simulation stands not checked: " << unchecked;
}

TEST(SimulationSteps, AVerbosityAboveOneLogsEveryStepOrEveryNth) {
    struct Case {
        int verbosity;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {1, {}},
        {2,
         {"[tick] step 1 done @ 1ms", "[tick] step 2 done @ 2ms", "[tick] step 3 done @ 3ms",
          "[tick] step 4 done @ 4ms"}},
        {3, {"[tick] step 2 done @ 2ms", "[tick] step 4 done @ 4ms"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verbosity);
        TestDevice sim(ticking_firmware(1000), "tick");
        sim.set_verbose(c.verbosity);
        CaptureStdout();
        sim.run(4ul);
        sim.set_verbose(0);
        std::vector<std::string> step_lines;
        for (const std::string& line : lines_of(GetCapturedStdout())) {
            if (line.starts_with("[tick] step ")) {
                step_lines.push_back(line);
            }
        }
        EXPECT_EQ(step_lines, c.lines);
    }
}

TEST(SimulationSteps, SyncingMovesTheClockBehindAndLinksBothWays) {
    SyntheticCounts a_counts;
    SyntheticCounts b_counts;
    TestDevice a(synthetic_firmware(a_counts), "a");
    TestDevice b(synthetic_firmware(b_counts), "b");
    a.run(5ms);
    b.run(2ms);
    a.set_verbose(1);
    CaptureStdout();
    a.sync_with_sim(b);
    EXPECT_EQ(GetCapturedStdout(), "[a]    sync'ing with sim b\n");
    EXPECT_EQ(us_of(b.simulated_time()), 5000);
    EXPECT_EQ(us_of(a.simulated_time()), 5000);
    EXPECT_TRUE(a.is_synced_with(&b));
    EXPECT_TRUE(b.is_synced_with(&a));

    CaptureStdout();
    a.unsync_sims();
    EXPECT_EQ(GetCapturedStdout(), "[a]    stop sync'ing with sim b\n");
    EXPECT_FALSE(b.is_synced_with(&a));
    EXPECT_EQ(message_of([&] { a.unregister_synced_sim(&b); }), "sims are not synced");
}

// Runs every simulation for `duration` from its own host thread.
void run_together(const std::vector<TestDevice*>& sims, microseconds duration) {
    std::vector<std::thread> runners;
    for (TestDevice* sim : sims) {
        runners.emplace_back([sim, duration] { sim->run(duration); });
    }
    for (std::thread& runner : runners) {
        runner.join();
    }
}

TEST(SimulationSteps, SimulationsInLockStepStayWithinOneStepOfEachOther) {
    for (size_t n : {2u, 3u}) {
        SCOPED_TRACE(n);
        const int64_t interrupt_periods[3] = {33, 50, 71};
        std::vector<std::unique_ptr<SyntheticCounts>> counts;
        std::vector<std::unique_ptr<TestDevice>> sims;
        std::vector<TestDevice*> all;
        for (size_t i = 0; i < n; ++i) {
            counts.push_back(std::make_unique<SyntheticCounts>());
            sims.push_back(std::make_unique<TestDevice>(synthetic_firmware(*counts[i], interrupt_periods[i]),
                                                        "sim" + std::to_string(i)));
            all.push_back(sims.back().get());
        }
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = i + 1; j < n; ++j) {
                all[i]->sync_with_sim(*all[j]);
            }
        }
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < n; ++j) {
                if (i != j) {
                    all[i]->partners.push_back(all[j]);
                }
            }
            all[i]->max_partner_step = microseconds(interrupt_periods[n - 1]);
            all[i]->check_partners = true;
        }
        run_together(all, 30ms);
        for (TestDevice* sim : all) {
            EXPECT_EQ(sim->partner_lag_violations.load(), 0) << sim->name;
            EXPECT_EQ(us_of(sim->simulated_time()), 30'000) << sim->name;
        }
        // Stopping one ends its links with the others.
        all[0]->stop();
        for (size_t i = 1; i < n; ++i) {
            EXPECT_FALSE(all[i]->is_synced_with(all[0]));
        }
    }
}

// A member started afresh while its set-up runs on begins where the set-up stands, a new
// run; the host's actions of its earlier run come again as far into the new one as they
// came into theirs, not all at once before its firmware is up.
TEST(SimulationSteps, AMemberStartedWhereItsSetUpStandsRepeatsItsTasksAsFarIntoItsRun) {
    TestDevice a(ticking_firmware(1000), "a");
    TestDevice b(ticking_firmware(1000), "b");
    for (TestDevice* sim : {&a, &b}) {
        sim->init(false);
    }
    a.sync_with_sim(b);
    std::vector<int64_t> ran_at;
    b.inject_custom_task([&] { ran_at.push_back(us_of(b.simulated_time())); }, 8ms);
    run_together({&a, &b}, 10ms);
    b.stop();
    a.run(20ms);
    b.reset();
    const uint64_t runs = b.starts();
    b.init(false);
    EXPECT_EQ(b.starts(), runs + 1);
    EXPECT_EQ(us_of(b.run_began()), 30'000);
    run_together({&a, &b}, 10ms);
    EXPECT_EQ(ran_at, (std::vector<int64_t>{8'000, 38'000}));
}

TEST(SimulationSteps, AFreshStartRejoinsTheRunningPartnersInLockStepAndAnUnsyncIsForGood) {
    SyntheticCounts counts[3];
    TestDevice a(synthetic_firmware(counts[0], 33), "a");
    TestDevice b(synthetic_firmware(counts[1], 50), "b");
    auto gone = std::make_unique<TestDevice>(synthetic_firmware(counts[2]), "gone");
    for (TestDevice* sim : {&a, &b, gone.get()}) {
        sim->init(false);
    }
    a.sync_with_sim(b);
    b.sync_with_sim(*gone);
    gone.reset();  // a member destroyed is forgotten: nothing rejoins it
    run_together({&a, &b}, 5ms);
    b.stop();
    EXPECT_FALSE(a.is_synced_with(&b));
    a.run(10ms);
    b.reset();
    b.init(false);
    // Linked again, and its clock where the partner has got to.
    EXPECT_TRUE(a.is_synced_with(&b));
    EXPECT_TRUE(b.is_synced_with(&a));
    EXPECT_EQ(us_of(b.simulated_time()), 15'000);
    a.partners = {&b};
    b.partners = {&a};
    for (TestDevice* sim : {&a, &b}) {
        sim->max_partner_step = 50us;
        sim->check_partners = true;
    }
    run_together({&a, &b}, 10ms);
    for (TestDevice* sim : {&a, &b}) {
        EXPECT_EQ(sim->partner_lag_violations.load(), 0) << sim->name;
        EXPECT_EQ(us_of(sim->simulated_time()), 25'000) << sim->name;
        sim->check_partners = false;
    }
    b.unsync_sims();
    b.stop();
    b.reset();
    b.init(false);
    EXPECT_FALSE(b.is_synced_with(&a));
    EXPECT_EQ(us_of(b.simulated_time()), 0);
}

// A hub in lock-step with two partners that are linked with each other only through it
// (a gateway and its actuators), all three started and standing at 0.
struct hub_and_two_t {
    SyntheticCounts counts[3];
    struct devices_t {
        TestDevice hub;
        TestDevice first;
        TestDevice second;
    } devices{{synthetic_firmware(counts[0], 33), "hub"},
              {synthetic_firmware(counts[1], 50), "first"},
              {synthetic_firmware(counts[2], 71), "second"}};

    hub_and_two_t() {
        auto& [hub, first, second] = devices;
        for (TestDevice* sim : {&hub, &first, &second}) {
            sim->init(false);
        }
        hub.sync_with_sim(first);
        hub.sync_with_sim(second);
    }
};

// A hub's partners are linked with each other only through it (a gateway and its
// actuators). While it is out of lock-step, stopped for a reset, they keep in lock-step
// with each other instead of each running free of the others: one that runs waits for
// one that stands. Back, the hub holds them together again and their own link goes.
TEST(SimulationSteps, PartnersOfAHubThatIsResetKeepInLockStepWithEachOtherUntilItIsBack) {
    hub_and_two_t set_up;
    auto& [hub, first, second] = set_up.devices;
    EXPECT_FALSE(first.is_synced_with(&second));
    run_together({&hub, &first, &second}, 5ms);
    hub.stop();
    EXPECT_TRUE(first.is_synced_with(&second));
    EXPECT_TRUE(second.is_synced_with(&first));
    std::thread runner([&first] { first.run(10ms); });
    std::this_thread::sleep_for(50ms);
    // Held within a step of `second`, which stands at 5 ms.
    EXPECT_LE(us_of(first.simulated_time()), 5000 + 71 + 50);
    second.run(10ms);
    runner.join();
    EXPECT_EQ(us_of(first.simulated_time()), 15'000);
    EXPECT_EQ(us_of(second.simulated_time()), 15'000);
    hub.reset();
    hub.init(false);
    EXPECT_TRUE(hub.is_synced_with(&first));
    EXPECT_TRUE(hub.is_synced_with(&second));
    EXPECT_FALSE(first.is_synced_with(&second));
    EXPECT_FALSE(second.is_synced_with(&first));
    EXPECT_EQ(us_of(hub.simulated_time()), 15'000);
}

// The standard output stream as a terminal that takes `hold` for every line: a
// verbose simulation stands at every line it logs for that long. What is written is
// dropped.
class SlowStdout {
public:
    explicit SlowStdout(std::chrono::microseconds hold) : slow_(hold) {
        std::cout.flush();
        saved_ = std::cout.rdbuf(&slow_);
    }
    ~SlowStdout() { std::cout.rdbuf(saved_); }
    SlowStdout(const SlowStdout&) = delete;
    SlowStdout& operator=(const SlowStdout&) = delete;

private:
    // Keeps no state: the threads that log write to it at once.
    class slow_buffer_t : public std::streambuf {
    public:
        explicit slow_buffer_t(std::chrono::microseconds hold) : hold_(hold) {}

    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
        int sync() override {
            std::this_thread::sleep_for(hold_);
            return 0;
        }

    private:
        const std::chrono::microseconds hold_;
    };
    slow_buffer_t slow_;
    std::streambuf* saved_ = nullptr;
};

// The hub lets go of its partners one by one; each is linked with the others before it
// is let go of, never free of them all for as long as the thread that stops the hub
// takes meanwhile (here it stands at every line it logs, as a thread the machine holds
// back stands anywhere). Let go of before it was linked, a partner ran seconds ahead.
TEST(SimulationSteps, PartnersOfAHubThatIsStoppedAreHeldAtEveryMomentOfItsLeaving) {
    hub_and_two_t set_up;
    auto& [hub, first, second] = set_up.devices;
    for (TestDevice* sim : {&hub, &first, &second}) {
        sim->resume(false);
    }
    ASSERT_TRUE(eventually([&] { return second.simulated_time() > 5ms; }));
    hub.set_verbose(1);
    microseconds apart{0};
    {
        const SlowStdout slow(20ms);
        std::atomic<bool> stopped{false};
        std::thread stopping([&] {
            hub.stop();
            stopped.store(true);
        });
        while (!stopped.load()) {
            // How far apart they stood at least as `second` was read, however long this
            // thread takes for the readings: `first` stood between its two.
            const microseconds before = first.simulated_time();
            const microseconds other = second.simulated_time();
            const microseconds after = first.simulated_time();
            apart = std::max({apart, before - other, other - after});
            std::this_thread::sleep_for(20us);
        }
        stopping.join();
    }
    hub.set_verbose(0);
    EXPECT_TRUE(first.is_synced_with(&second));
    // Within a step of each other's horizons.
    EXPECT_LE(apart, 1ms);
    for (TestDevice* sim : {&first, &second}) {
        sim->stop();
    }
}

// Standard output into a file that the test can read while sim threads
// write to it.
class StdoutFile {
public:
    StdoutFile() {
        std::cout.flush();
        std::fflush(stdout);
        char path[] = "/tmp/vorn_stdout_XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd_, STDOUT_FILENO);
    }
    ~StdoutFile() {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(fd_);
    }
    StdoutFile(const StdoutFile&) = delete;
    StdoutFile& operator=(const StdoutFile&) = delete;

    std::string text() const {
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = pread(fd_, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// A set-up runs at one pace: pacing switched off for one member of a set-up paced from
// its start switches the whole, which runs in lock-step from there, the members within a
// step of each other; switched on for one member, the whole paces itself to real time.
TEST(SimulationSteps, PacingSwitchedForOneMemberSwitchesItsWholeSetUp) {
    TestDevice a(ticking_firmware(1000), "a");
    TestDevice b(ticking_firmware(1000), "b");
    a.join_setup(b);
    EXPECT_EQ(message_of([&] { a.join_setup(a); }), "a cannot join a set-up with itself");
    for (TestDevice* sim : {&a, &b}) {
        sim->set_track_real_time(true);
        sim->run_then_go_on(1ms);
    }
    EXPECT_FALSE(a.is_synced_with(&b));
    a.set_track_real_time(false);
    EXPECT_FALSE(b.is_tracking_real_time());
    EXPECT_TRUE(a.is_synced_with(&b));
    EXPECT_TRUE(b.is_synced_with(&a));
    // Unpaced, both run ahead of the wall clock, together.
    const auto wall = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return b.simulated_time() > 3s; }));
    EXPECT_LT(std::chrono::steady_clock::now() - wall, 3s);
    for (TestDevice* sim : {&a, &b}) {
        sim->pause();
        sim->wait_until_pause_or_end();
    }
    // Within a step of each other's horizons, which are a step ahead of the clocks
    // at most.
    EXPECT_LE(std::chrono::abs(a.simulated_time() - b.simulated_time()), 2ms);

    // On again through the other member: each paces itself, the lock-step gone.
    b.set_track_real_time(true);
    EXPECT_TRUE(a.is_tracking_real_time());
    EXPECT_FALSE(a.is_synced_with(&b));
    const microseconds a_from = a.simulated_time();
    const microseconds b_from = b.simulated_time();
    auto paced = std::async(std::launch::async, [&a] {
        const auto start = std::chrono::steady_clock::now();
        a.run(300ms);
        return std::chrono::steady_clock::now() - start;
    });
    const auto start = std::chrono::steady_clock::now();
    b.run(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    EXPECT_GE(paced.get(), 290ms);
    // A pause stops at the end of the step under way: a step of 1 ms may end after the
    // time was read.
    for (const microseconds moved : {a.simulated_time() - a_from, b.simulated_time() - b_from}) {
        EXPECT_GE(moved, 300ms);
        EXPECT_LE(moved, 301ms);
    }
}

// Switched off, a member the machine held back (paused, here) moves to where the others
// stand, as the time of a paced device held back runs out: run through while the others
// waited, the time it missed would reach them at once, frames from their past.
TEST(SimulationSteps, ASetUpSwitchedOffMovesAMemberHeldBackToWhereTheOthersStand) {
    TestDevice a(ticking_firmware(1000), "a");
    TestDevice b(ticking_firmware(1000), "b");
    a.join_setup(b);
    for (TestDevice* sim : {&a, &b}) {
        sim->set_track_real_time(true);
        sim->run_then_go_on(1ms);
    }
    b.pause();
    b.wait_until_pause_or_end();
    ASSERT_TRUE(eventually([&] { return a.simulated_time() > b.simulated_time() + 300ms; }));
    a.set_track_real_time(false);
    // `a` now waits for `b` and gets at most a step past it.
    const microseconds a_then = a.committed_time();
    EXPECT_GE(b.simulated_time() + 2ms, a_then) << "the member held back did not move";
    b.resume(false);
    ASSERT_TRUE(eventually([&] { return b.simulated_time() > a_then + 100ms; }));
    for (TestDevice* sim : {&a, &b}) {
        sim->pause();
        sim->wait_until_pause_or_end();
    }
    EXPECT_LE(std::chrono::abs(a.simulated_time() - b.simulated_time()), 2ms);
}

// A paced simulation linked with one ahead of it jumps to its time; the jump moves its
// pacing along: it goes on in real time from there, instead of standing still for the
// length of the jump (and its partner, in lock-step with it, too).
TEST(SimulationSteps, APacedSimulationThatJumpsIntoALockStepPacesOnFromWhereTheJumpPutsIt) {
    TestDevice a(ticking_firmware(1000), "a");
    TestDevice b(ticking_firmware(1000), "b");
    b.set_track_real_time(true);
    for (TestDevice* sim : {&a, &b})
        sim->run_then_go_on(1ms);
    ASSERT_TRUE(eventually([&] { return a.simulated_time() > b.simulated_time() + 3s; }));
    b.sync_with_sim(a);
    ASSERT_TRUE(eventually([&] { return b.simulated_time() + 1s > a.simulated_time(); })) << "no jump";
    const microseconds b_start = b.simulated_time();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    const auto real = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start);
    const microseconds moved = b.simulated_time() - b_start;
    EXPECT_GE(moved, real / 2) << "stood still after its jump";
    // Never ahead of the wall clock from where the jump put it.
    EXPECT_LE(b.wall_clock_ns_at(b.simulated_time()), SimulationController::wall_clock_ns());
    for (TestDevice* sim : {&a, &b})
        sim->pause();
}

TEST(SimulationSteps, StoppingALaggingPartnerReleasesTheOtherAtOnce) {
    SyntheticCounts a_counts;
    SyntheticCounts b_counts;
    TestDevice a(synthetic_firmware(a_counts), "ahead");
    TestDevice b(synthetic_firmware(b_counts), "behind");
    a.init(false);
    b.init(false);
    a.sync_with_sim(b);
    a.set_verbose(2);
    std::string log;
    {
        StdoutFile out;
        std::thread runner([&a] { a.run(5ms); });
        // Past its first step `a` waits for `b`, which stands paused at 0
        // (each wait capped at 3 s); the stop ends the link, so `a` finishes
        // its run without waiting out the caps.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (out.text().find("waiting for sync'ed sym") == std::string::npos &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        const auto stopped = std::chrono::steady_clock::now();
        b.stop();
        runner.join();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
        a.set_verbose(0);
        log = out.text();
    }
    EXPECT_THAT(log, HasSubstr("[ahead] waiting for sync'ed sym behind @ 33us vs 0ns\n"));
    EXPECT_EQ(us_of(a.simulated_time()), 5000);
    EXPECT_FALSE(a.is_synced_with(&b));
}

TEST(SimulationSteps, StoppingAPartnerDoesNotWaitForAStepWaitingOnAnother) {
    SyntheticCounts counts[3];
    TestDevice a(synthetic_firmware(counts[0]), "ahead");
    TestDevice first(synthetic_firmware(counts[1]), "first");
    TestDevice second(synthetic_firmware(counts[2]), "second");
    for (TestDevice* sim : {&a, &first, &second}) {
        sim->init(false);
    }
    a.sync_with_sim(first);
    a.sync_with_sim(second);
    std::thread runner([&a] { a.run(5ms); });
    // Past its first step `a` waits for the paused partners one after the
    // other, `first` before `second`, each wait capped at 3 s.
    while (a.simulated_time() < 33us) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    second.stop();
    // `a` still stands in its wait on `first`: the stop did not wait for it.
    EXPECT_EQ(us_of(a.simulated_time()), 33);
    first.stop();
    runner.join();
    EXPECT_EQ(us_of(a.simulated_time()), 5000);
}

// Runs `a` for 5 ms from a thread of its own and, once its step sleeps on a
// partner that stands still, calls `release`; true when `a` finished its run
// well before the wait's cap of 3 s.
bool released_at_once(TestDevice& a, const std::function<void()>& release) {
    std::thread runner([&a] { a.run(5ms); });
    while (a.simulated_time() < 33us) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    const auto released = std::chrono::steady_clock::now();
    release();
    runner.join();
    return std::chrono::steady_clock::now() - released < 2s;
}

struct LinkEndCase {
    const char* name;
    std::function<void(TestDevice& waiting, std::unique_ptr<TestDevice>& partner)> end_link;
};

TEST(SimulationSteps, AStepSleepingOnAPartnerIsReleasedAtOnceWhenTheLinkEnds) {
    const LinkEndCase cases[] = {
        {"partner destroyed", [](TestDevice&, std::unique_ptr<TestDevice>& partner) { partner.reset(); }},
        {"partner unsynced", [](TestDevice&, std::unique_ptr<TestDevice>& partner) { partner->unsync_sims(); }},
        {"unregistered by the waiting side",
         [](TestDevice& waiting, std::unique_ptr<TestDevice>& partner) {
             waiting.unregister_synced_sim(partner.get());
         }},
    };
    for (const LinkEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticCounts counts[2];
        TestDevice a(synthetic_firmware(counts[0]), "ahead");
        auto partner = std::make_unique<TestDevice>(synthetic_firmware(counts[1]), "behind");
        a.init(false);
        partner->init(false);
        a.sync_with_sim(*partner);
        EXPECT_TRUE(released_at_once(a, [&] { c.end_link(a, partner); }));
        EXPECT_EQ(us_of(a.simulated_time()), 5000);
    }
}

TEST(SimulationSteps, APartnerWhoseClockANewLinkMovesOnReleasesAStepSleepingOnIt) {
    SyntheticCounts counts[3];
    TestDevice a(synthetic_firmware(counts[0]), "ahead");
    TestDevice b(synthetic_firmware(counts[1]), "behind");
    TestDevice c(synthetic_firmware(counts[2]), "further");
    a.init(false);
    b.init(false);
    c.run(10ms);
    a.sync_with_sim(b);
    // `b` stands paused before its first step: the link with `c` moves its
    // clock at once, past where `a` waits for it.
    EXPECT_TRUE(released_at_once(a, [&] { c.sync_with_sim(b); }));
    EXPECT_EQ(us_of(b.simulated_time()), 10'000);
    EXPECT_EQ(us_of(a.simulated_time()), 5000);
    EXPECT_TRUE(a.is_synced_with(&b));
}

// A host thread waiting on the simulation's clock until `ready` holds;
// returned once it sits in its wait.
std::future<bool> wait_on_clock(const SimulationController& sim, std::function<bool()> ready) {
    auto sitting = std::make_shared<std::promise<void>>();
    std::future<void> sat = sitting->get_future();
    std::future<bool> result = std::async(std::launch::async, [&sim, ready, sitting] {
        int calls = 0;
        return sim.sleep_for(std::chrono::hours(1), [&] {
            const bool seen = ready();
            // The second check is the last one before the wait blocks.
            if (++calls == 2) sitting->set_value();
            return seen;
        });
    });
    sat.wait();
    return result;
}

// The steps between two wakes of a host's predicate wait hold theirs back,
// and the last step before a pause or the end of the run is mostly one of
// them. Its wake is owed and delivered before the simulation stands still:
// the waiter returns with the run, not at the clock's 3 s cap.
TEST(SimulationSteps, AHostWaitingOnAPredicateIsWokenWhenTheRunPausesOrEnds) {
    // Far below the cap, with room for a busy machine.
    constexpr auto prompt = std::chrono::milliseconds(1500);
    SyntheticCounts counts;
    TestDevice paused(synthetic_firmware(counts), "pause");
    paused.init(false);
    for (int64_t round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        const int64_t end = round * 20'000;
        // What the last step's world update writes.
        std::future<bool> waiter = wait_on_clock(paused, [&paused, end] { return paused.world_us.load() >= end; });
        paused.run(20ms);
        EXPECT_FALSE(paused.get_clock().wake_owed());
        ASSERT_EQ(waiter.wait_for(prompt), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
    }

    constexpr int sleeps = 2000;
    TestDevice ended(
        [] {
            for (int i = 0; i < sleeps; ++i) {
                chThdSleepMicroseconds(10);
            }
        },
        "end");
    ended.init(false);
    std::future<bool> waiter = wait_on_clock(ended, [&ended] { return ended.world_us.load() >= sleeps * 10; });
    ended.run();
    EXPECT_FALSE(ended.is_running());
    EXPECT_FALSE(ended.get_clock().wake_owed());
    ASSERT_EQ(waiter.wait_for(prompt), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace vorn::testing

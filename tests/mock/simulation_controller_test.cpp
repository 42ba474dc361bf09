// vorn::SimulationController: life cycle, runs by time, steps and predicate,
// pause and resume, reboots, errors and their log lines, interrupted runs and
// waits in simulated time.
#include "sim_fixtures.hpp"

#include "comm/interruption.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <regex>

namespace vorn::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The controller's log lines name threads by id, and std::thread::id gives its text only through a
// stream. Tests that look for a given thread's id in the log build the expected text here.
std::string thread_id_text(std::thread::id id) {
    std::ostringstream os;
    os << id;
    return os.str();
}

// Constructing a controller starts no thread: the clock reads 0 and there are no thread tasks.
// What needs the sim thread is refused with a message that tells the state apart, "sim not
// started" for the context and "sim not initialized" for the task switch callback.
TEST(SimulationController, NewControllerIsPausedAndNotRunning) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "new");
    EXPECT_TRUE(sim.is_paused());
    EXPECT_FALSE(sim.is_running());
    EXPECT_FALSE(sim.had_exception());
    EXPECT_EQ(us_of(sim.simulated_time()), 0);
    EXPECT_EQ(sim.num_thread_tasks(), 0u);
    EXPECT_EQ(sim.description(), "new");
    EXPECT_EQ(message_of([&] { sim.get_thread_sim_context(); }), "sim not started");
    EXPECT_EQ(message_of([&] { sim.set_task_switch_callback([] {}); }), "sim not initialized");
}

TEST(SimulationController, RunForADurationEndsExactlyOnTheLimitWithItsLogLines) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "synth");
    sim.set_verbose(1);
    CaptureStdout();
    sim.run(25ms);
    const std::vector<std::string> lines = lines_of(GetCapturedStdout());

    // The expected step count comes from the firmware's own timetable of instants between 0 and 25
    // ms, because a step ends where something is due. A change to the synthetic firmware's periods
    // moves this count along with the simulation, but not the literal counts further down.
    const size_t steps = synthetic_instants(0, 25'000).size();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[synth] >>>    running sim for 25ms @ 0ns...");
    EXPECT_THAT(lines[1], MatchesRegex("\\[synth\\] bound to thread [0-9]+"));
    EXPECT_EQ(lines[2], "[synth] <<<   ...done after " + std::to_string(steps) + " step(s) + 25ms");
    EXPECT_EQ(us_of(sim.simulated_time()), 25'000);
    EXPECT_EQ(sim.simulated_steps(), steps);
    EXPECT_TRUE(sim.is_paused());
    // A run that reached its limit is paused, not stopped: the sim thread stays alive, and the
    // next run goes on from 25 ms. That is why the second run below logs two lines instead of
    // three, as no thread is bound again.
    EXPECT_TRUE(sim.is_running());
    EXPECT_EQ(sim.num_thread_tasks(), 5u);
    // An interrupt at 0 and one per 33 us up to 24.981 ms; the ones due at
    // 25 ms wait for the next run.
    EXPECT_EQ(counts.interrupts.load(), 758u);
    EXPECT_EQ(counts.wakes[0].load(), 100u);
    // Every step moved time and sampled once.
    EXPECT_EQ(sim.samples.load(), steps);
    // The world update gets the length of each step, so the lengths must add up to the whole run,
    // 25,000 us, with no gap or overlap.
    EXPECT_EQ(sim.world_us.load(), 25'000);

    // A limit between two fiber time-outs shortens the last step.
    CaptureStdout();
    sim.run(1010us);
    const std::vector<std::string> more = lines_of(GetCapturedStdout());
    EXPECT_EQ(us_of(sim.simulated_time()), 26'010);
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[0], "[synth] >>>    running sim for 1ms10us @ 25ms...");
    // The extra step is the shortened one. The last interrupt before the limit is at 788 * 33 =
    // 26,004 us, and the limit of 26,010 us is not an instant of the firmware, so one more step
    // covers the time up to it.
    EXPECT_EQ(more[1], "[synth] <<<   ...done after " + std::to_string(synthetic_instants(25'000, 26'010).size() + 1) +
                           " step(s) + 1ms10us");
}

TEST(SimulationController, RunsByStepsAndWhileAPredicateHolds) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "steps");
    sim.set_verbose(1);

    CaptureStdout();
    // A run of zero steps does nothing at all: it logs nothing and does not even start the sim
    // thread, which is why the "bound to thread" line appears only in the run of 5 steps.
    sim.run(0ul);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_FALSE(sim.is_running());

    CaptureStdout();
    sim.run(5ul);
    const std::vector<std::string> lines = lines_of(GetCapturedStdout());
    EXPECT_EQ(sim.simulated_steps(), 5u);
    // The interrupt every 33 us is the most frequent event this early, so the first five steps end
    // at 33, 66, 99, 132 and 165 us.
    EXPECT_EQ(us_of(sim.simulated_time()), 165);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[steps] >>>    running sim for 5 step(s) @ 0ns...");
    EXPECT_EQ(lines[2], "[steps] <<<   ...done after 5 step(s) + 165us");

    CaptureStdout();
    // The predicate is asked about the clock after a step has moved it, so the run does not stop
    // short of 1 ms. From 165 us to 1000 us makes the 835us of the closing line, and run_while()
    // returns the number of steps it took.
    const uint64_t done = sim.run_while([&sim] { return sim.simulated_time() < 1ms; });
    const std::vector<std::string> while_lines = lines_of(GetCapturedStdout());
    // The step that reaches 1 ms is the one in which the predicate turns false.
    EXPECT_EQ(done, synthetic_instants(165, 1000).size());
    EXPECT_EQ(us_of(sim.simulated_time()), 1000);
    ASSERT_EQ(while_lines.size(), 2u);
    EXPECT_EQ(while_lines[0], "[steps] >>>    running sim while predicate is true @ 165us...");
    EXPECT_EQ(while_lines[1],
              "[steps] <<<   ...done after " + std::to_string(done) + " step(s) + 835us - predicate became false");
    sim.set_verbose(0);

    // Counts the step condition cannot hold are refused, not run for ever.
    EXPECT_EQ(message_of([&] { sim.run(3'000'000'000ul); }), "cannot run 3000000000 steps at once; at most 2147483647");
    EXPECT_EQ(message_of([&] { sim.run(-1us); }), "cannot run for a negative duration: -1us");

    // A condition set by hand stays pending without starting a run. Each way of running sets its
    // own condition or, for the plain run(), would go on without one, so all four are refused
    // until the pending one is cleared.
    sim.set_run_steps(3);
    EXPECT_TRUE(sim.has_pause_condition());
    for (auto run : std::vector<std::function<void()>>{[&] { sim.run(); }, [&] { sim.run(1ms); }, [&] { sim.run(2ul); },
                                                       [&] { sim.run_while([] { return true; }); }}) {
        EXPECT_EQ(message_of(run), "there already is a pause condition");
    }
    sim.clear_pause_conditions();
    EXPECT_FALSE(sim.has_pause_condition());
}

TEST(SimulationController, InitLeavesTheFirmwareWaitingUntilResumed) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "init");
    // With false, init() is called from the host's side and returns once the sim thread has run
    // its init hook. The firmware's main has not been entered by then, so boots is still 0 until
    // the run below resumes it.
    sim.init(false);
    EXPECT_TRUE(sim.is_sim_init_done());
    EXPECT_TRUE(sim.is_running());
    EXPECT_EQ(sim.init_hooks.load(), 1);
    EXPECT_EQ(counts.boots.load(), 0u);
    // The two refusals differ: with true the call belongs on the sim thread, and this is the
    // test's thread; with false a second thread would be started while the first one still lives.
    EXPECT_EQ(message_of([&] { sim.init(true); }), "called on wrong thread");
    EXPECT_EQ(message_of([&] { sim.init(false); }), "sim_thread not done yet");
    sim.run(1ms);
    EXPECT_EQ(counts.boots.load(), 1u);
    sim.stop();
    EXPECT_FALSE(sim.is_running());
    EXPECT_EQ(sim.deinit_hooks.load(), 1);
}

// Each case misuses a new device and checks the place recorded in the exception text. The
// operation is the function that raises, not always the one called: start() after stop() is
// reported from init(), which makes the check.
TEST(SimulationController, ErrorsNameTheOperationThatRaisedThem) {
    struct Case {
        const char* operation;
        std::function<void(TestDevice&)> misuse;
        const char* source = "mock/simulation_controller";  // the file that raises, without extension
    };
    const std::vector<Case> cases = {
        {"init", [](TestDevice& sim) { sim.init(true); }},
        {"init",
         [](TestDevice& sim) {
             sim.init(false);
             sim.init(false);
         }},
        {"init",
         [](TestDevice& sim) {
             sim.stop();
             sim.start();
         }},
        {"run",
         [](TestDevice& sim) {
             sim.set_run_steps(1);
             sim.run(1ms);
         }},
        {"run_while",
         [](TestDevice& sim) {
             sim.set_run_steps(1);
             sim.run_while([] { return true; });
         }},
        {"get_thread_sim_context", [](TestDevice& sim) { sim.get_thread_sim_context(); }},
        {"set_task_switch_callback", [](TestDevice& sim) { sim.set_task_switch_callback([] {}); },
         "mock/simulation_controller_tasks"},
        {"clear_injected_tasks",
         [](TestDevice& sim) {
             sim.inject_custom_task([] {}, 1ms);
             sim.clear_injected_tasks();
         },
         "mock/simulation_controller_tasks"},
        {"unregister_synced_sim", [](TestDevice& sim) { sim.unregister_synced_sim(&sim); },
         "mock/simulation_controller_pacing"},
        {"sim_sleep_for", [](TestDevice& sim) { sim.sim_sleep_for(1ms); }, "mock/simulation_controller_pacing"},
        {"task_control",
         [](TestDevice& sim) {
             microseconds next(5);
             sim.task_control(next);
         }},
    };
    for (const Case& c : cases) {
        SyntheticCounts counts;
        // A new device for each case keeps one misuse, such as a pending pause condition or a
        // stopped state, from changing which error the next one meets.
        TestDevice sim(synthetic_firmware(counts), "where");
        const std::string text = what_of([&] { c.misuse(sim); });
        EXPECT_TRUE(thrown_from(text, c.source, c.operation)) << c.operation << ": " << text;
    }
}

TEST(SimulationController, PauseAndResumeFromAnotherThread) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "pause");
    sim.set_verbose(1);
    CaptureStdout();
    std::thread runner([&] { sim.run(); });
    // Waits on the simulated clock, each wait capped at 3 s of real time.
    while (sim.simulated_time() < 2ms) {
        sim.sleep_for(1ms);
    }
    // Paused while the sim thread is inside a step: it finishes that step,
    // which has moved the clock already, and stands still at its end.
    sim.hold_in_step = true;
    while (!sim.held_in_step) {
        std::this_thread::yield();
    }
    const microseconds frozen = sim.simulated_time();
    sim.pause();
    sim.hold_in_step = false;
    runner.join();
    const std::string log = GetCapturedStdout();
    EXPECT_TRUE(sim.is_paused());
    EXPECT_THAT(log, HasSubstr("[pause] pausing @ "));
    EXPECT_THAT(log, ContainsRegex("\\[pause\\] <<<   \\.\\.\\.done after [0-9]+ step\\(s\\) \\+ "));
    // This sleep is in real time, long enough for a simulation that had not really paused to move
    // its clock and fail the comparison with the frozen time.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sim.simulated_time(), frozen);

    sim.set_verbose(0);
    // After the resume no thread sits in run(): the simulation goes on by itself on the sim
    // thread, with no pause condition, until the pause below.
    sim.resume(false);
    EXPECT_FALSE(sim.is_paused());
    while (sim.simulated_time() < frozen + 5ms) {
        sim.sleep_for(1ms);
    }
    sim.pause();
    sim.stop();
    EXPECT_GE(sim.simulated_time(), frozen + 5ms);
}

TEST(SimulationController, RebootContinuesTimeStepsAndTasksOnANewThread) {
    struct Boot {
        std::thread::id thread;
        int64_t at_us;
    };
    std::mutex mutex;
    std::vector<Boot> boots;
    // The firmware needs the device's clock but is handed to the constructor before the device
    // exists. The pointer is filled in right after construction, which is early enough because the
    // firmware first runs in sim.run().
    TestDevice* device = nullptr;
    TestDevice sim(
        [&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                boots.push_back({std::this_thread::get_id(), us_of(device->simulated_time())});
            }
            // Only the first boot creates the thread that asks for a reboot, so the second one
            // runs on undisturbed. A thread created by every boot would throw again 5 ms after
            // each start.
            if (boots.size() == 1) {
                chThdCreateStatic(
                    nullptr, 0, NORMALPRIO,
                    [](void*) {
                        chThdSleepMilliseconds(5);
                        throw RebootRequest();
                    },
                    nullptr);
            }
            for (;;) {
                chThdSleepMilliseconds(1);
            }
        },
        "boot");
    device = &sim;
    int64_t task_ran_at = -1;
    // Injected at time 0 and due at 8 ms, the task falls after the reboot at 6 ms. It runs at 8 ms
    // sharp only if both the pending tasks and the clock are carried over to the new thread.
    sim.inject_custom_task([&] { task_ran_at = us_of(sim.simulated_time()); }, 8ms);

    sim.set_verbose(1);
    CaptureStdout();
    sim.run(10ms);
    const std::string log = GetCapturedStdout();

    EXPECT_EQ(sim.reboots.load(), 1);
    ASSERT_EQ(boots.size(), 2u);
    // The step that notices the error still moves time to the next time-out.
    EXPECT_EQ(boots[1].at_us, 6000);
    EXPECT_NE(boots[0].thread, boots[1].thread);
    EXPECT_EQ(task_ran_at, 8000);
    EXPECT_EQ(us_of(sim.simulated_time()), 10'000);
    // The steps are 1 ms long and are counted across the reboot: 6 on the first thread and 4 on
    // the second, which starts its main at 6 ms and not at 0.
    EXPECT_EQ(sim.simulated_steps(), 10u);
    EXPECT_TRUE(sim.is_running());
    EXPECT_FALSE(sim.had_exception());
    EXPECT_EQ(sim.init_hooks.load(), 2);
    // Init and deinit hooks pair up per thread: after the reboot two threads have been set up and
    // one torn down, and the second teardown comes with the stop below.
    EXPECT_EQ(sim.deinit_hooks.load(), 1);
    EXPECT_THAT(log, HasSubstr("[boot] reinit on reboot: detaching from thread " + thread_id_text(boots[0].thread)));
    EXPECT_THAT(log, HasSubstr("[boot] bound to thread " + thread_id_text(boots[1].thread)));
    sim.set_verbose(0);
    sim.stop();
    EXPECT_EQ(sim.deinit_hooks.load(), 2);
}

// This forces the order of events that is hard to hit by chance. The firmware asks for a reboot at
// 1 ms, and the filter, called on the sim thread, is held until stop() has marked the simulation
// as not running. The filter then accepts the reboot, but the stop has to win: no second boot, no
// error kept and nothing logged.
TEST(SimulationController, ARebootRacingAStopEndsQuietly) {
    SyntheticCounts counts;
    TestDevice sim(
        [&counts] {
            counts.boots.fetch_add(1);
            chThdSleepMilliseconds(1);
            throw RebootRequest();
        },
        "race");
    std::promise<void> in_filter;
    sim.before_filter = [&] {
        in_filter.set_value();
        // stop() must clear the running state before it waits for the sim thread. If it joined
        // first, this loop and the join would wait for each other for ever.
        while (sim.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    };
    CaptureStdout();
    std::thread runner([&] { sim.run(); });
    in_filter.get_future().wait();
    // The stop is called only after the promise tells that the filter has been entered, so the
    // reboot is already being handled when it comes.
    sim.stop();
    runner.join();
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(counts.boots.load(), 1u);
    EXPECT_FALSE(sim.is_running());
    EXPECT_FALSE(sim.had_exception());
    EXPECT_EQ(log, "");
    EXPECT_EQ(sim.deinit_hooks.load(), 1);
}

// Firmware that fails in one of several ways at 2 ms of simulated time.
struct ErrorCase {
    const char* name;
    std::function<void()> fail;
    // The text looked for in the log. An exception that is not a std::exception has no message, so
    // its line ends without a colon and text; for the RTOS misuse only the beginning is compared.
    std::string line;
};

TEST(SimulationController, AnUnmanagedErrorEndsTheSimulationAndIsRaisedUntilAFreshStart) {
    const std::vector<ErrorCase> cases = {
        {"thread", [] { throw std::runtime_error("boom"); },
         "[dev] ERROR: exiting simulation on unmanaged exception: boom"},
        {"not a standard exception", [] { throw 42; }, "[dev] ERROR: exiting simulation on unmanaged exception"},
        {"RTOS misuse", [] { chSysUnlock(); }, "[dev] ERROR: exiting simulation on unmanaged exception:"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> fail{true};
        // The thread function goes to the RTOS as a plain function pointer and cannot capture, so
        // the flag and the case travel together through its void* argument. Both live outside the
        // device and therefore outlast its sim thread.
        std::pair<std::atomic<bool>*, const ErrorCase*> failure{&fail, &c};
        TestDevice sim(
            [&] {
                chThdCreateStatic(
                    nullptr, 0, NORMALPRIO,
                    [](void* arg) {
                        chThdSleepMilliseconds(2);
                        auto* self = static_cast<std::pair<std::atomic<bool>*, const ErrorCase*>*>(arg);
                        if (self->first->load()) {
                            self->second->fail();
                        }
                    },
                    &failure);
                for (;;) {
                    chThdSleepMilliseconds(1);
                }
            },
            "dev");
        CaptureStdout();
        std::string raised = "(nothing raised)";
        // run() hands the firmware's own exception to the caller with its type kept, so the int 42
        // arrives as an int and needs a handler of its own beside the one for standard exceptions.
        try {
            sim.run(10ms);
        } catch (const std::exception& e) {
            raised = message_of_text(e.what());
        } catch (int value) {
            raised = std::to_string(value);
        }
        const std::string log = GetCapturedStdout();
        EXPECT_THAT(log, HasSubstr(c.line));
        EXPECT_NE(raised, "(nothing raised)");
        EXPECT_FALSE(sim.is_running());
        EXPECT_TRUE(sim.had_exception());
        // The failure happens at 2 ms, but the step in which it is noticed still moves the clock
        // to the main thread's next time-out at 3 ms.
        EXPECT_EQ(us_of(sim.simulated_time()), 3000);

        EXPECT_EQ(message_of([&] { sim.run(1ms); }),
                  "dev simulation must be reset before starting it again (calling .reset())");
        // The error is not used up by the run that raised it: stop() raises it again, after
        // joining the thread. A caller that only wants to clean up has to be ready for that, as
        // the fixtures' destructors are.
        bool stop_raised = false;
        try {
            sim.stop();
        } catch (...) {
            stop_raised = true;
        }
        EXPECT_TRUE(stop_raised);
        // stop() joined the ended thread, so a reset simulation starts afresh.
        sim.reset();
        // With the flag cleared the same firmware gets past 2 ms: its thread simply returns and
        // main goes on. The clock ends at 4000 us and not at 7000, because the fresh start begins
        // at 0.
        fail = false;
        sim.run(4ms);
        EXPECT_FALSE(sim.had_exception());
        EXPECT_EQ(us_of(sim.simulated_time()), 4000);
    }
}

TEST(SimulationController, AVerboseSimulationLogsTheFailingStepAndHowItsThreadEnds) {
    // A thread fails at 2 ms; the step that notices it ends at 3 ms.
    TestDevice failing(
        [] {
            chThdCreateStatic(
                nullptr, 0, NORMALPRIO,
                [](void*) {
                    chThdSleepMilliseconds(2);
                    throw std::runtime_error("boom");
                },
                nullptr);
            for (;;) {
                chThdSleepMilliseconds(1);
            }
        },
        "dev");
    failing.set_verbose(1);
    CaptureStdout();
    EXPECT_EQ(message_of([&] { failing.run(10ms); }), "boom");
    EXPECT_EQ(message_of([&] { failing.stop(); }), "boom");
    failing.set_verbose(0);
    const std::vector<std::string> lines = lines_of(GetCapturedStdout());
    // The first two lines are the start of the run and the binding to the thread. A run that ends
    // in an error has no "...done after" line, so the failing step, the error and the stop make up
    // the rest.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "[dev]    exception at sim step 3 @ 3ms");
    EXPECT_EQ(lines[3], "[dev] ERROR: exiting simulation on unmanaged exception: boom");
    EXPECT_EQ(lines[4], "[dev] stopping @ 3ms");

    // A firmware whose main returns ends its thread without an error.
    TestDevice ending([] {}, "short");
    ending.set_verbose(1);
    CaptureStdout();
    ending.run(1ms);
    // Without this join the "done on thread" line could come after the captured output was taken,
    // since run() may return before the sim thread has finished.
    ending.stop();  // the ended thread logs on its way out: joined here
    ending.set_verbose(0);
    const std::string log = GetCapturedStdout();
    std::smatch bound;
    ASSERT_TRUE(std::regex_search(log, bound, std::regex("\\[short\\] bound to thread ([0-9]+)\n")));
    EXPECT_THAT(log, HasSubstr("[short] done on thread " + bound[1].str() + "\n"));
}

// The failure comes from the interrupt task, not from a firmware thread. It must still end the
// simulation and come out of run() like any other firmware error.
TEST(SimulationController, AnExceptionEscapingAnInterruptLoopIsKeptAsTheSimulationError) {
    TestDevice sim(
        [] {
            mock::threads::ThreadSimulationContext::registerInterruptTask([] {
                auto* context = mock::threads::ThreadSimulationContext::instance();
                context->scheduleNextInterruptIn(50us);
                // From here to the end of the handler the code counts as running in interrupt
                // context, which is what makes the lock on the next line an error.
                mock::InterruptContextSwitch isr;
                chSysLock();  // the thread variant inside a handler
            });
            for (;;) {
                chThdSleepMilliseconds(1);
            }
        },
        "isr");
    CaptureStdout();
    EXPECT_EQ(message_of([&] { sim.run(1ms); }), "in ISR context");
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("[isr] ERROR: exiting simulation on unmanaged exception:"));
    EXPECT_FALSE(sim.is_running());
}

TEST(SimulationController, AnEndedFirmwareNeedsStopAndResetAndNeverLeavesARunWaiting) {
    // Counts how often the firmware's main was entered. It returns at once, so the simulation ends
    // before any step has moved time, and the clock still reads 0 at the end of the test.
    int mains = 0;
    TestDevice sim([&mains] { ++mains; }, "short");
    sim.run(1ms);
    EXPECT_EQ(mains, 1);
    EXPECT_FALSE(sim.is_running());
    EXPECT_EQ(message_of([&] { sim.run(); }),
              "short simulation must be reset before starting it again (calling .reset())");
    // Reset without joining: the run refuses instead of waiting on a thread
    // that is gone.
    sim.reset();
    EXPECT_EQ(message_of([&] { sim.run(1ms); }), "sim_thread not done yet");
    // stop() joins the ended thread but also marks the simulation as stopped, so a second reset()
    // has to follow it. The first reset, made before the join, is not enough for a new start.
    sim.stop();
    sim.reset();
    sim.run(1ms);
    EXPECT_EQ(mains, 2);
    EXPECT_EQ(us_of(sim.simulated_time()), 0);
}

// A sim thread that cannot be created leaves no run waiting for it. In a child
// process the default stack of a new thread is made larger than the address
// space, so that its mapping fails; the sanitizers' own mappings, which an
// address-space cap would refuse too, are left alone.
// The exit code of a child: 0 when the start was refused and a later run
// went ahead.
static int start_with_no_room_for_a_stack_then_run() {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "capped");
    // Changes the stack size given to threads that are created without attributes of their own, as
    // std::thread does. It affects the whole process, which is why this runs in a child.
    const auto set_default_stack = [](size_t size) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        const bool set =
            pthread_attr_setstacksize(&attributes, size) == 0 && pthread_setattr_default_np(&attributes) == 0;
        pthread_attr_destroy(&attributes);
        return set;
    };
    pthread_attr_t usual;
    size_t usual_size = 0;
    // The usual size is read first, so that it can be put back after the refused start. Exit code
    // 4 means that the set-up itself failed and says nothing about the simulation.
    if (pthread_getattr_default_np(&usual) != 0) return 4;
    pthread_attr_getstacksize(&usual, &usual_size);
    pthread_attr_destroy(&usual);
    // 256 TiB: more than the 128 TiB that a process may map on x86-64.
    if (!set_default_stack(size_t{1} << 48)) return 4;
    bool refused = false;
    try {
        sim.start();
    } catch (const std::system_error&) {
        refused = true;
    }
    // The default must be back before the run below, which creates the sim thread anew; otherwise
    // that thread would be refused as well. Code 2 then means that the start went through in spite
    // of the huge stack, and 3 that the firmware did not boot exactly once.
    if (!set_default_stack(usual_size)) return 4;
    if (!refused) {
        return 2;
    }
    sim.run(1ms);  // waited for ever on the missing thread before
    return counts.boots.load() == 1 ? 0 : 3;
}

TEST(SimulationControllerDeathTest, AThreadThatCannotBeCreatedLeavesNoRunWaiting) {
    // In this style the child starts the test program afresh and runs only this test, instead of
    // going on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The device is destroyed when the function returns; _Exit then ends the child with its code
    // without running the exit handlers or static destructors.
    EXPECT_EXIT(std::_Exit(start_with_no_room_for_a_stack_then_run()), ::testing::ExitedWithCode(0), "");
}

TEST(SimulationController, StopBeforeStartMarksItStopped) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "never");
    // Stopping is remembered even when there was no thread to stop: a later start is refused, and
    // a wait in simulated time raises at once instead of waiting on a clock that nobody moves.
    // reset() lifts this.
    sim.stop();
    EXPECT_FALSE(sim.is_running());
    EXPECT_EQ(message_of([&] { sim.start(); }),
              "never simulation must be reset before starting it again (calling .reset())");
    EXPECT_EQ(message_of([&] { sim.sim_sleep_for(1ms); }), "waiting while not running");
    sim.reset();
    sim.run(1ms);
    EXPECT_EQ(counts.boots.load(), 1u);
}

TEST(SimulationController, StopAndResetLeavesItReadyForAFreshStartWhateverItsState) {
    struct Case {
        const char* name;
        std::function<void(TestDevice&)> bring;
    };
    const std::vector<Case> cases = {
        {"never started", [](TestDevice&) {}},
        {"paused after a run", [](TestDevice& sim) { sim.run(5ms); }},
        {"running freely", [](TestDevice& sim) { sim.start(); }},
        // Its error was raised by the run that saw it end.
        {"ended by an error",
         [](TestDevice& sim) { EXPECT_EQ(message_of([&] { sim.run(10ms); }), "firmware failed at 8 ms"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> boots{0};
        TestDevice sim(
            [&] {
                ++boots;
                for (;;) {
                    chThdSleepMilliseconds(1);
                    // Main looks at the clock after each sleep of 1 ms, so it fails at 8 ms:
                    // within the 10 ms run of the error case, but past the 5 ms run and the 2 ms
                    // run that ends each case.
                    if (SimulationController::get_tls_instance()->simulated_time() >= 8ms) {
                        throw std::runtime_error("firmware failed at 8 ms");
                    }
                }
            },
            "reset");
        CaptureStdout();  // the error's log line
        c.bring(sim);
        // Unlike stop() alone, this must not raise, even for a simulation that ended with an
        // error. The freely running case has no limit, so its firmware may or may not have failed
        // by the time of this call; both must end the same way.
        EXPECT_EQ(message_of([&] { sim.stop_and_reset(); }), "(nothing raised)");
        GetCapturedStdout();
        EXPECT_FALSE(sim.is_running());
        EXPECT_EQ(sim.simulated_steps(), 0u);
        EXPECT_FALSE(sim.has_pause_condition());
        // The count so far depends on the case, 0 where nothing was started and 1 after a run, so
        // the fresh start is checked as one boot more.
        const int before = boots.load();
        sim.run(2ms);
        EXPECT_EQ(us_of(sim.simulated_time()), 2000);
        EXPECT_EQ(boots.load(), before + 1);
    }
}

TEST(SimulationController, AnInterruptionCheckEndsARunAndLeavesTheSimulationPausedWhereItGotTo) {
    struct Case {
        const char* name;
        std::function<void(TestDevice&)> run;
    };
    const std::vector<Case> cases = {
        {"for a time", [](TestDevice& sim) { sim.run(1h); }},
        {"for steps", [](TestDevice& sim) { sim.run(2'000'000'000ul); }},
        {"while a predicate holds", [](TestDevice& sim) { sim.run_while([] { return true; }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticCounts counts;
        TestDevice sim(synthetic_firmware(counts), "interrupted");
        std::atomic<bool> interrupt{false};
        // The run and its check live on a thread of their own, as the test's thread has to watch
        // the clock and set the flag. The exception leaves run(), is kept by the future and is
        // raised again by get().
        auto run = std::async(std::launch::async, [&] {
            const ScopedInterruptionCheck check([&] {
                if (interrupt) throw std::runtime_error("interrupted");
            });
            c.run(sim);
        });
        while (sim.simulated_time() < 2ms) {
            sim.sleep_for(1ms);
        }
        interrupt = true;
        EXPECT_EQ(message_of([&] { run.get(); }), "interrupted");
        // An interruption is not an error of the simulation: the sim thread stays alive, and the
        // limit of the broken-off run is dropped. A leftover condition would make the run below
        // fail with "there already is a pause condition".
        EXPECT_TRUE(sim.is_running());
        EXPECT_TRUE(sim.is_paused());
        EXPECT_FALSE(sim.has_pause_condition());
        const microseconds reached = sim.simulated_time();
        sim.run(1ms);
        // The step under way when the pause came may have ended after the reading.
        EXPECT_GE(sim.simulated_time(), reached + 1ms);
        // With an interrupt due every 33 us, a step still under way can add no more than 33 us to
        // the 1 ms of the run, so the bound leaves ample room.
        EXPECT_LE(sim.simulated_time(), reached + 2ms);
    }
}

TEST(SimulationController, AHostFollowsTheSimulatedTimeUntilThereOrAnInterruption) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "follow");
    // Returns once the millisecond has passed but leaves the simulation running, so the clock
    // keeps moving between the lines below and only lower bounds can be checked.
    sim.run_then_go_on(1ms);
    EXPECT_GE(sim.simulated_time(), 1ms);
    EXPECT_FALSE(sim.is_paused());
    EXPECT_FALSE(sim.has_pause_condition());
    const microseconds reached = sim.simulated_time();
    sim.wait_simulated(5ms);
    EXPECT_GE(sim.simulated_time(), reached + 5ms);
    sim.sim_sleep_for(5ms);
    EXPECT_GE(sim.simulated_time(), reached + 10ms);

    // Paused, the time stands still: only the check ends the wait before the
    // clock's cap.
    sim.pause();
    for (const auto& wait :
         std::vector<std::function<void()>>{[&] { sim.wait_simulated(1ms); }, [&] { sim.sim_sleep_for(1ms); }}) {
        const ScopedInterruptionCheck check([] { throw std::runtime_error("interrupted"); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(message_of(wait), "interrupted");
        // Ending before the cap shows that the check ended the wait. A paused clock alone would
        // have held it for the full real time allowed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, sim_clock::max_wait);
    }
}

// A reset from another thread in the middle of a paced wait: the clock starts
// again at 0, and the wait takes what it had left on the new clock, not until
// the new clock reaches the old target (a second and a half later).
TEST(SimulationController, AWaitInSimulatedTimeAcrossAResetEndsAfterTheTimeItAskedFor) {
    struct Case {
        const char* name;
        void (SimulationController::*wait)(microseconds) const;
    };
    for (const Case& c : {Case{"wait_simulated", &SimulationController::wait_simulated},
                          Case{"sim_sleep_for", &SimulationController::sim_sleep_for}}) {
        SCOPED_TRACE(c.name);
        SyntheticCounts counts;
        TestDevice sim(synthetic_firmware(counts), "reset");
        // Run before real-time tracking is switched on, so these 1.5 s need not take as long in
        // real time. They put the old clock well ahead of the new one: the wait starts near 1501
        // ms with a target near 2501 ms, which a clock starting again at 0 would reach far too
        // late.
        sim.run(1500ms);
        // Pacing by real time makes the reset, 300 ms of real time later, fall inside the wait of
        // 1 s. Unpaced, the simulation could have covered that second before the reset came.
        sim.set_track_real_time(true);
        sim.run_then_go_on(1ms);
        const microseconds from = sim.simulated_time();
        microseconds ended{-1};
        std::thread resetter([&] {
            std::this_thread::sleep_for(300ms);
            sim.stop_and_reset();
            // After the reset and before the new start the clock still shows where the old
            // simulation ended, and this is the only moment to read it without a race. start()
            // then begins again at 0.
            ended = sim.simulated_time();
            sim.start();
        });
        (sim.*c.wait)(1s);
        // The join also makes it safe to read the end time, a plain variable written by the other
        // thread.
        resetter.join();
        // Adds the part of the wait on the old clock to the part on the new one. For a reset near
        // 1801 ms that is about 300 ms, plus some 700 ms on the new clock, which gives the 1 s
        // asked for.
        const microseconds waited = (ended - from) + sim.simulated_time();
        EXPECT_GE(ended, from);
        EXPECT_GE(waited, 1s);
        // The reset is seen within a slice of the wait; the rest is exact.
        EXPECT_LE(waited, 1s + 2 * interruption_slice);
    }
}

TEST(SimulationController, AnEarlyStopEndsTheRunAtTheNextStep) {
    SyntheticCounts counts;
    TestDevice sim(synthetic_firmware(counts), "early");
    std::thread runner([&] { sim.run(); });
    while (sim.simulated_time() < 2ms) {
        sim.sleep_for(1ms);
    }
    // This only asks for the end and does not join. The run in the other thread returns without
    // raising once the simulation has ended, and the state is then that of a stopped one: it needs
    // a reset before it can run again.
    sim.request_early_stop();
    runner.join();
    EXPECT_FALSE(sim.is_running());
    const microseconds ended = sim.simulated_time();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sim.simulated_time(), ended);
    EXPECT_EQ(message_of([&] { sim.run(); }),
              "early simulation must be reset before starting it again (calling .reset())");
}

TEST(SimulationController, DestroyingARunningUnpausedSimulationWarns) {
    struct Case {
        const char* name;
        bool resume;
        std::string warning;
    };
    for (const Case& c :
         {Case{"running", true,
               "WARNING: simulation is not done - call stop in most derived destructor for a clean exit\n"},
          Case{"paused", false, ""}}) {
        SCOPED_TRACE(c.name);
        SyntheticCounts counts;
        CaptureStderr();
        {
            // The plain controller is used on purpose, because the test device stops in its own
            // destructor and would not give the warning. The inner scope destroys it before the
            // captured text is read.
            SimulationController sim(synthetic_firmware(counts), "gone");
            sim.init(false);
            if (c.resume) {
                sim.resume(false);
            }
        }
        EXPECT_EQ(GetCapturedStderr(), c.warning);
    }
}

TEST(SimulationController, TheSimThreadSeesItsOwnSimulationAndLogContext) {
    // The firmware stores what it sees from the sim thread, where the thread-local instance and
    // log name are set. The same query on the test's thread gives null, so code there cannot reach
    // a simulation by accident.
    std::atomic<SimulationController*> seen{nullptr};
    std::string context_name;
    TestDevice sim(
        [&] {
            seen = SimulationController::get_tls_instance();
            context_name = mock::log::sim_context_name;
            for (;;) {
                chThdSleepMilliseconds(1);
            }
        },
        "tls");
    sim.run(1ms);
    EXPECT_EQ(seen.load(), &sim);
    EXPECT_EQ(context_name, "tls");
    EXPECT_EQ(SimulationController::get_tls_instance(), nullptr);
    EXPECT_FALSE(sim.on_sim_thread());
    EXPECT_EQ(message_of([&] {
                  microseconds next(5);
                  // The step function is kept to the sim thread even while the simulation is
                  // paused; a call from the host is refused before it can touch the schedule.
                  sim.task_control(next);
              }),
              "should only be called on the simulation thread");
}

TEST(SimulationController, AFailingDeviceHookEndsTheSimulationWithItsError) {
    struct FailingDevice : TestDevice {
        using TestDevice::TestDevice;
        // The class overrides a hook, so it has to stop here, before its own part is gone. stop()
        // raises the kept hook error again, and an exception leaving a destructor would end the
        // program, so it is swallowed.
        ~FailingDevice() override {
            try {
                stop();
            } catch (...) {
            }
        }
        void sim_thread_local_init_hook() override { throw std::runtime_error("no flash"); }
    };
    SyntheticCounts counts;
    FailingDevice sim(synthetic_firmware(counts), "hook");
    CaptureStdout();
    EXPECT_EQ(message_of([&] { sim.run(1ms); }), "no flash");
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("[hook] ERROR: exiting simulation on unmanaged exception: no flash"));
    // The hook runs on the sim thread ahead of the firmware, so its failure prevents the boot
    // altogether and still reaches the caller of run() with its own message.
    EXPECT_EQ(counts.boots.load(), 0u);
    EXPECT_FALSE(sim.is_running());
}

}  // namespace
}  // namespace vorn::testing

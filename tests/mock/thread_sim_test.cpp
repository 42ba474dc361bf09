// mock::threads::ThreadSimulationContext: simulated threads as fibers, timed
// blocks, the registry walk, exception capture and the run's end.
#include "mock/thread_sim.hpp"

#include "sim_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mock::threads {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using vorn::testing::message_of;
using vorn::testing::now_us;

// Time moves only in steps, straight to the offered time-out.
class StepClock : public marl::ReplayController {
public:
    marl::time_point time_now() const override { return now_; }
    // The first 100,000 calls succeed; the next one returns false before touching now_, so a run
    // whose fibers keep asking for time-outs meets a limit here.
    bool replay_step(marl::time_point next) override {
        if (++steps_ > 100'000) {
            return false;
        }
        // The maximum keeps time from running backwards: an offered time-out that is already past
        // leaves now_ where it is.
        now_ = std::max(now_, next);
        return true;
    }

private:
    marl::time_point now_{};
    int steps_ = 0;
};

// Binds a fresh context on a new host thread and runs `main` in it; `body`
// sees the context afterwards, still on that thread.
void run_context(
    const std::function<void(ThreadSimulationContext&)>& main, const std::function<void()>& on_done = [] {},
    const std::function<void(ThreadSimulationContext&)>& after = [](ThreadSimulationContext&) {}) {
    // A host thread accepts only one binding, so each run gets a new one. The immediate join keeps
    // the captured references valid and lets the caller read the results without locks. The clock
    // is declared before the context that points to it, and so outlives it.
    std::thread([&] {
        StepClock clock;
        ThreadSimulationContext context(&clock);
        context.bind();
        context.run([&] { main(context); }, on_done);
        // The run has returned but the context still exists, so its final state, such as
        // has_sim_error(), can be read here.
        after(context);
    }).join();
}

TEST(ThreadSimulationContext, ThreadsRunOnceTheirCreatorBlocksAndKnowTheirFiber) {
    std::vector<std::string> events;
    run_context([&](ThreadSimulationContext& context) {
        // Creating a thread does not start it: its fiber id stays never_ran and "created" is
        // logged first. The thread gets its turn when main blocks, still at time 0, before the
        // clock steps to 100.
        sim_thread_t* thread = context.createThread(7, &events, [](void* arg) {
            auto* log = static_cast<std::vector<std::string>*>(arg);
            log->push_back("thread@" + std::to_string(now_us()));
            auto* self = ThreadSimulationContext::instance()->get_current_thread();
            // The priority 7 given at creation serves as the mark by which the thread recognises
            // its own record.
            log->push_back(self != nullptr && self->prio == 7 ? "found itself" : "lost");
        });
        EXPECT_EQ(thread->fiber_id, sim_thread_t::never_ran);
        // Main runs in a fiber that createThread did not make, so there is no thread record to
        // return.
        EXPECT_EQ(context.get_current_thread(), nullptr);
        events.push_back("created");
        context.blockThreadFor(100us);
        EXPECT_NE(thread->fiber_id, sim_thread_t::never_ran);
        events.push_back("main@" + std::to_string(now_us()));
    });
    EXPECT_THAT(events, ElementsAre("created", "thread@0", "found itself", "main@100"));
}

TEST(ThreadSimulationContext, AYieldWithNothingReadyReturnsAtTheSameTime) {
    std::vector<int64_t> times;
    run_context([&](ThreadSimulationContext& context) {
        context.blockThreadFor(10us);
        times.push_back(now_us());
        context.yield();
        times.push_back(now_us());
        // This call blocks like a sleep as well as recording the period: time goes from 10 to 10 +
        // 33 = 43, and latestInterruptDuration() then gives back the 33.
        context.scheduleNextInterruptIn(33us);
        times.push_back(now_us());
        EXPECT_EQ(context.latestInterruptDuration(), 33us);
    });
    EXPECT_THAT(times, ElementsAre(10, 10, 43));
}

TEST(ThreadSimulationContext, ThreadsStayListedUntilDestroyed) {
    run_context([](ThreadSimulationContext& context) {
        // Each waits for ever, so each keeps a fiber of its own.
        const char* const names[] = {"a", "b", nullptr};
        for (const char* name : names) {
            context
                .createThread(1, nullptr,
                              [](void*) { ThreadSimulationContext::instance()->get_current_thread()->wait_event(0us); })
                ->name = name;
        }
        // The thread that releases itself is gone even while it runs.
        context
            .createThread(1, &context,
                          [](void* arg) {
                              auto* ctx = static_cast<ThreadSimulationContext*>(arg);
                              ctx->destroyThread(ctx->get_current_thread());
                          })
            ->name = "self";
        // One yield lets all four threads run: three stop in their endless wait and the fourth
        // removes itself, which leaves 3 listed.
        context.yield();
        EXPECT_EQ(context.numRunningThreads(), 3u);
        EXPECT_THAT(context.getThreadNames(), ElementsAre("a", "b", ""));

        CaptureStdout();
        context.print_thread_state();
        // A null name is printed as an empty line, hence the two line breaks after "b".
        EXPECT_EQ(GetCapturedStdout(), "3 threads running\na\nb\n\n");

        std::vector<std::string> walk;
        // The context itself holds the position of the walk: firstThread() sets it back to the
        // start and nextThread() moves it on, so two walks cannot be interleaved. Past the end,
        // nextThread() keeps returning null until firstThread() is called again.
        for (sim_thread_t* t = context.firstThread(); t != nullptr; t = context.nextThread()) {
            walk.emplace_back(t->name != nullptr ? t->name : "-");
        }
        EXPECT_THAT(walk, ElementsAre("a", "b", "-"));
        EXPECT_EQ(context.nextThread(), nullptr);
        EXPECT_EQ(context.firstThread()->name, std::string("a"));

        context.destroyThread(context.firstThread());
        context.destroyThread(nullptr);  // not listed: nothing happens
        EXPECT_THAT(context.getThreadNames(), ElementsAre("b", ""));
    });

    // This context is neither bound nor run and has no clock, yet printing an empty registry
    // works.
    std::thread([] {
        ThreadSimulationContext context(nullptr);
        CaptureStdout();
        context.print_thread_state();
        EXPECT_EQ(GetCapturedStdout(), "0 threads running\n");
    }).join();
}

TEST(ThreadSimulationContext, EventsKeepOneSignalAndTimeOutInSimulatedTime) {
    std::vector<std::string> events;
    run_context([&](ThreadSimulationContext& context) {
        sim_thread_t* waiter = context.createThread(1, &events, [](void* arg) {
            auto* log = static_cast<std::vector<std::string>*>(arg);
            auto* self = ThreadSimulationContext::instance()->get_current_thread();
            for (int i = 0; i < 3; ++i) {
                // The result tells the two ways out apart: true for a signal, false when 50 us
                // pass without one.
                const bool signalled = self->wait_event(50us);
                log->push_back((signalled ? "signal@" : "timeout@") + std::to_string(now_us()));
            }
        });
        // Both signals come before the waiter has run. The event stays set, so the first wait
        // returns at 0, and the second signal adds nothing, so the next wait really blocks.
        waiter->signal_event();
        waiter->signal_event();
        context.blockThreadFor(20us);
        waiter->signal_event();
        // The third wait starts at 20 and times out at 20 + 50 = 70; main stays blocked until 220,
        // well beyond that.
        context.blockThreadFor(200us);
    });
    // Two signals before the first wait count as one.
    EXPECT_THAT(events, ElementsAre("signal@0", "signal@20", "timeout@70"));
}

TEST(ThreadSimulationContext, TheTaskSwitchCallbackRunsAfterEveryTimedBlock) {
    int calls = 0;
    run_context([&](ThreadSimulationContext& context) {
        // The 5 us block and the yield count one call each. The last block comes after the
        // callback is cleared, so the total stays at 2.
        context.set_task_switch_callback([&calls] { ++calls; });
        context.blockThreadFor(5us);
        context.yield();
        context.set_task_switch_callback(nullptr);
        context.blockThreadFor(5us);
    });
    EXPECT_EQ(calls, 2);
}

TEST(ThreadSimulationContext, RunEndsOnItsOwnAndCallsTheEndCallbackOnce) {
    struct Case {
        const char* name;
        std::function<void(ThreadSimulationContext&)> main;
        // Only an exception from main itself skips the end callback. When a thread or an interrupt
        // loop throws, the callback still runs once and the error flag is set as well.
        int on_done_calls;
        bool error;
    };
    const std::vector<Case> cases = {
        {"main returns", [](ThreadSimulationContext& c) { c.blockThreadFor(10us); }, 1, false},
        {"main blocks for ever",
         [](ThreadSimulationContext& c) {
             // Main waits on the second thread's event while the first waits on its own, so no
             // fiber is left with a time-out to step to, and the run has to end by itself.
             c.createThread(1, nullptr, [](void*) {
                 auto* self = ThreadSimulationContext::instance()->get_current_thread();
                 self->wait_event(0us);
             });
             // Never signalled: every fiber ends blocked without a time-out.
             c.createThread(1, nullptr, [](void*) {})->wait_event(0us);
         },
         1, false},
        {"main throws", [](ThreadSimulationContext&) { throw std::runtime_error("main failed"); }, 0, true},
        {"a thread throws",
         [](ThreadSimulationContext& c) {
             c.createThread(1, nullptr, [](void*) { throw std::runtime_error("thread failed"); });
             c.blockThreadFor(10us);
         },
         1, true},
        {"an interrupt loop throws",
         [](ThreadSimulationContext& c) {
             ThreadSimulationContext::registerInterruptTask([] { throw std::runtime_error("isr failed"); });
             c.blockThreadFor(10us);
         },
         1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int on_done_calls = 0;
        bool error = false;
        // The exception must be caught inside run(): if it left the host thread's function,
        // std::terminate would end the whole test program. The flag is therefore read from the
        // context afterwards.
        run_context(
            c.main, [&on_done_calls] { ++on_done_calls; },
            [&error](ThreadSimulationContext& context) { error = context.has_sim_error(); });
        EXPECT_EQ(on_done_calls, c.on_done_calls);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ThreadSimulationContext, BindingIsOncePerThreadAndRunNeedsIt) {
    std::thread([] {
        ThreadSimulationContext first(nullptr);
        ThreadSimulationContext second(nullptr);
        EXPECT_EQ(message_of([&] { second.run([] {}, [] {}); }), "");
        first.bind();
        EXPECT_EQ(ThreadSimulationContext::instance(), &first);
        // The thread already belongs to the first context, so the second bind throws and names the
        // conflict.
        EXPECT_EQ(message_of([&] { second.bind(); }), "ThreadSimulationContext already bound to this thread");
    }).join();
    // On a thread without a binding, instance() returns the same object as preInitinstance(), not
    // null. It reports thread id 0 and no current thread, so code that asks before any bind gets
    // an answer.
    std::thread([] {
        ThreadSimulationContext* fallback = ThreadSimulationContext::instance();
        EXPECT_EQ(fallback, ThreadSimulationContext::preInitinstance());
        EXPECT_EQ(fallback->get_current_thread_id(), 0u);
        EXPECT_EQ(fallback->get_current_thread(), nullptr);
    }).join();
}

}  // namespace
}  // namespace mock::threads

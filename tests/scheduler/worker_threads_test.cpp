// Schedulers with worker threads (no configuration of the system starts any),
// their host threads and CPU affinity.
#include "scheduler/event.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace marl {
namespace {

using namespace std::chrono_literals;

// Runs the scheduler on real worker threads and checks three things: queued tasks all finish,
// timed waits expire, and threads get the names and cores asked for. The parameterised test feeds
// a scheduler from the host thread, which then blocks on an event that the last finishing task
// signals. Counters, events and the name set are shared with the tasks by reference, so they must
// outlive the tasks that use them. The remaining tests check core lists, the policies that share
// them out, and a single pinned thread.
struct ThreadsCase {
    const char* name;
    int worker_threads;
    int tasks;
};

class WorkerThreads : public ::testing::TestWithParam<ThreadsCase> {};

// Half of the tasks block on an event that the other half signal, so fibers
// block and resume across the workers; a host thread waits for all of them.
TEST_P(WorkerThreads, RunEveryTaskIncludingOnesThatBlock) {
    const ThreadsCase& c = GetParam();
    std::mutex names_mutex;
    std::set<std::string> names;
    Scheduler::Config config;
    config.worker_thread_count = c.worker_threads;
    config.thread_initializer = [&](int) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> l(names_mutex);
        names.insert(name);
    };
    std::atomic<int> done{0};
    Event all_done(Event::Mode::Manual);
    {
        Scheduler scheduler(config);
        // One gate per pair of tasks, so the task count must be even: with 200, tasks 198 and 199
        // share gate 99, while a task 200 would index past the end.
        std::vector<Event> gates(static_cast<size_t>(c.tasks / 2));
        for (int i = 0; i < c.tasks; ++i) {
            scheduler.enqueue(Task([&, i] {
                Event& gate = gates[static_cast<size_t>(i / 2)];
                if (i % 2 == 0) {
                    gate.wait();
                } else {
                    gate.signal();
                }
                // The atomic increment hands each task a different count, so exactly one task sees
                // the total and signals.
                if (++done == c.tasks) {
                    all_done.signal();
                }
            }));
        }
        EXPECT_TRUE(all_done.wait_for(60s));
    }
    EXPECT_EQ(done, c.tasks);
    std::set<std::string> expected;
    for (int i = 0; i < c.worker_threads; ++i) {
        // Numbers are padded to two digits: 3 gives Thread<03>, 11 gives Thread<11>.
        expected.insert((i < 10 ? "Thread<0" : "Thread<") + std::to_string(i) + ">");
    }
    EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(Scheduler, WorkerThreads,
                         ::testing::Values(ThreadsCase{"one", 1, 200}, ThreadsCase{"four", 4, 1000},
                                           ThreadsCase{"twelve", 12, 1000}),
                         [](const ::testing::TestParamInfo<ThreadsCase>& info) { return info.param.name; });

TEST(Scheduler, WorkerThreadsKeepTimeOnTheSystemClock) {
    Scheduler::Config config;
    config.worker_thread_count = 2;
    Scheduler scheduler(config);
    Event done;
    std::atomic<bool> timed_out{false};
    scheduler.enqueue(Task([&] {
        Event never;
        // Nothing signals this event, so the wait can only end by its time-out and return false.
        timed_out = !never.wait_for(2ms);
        done.signal();
    }));
    EXPECT_TRUE(done.wait_for(60s));
    EXPECT_TRUE(timed_out);
}

TEST(Thread, AffinityAddSortsAndRemoveDrops) {
    Thread::Affinity affinity({5, 1});
    affinity.add(Thread::Affinity({3, 1, 0}));
    std::vector<Thread::Affinity::Core> cores;
    for (size_t i = 0; i < affinity.count(); ++i) {
        cores.push_back(affinity[i]);
    }
    EXPECT_EQ(cores, (std::vector<Thread::Affinity::Core>{0, 1, 3, 5}));
    // Core 7 is not in the list and is ignored; 0 and 3 remain.
    affinity.remove(Thread::Affinity({1, 5, 7}));
    ASSERT_EQ(affinity.count(), 2u);
    EXPECT_EQ(affinity[0], 0);
    EXPECT_EQ(affinity[1], 3);
}

TEST(Thread, PoliciesGiveEveryWorkerAllCoresOrOneEach) {
    const Thread::Affinity all = Thread::Affinity::all();
    ASSERT_GT(all.count(), 0u);
    EXPECT_LE(all.count(), Thread::numLogicalCPUs());
    auto any = Thread::Affinity::Policy::anyOf(Thread::Affinity(all));
    auto one = Thread::Affinity::Policy::oneOf(Thread::Affinity({4, 6}));
    auto none = Thread::Affinity::Policy::oneOf(Thread::Affinity());
    EXPECT_EQ(any->get(7, Allocator::Default).count(), all.count());
    EXPECT_EQ(one->get(0, Allocator::Default)[0], 4);
    // Worker numbers wrap around the list: 3 modulo 2 cores is index 1, core 6.
    EXPECT_EQ(one->get(3, Allocator::Default)[0], 6);
    EXPECT_EQ(none->get(3, Allocator::Default).count(), 0u);
}

TEST(Thread, RunsItsFunctionOnTheGivenCore) {
    const Thread::Affinity all = Thread::Affinity::all();
    const Thread::Affinity::Core core = all[all.count() - 1];
    // No core has this number, so a function that never ran fails the comparison.
    int ran_on = -1;
    Thread thread(Thread::Affinity({core}), [&] {
        // The formatted name has 25 characters, more than the 15 Linux keeps for a thread.
        Thread::setName("%s-%d-with-a-long-tail", "pinned", 7);
        ran_on = sched_getcpu();
    });
    // The join orders the write of ran_on before the read below.
    thread.join();
    EXPECT_EQ(ran_on, core);
}

}  // namespace
}  // namespace marl

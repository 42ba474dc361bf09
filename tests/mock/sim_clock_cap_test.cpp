// Every wait on the simulated clock ends after at most 3 s of real time.
#include "mock/sim_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorn {
namespace {

using namespace std::chrono_literals;

struct CapCase {
    const char* name;
    // Whether another thread keeps notifying meanwhile, as a stop does.
    bool notified;
    bool with_predicate;
};

class SimClockCap : public ::testing::TestWithParam<CapCase> {};

// A paused simulation: the time never moves. Notifications wake the waiter,
// which finds its target not reached and waits again, under the same cap.
TEST_P(SimClockCap, WaitOnAStillClockEndsAfterTheCap) {
    const CapCase& c = GetParam();
    sim_clock clock;
    std::atomic<bool> done{false};
    std::thread notifier;
    if (c.notified) {
        notifier = std::thread([&] {
            while (!done) {
                clock.notify_waiting_threads();
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    bool result = false;
    if (c.with_predicate) {
        result = clock.sleep_for(1s, [] { return false; });
    } else {
        clock.sleep_for(1s);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    if (notifier.joinable()) {
        notifier.join();
    }
    EXPECT_FALSE(result);
    EXPECT_GE(elapsed, sim_clock::max_wait);
    EXPECT_LT(elapsed, 2 * sim_clock::max_wait);
    EXPECT_EQ(clock.time_now(), sim_clock::time_point());
}

INSTANTIATE_TEST_SUITE_P(SimClock, SimClockCap,
                         ::testing::Values(CapCase{"plain", false, false}, CapCase{"predicate", false, true},
                                           CapCase{"notified_as_on_stop", true, false}),
                         [](const ::testing::TestParamInfo<CapCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn

// vorn::SimulationController: a host's wait in simulated time against the
// clock's cap of 3 s of real time.
#include "sim_fixtures.hpp"

#include <gtest/gtest.h>

namespace vorn::testing {
namespace {

// Each step of 1 ms of simulated time takes 10 ms of real time.
class SlowDevice : public TestDevice {
public:
    SlowDevice()
        : TestDevice(
              [] {
                  for (;;) {
                      chThdSleepMilliseconds(1);
                  }
              },
              "slow") {}
    ~SlowDevice() override {
        try {
            stop();
        } catch (...) {
        }
    }
    void update_world(microseconds now, microseconds dt) override {
        TestDevice::update_world(now, dt);
        std::this_thread::sleep_for(10ms);
    }
};

TEST(SimulationControllerSlow, AWaitFollowsASlowSimulationPastTheCapAndGivesUpOnAStillOne) {
    SlowDevice sim;
    sim.run_then_go_on(1ms);
    // 320 ms of simulated time take at least 3.2 s, past the cap.
    const microseconds before = sim.simulated_time();
    sim.wait_simulated(320ms);
    EXPECT_GE(sim.simulated_time(), before + 320ms);

    sim.pause();
    const microseconds still = sim.simulated_time();
    const auto start = std::chrono::steady_clock::now();
    sim.wait_simulated(1ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, sim_clock::max_wait);
    EXPECT_LT(waited, 2 * sim_clock::max_wait);
    EXPECT_EQ(sim.simulated_time(), still);
}

}  // namespace
}  // namespace vorn::testing

// The firmware's log lines: asked for by the device's verbosity, begun with
// its name where wanted, stamped with its simulated time, and silent on a
// thread without a simulation.
#include "mock/sim_log.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/simulation_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SimLog, ALineFollowsTheDeviceVerbosityNameAndSimulatedTime) {
    std::vector<bool> asked;
    vorn::SimulationController sim(
        [&] {
            chThdSleepMilliseconds(3);
            asked = {mock::log::enabled(), mock::log::enabled(1)};
            if (mock::log::enabled()) mock::log::device_line("USB data overflow", "@", mock::log::now());
            if (mock::log::enabled(1)) mock::log::line("not at verbosity 1");
            mock::log::line("plain", 7);
            for (;;) {
                chThdSleepMilliseconds(1);
            }
        },
        "left-arm");
    sim.set_verbose(1);
    ::testing::internal::CaptureStdout();
    sim.run(5ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    sim.stop();
    EXPECT_THAT(asked, ElementsAre(true, false));
    // The runner logs its own lines around them.
    EXPECT_THAT(out, HasSubstr("\nleft-arm USB data overflow @ 3ms\nplain 7\n"));
    EXPECT_THAT(out, Not(HasSubstr("not at verbosity 1")));

    // The test's own thread has no simulation: nothing is asked for, time 0.
    EXPECT_FALSE(mock::log::enabled(-1));
    EXPECT_EQ(mock::log::now(), 0us);
}

}  // namespace

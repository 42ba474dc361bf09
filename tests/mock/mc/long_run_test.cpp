// An actuator that holds its speed for hours of simulated time. Its speed loop
// takes the control period, and its encoder the speed, from differences of the
// MCU's timer counts, and its heartbeat and feed from the system ticks: counts
// that grow for as long as the device runs and must stay exact meanwhile.
#include "mc/configuration_utils.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/mc/mc_simulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

using namespace std::chrono_literals;

namespace {

// Two and a half hours: the float angle of the rotor lost the encoder's
// resolution after 70 minutes, and a float count of the MCU's timer gave the
// speed loop periods of 0 from 2^41 of its ticks on (2 h 10 min 53 s), whose
// derivative term then divided by 0.
TEST(LongRun, ASpeedIsHeldForTwoAndAHalfHoursOfSimulatedTime) {
    constexpr auto model = vorn::VornModel::VORN_K_520;
    vorn::vorn_mc_conf_t conf = vorn::get_default_configuration(model, "a1");
    conf.heartbeat_timeout = vorn::millisecond_t(0.0f);  // no host sends one
    vorn::MCSimulation device(conf, vorn::get_defaults(model), {});
    device.run_until_init_done();
    device.set_speed(rpm_t(300.0f));
    device.run(std::chrono::minutes(145));

    // The last five minutes, every 100 ms: the shaft's speed and the one the
    // firmware reports. The integrating speed loop holds the command; a
    // control period that jitters by half a millisecond throws the shaft
    // tens of rpm off it.
    float plant_low = std::numeric_limits<float>::infinity();
    float plant_high = -plant_low;
    float reported_low = plant_low;
    float reported_high = -plant_low;
    for (int step = 0; step < 3000; ++step) {
        device.run(100ms);
        const float plant = device.get_motor_model()->get_output_shaft_speed().value();
        const float reported = device.refresh_latest_state().speed.value();
        plant_low = std::min(plant_low, plant);
        plant_high = std::max(plant_high, plant);
        reported_low = std::min(reported_low, reported);
        reported_high = std::max(reported_high, reported);
    }
    EXPECT_NEAR(plant_low, 300.0f, 1.0f);
    EXPECT_NEAR(plant_high, 300.0f, 1.0f);
    EXPECT_NEAR(reported_low, 300.0f, 1.0f);
    EXPECT_NEAR(reported_high, 300.0f, 1.0f);
    EXPECT_EQ(device.get_vorn_mc()->get_fault(), vorn::FaultType::NoFault);
}

}  // namespace

// An actuator that holds its speed for hours of simulated time. Its speed loop
// takes the control period, and its encoder the speed, from differences of the
// MCU's timer counts, and its heartbeat and feed from the system ticks: counts
// that grow for as long as the device runs and must stay exact meanwhile. Its
// plant sums the rotor's angle over hundreds of millions of periods, and the
// encoder must read the angle that steers the currents all along: only a run
// of hours shows what these sums do. Where such a run ends, a device started
// there (late_start_test.cpp) must behave as the run itself does.
#include "mc/configuration_utils.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/mc/mc_simulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

using namespace std::chrono_literals;

namespace {

constexpr auto model = vorn::VornModel::VORN_K_520;
constexpr float rpm = 900.0f;

// The shaft's speed and the one the firmware reports, every 100 ms for
// `steps` steps, within `margin` of the command; no fault. The integrating
// speed loop holds the command; a control period that jitters by half a
// millisecond throws the shaft tens of rpm off it, and an encoder that reads
// another angle than the one that steers the currents brings the voltage to
// its limit.
void expect_speed_held(vorn::MCSimulation& device, int steps, float margin) {
    float plant_low = std::numeric_limits<float>::infinity();
    float plant_high = -plant_low;
    float reported_low = plant_low;
    float reported_high = -plant_low;
    for (int step = 0; step < steps; ++step) {
        device.run(100ms);
        const float plant = device.get_motor_model()->get_output_shaft_speed().value();
        const float reported = device.refresh_latest_state().speed.value();
        plant_low = std::min(plant_low, plant);
        plant_high = std::max(plant_high, plant);
        reported_low = std::min(reported_low, reported);
        reported_high = std::max(reported_high, reported);
    }
    EXPECT_NEAR(plant_low, rpm, margin);
    EXPECT_NEAR(plant_high, rpm, margin);
    EXPECT_NEAR(reported_low, rpm, margin);
    EXPECT_NEAR(reported_high, rpm, margin);
    EXPECT_EQ(device.get_vorn_mc()->get_fault(), vorn::FaultType::NoFault);
}

// Two and a half hours at 900 rpm (135,000 turns): the float angle of the
// rotor lost the encoder's resolution after 70 minutes at 300 rpm, a float
// count of the MCU's timer gave the speed loop periods of 0 from 2^41 of its
// ticks on (2 h 10 min 53 s), and two sums of the rotor's angle, one for the
// currents and one for the encoder, drifted 34 electrical degrees apart by
// 2 h 30 min, so that 900 rpm fell to 865.
TEST(LongRun, ASpeedIsHeldForTwoAndAHalfHoursOfSimulatedTimeAndWhereTheRunEnds) {
    vorn::vorn_mc_conf_t conf = vorn::get_default_configuration(model, "a1");
    conf.heartbeat_timeout = vorn::millisecond_t(0.0f);  // no host sends one
    vorn::MCSimulation device(conf, vorn::get_defaults(model), {});
    device.run_until_init_done();
    device.set_speed(rpm_t(rpm));
    device.run(std::chrono::minutes(145));
    expect_speed_held(device, 3000, 1.0f);  // the last five minutes

    // A device started where the run ended: its rotor there, its clock at the
    // run's time. The default integral gain took minutes to take up the
    // load; this one does within seconds.
    vorn::initial_state_t physics;
    physics.init_pos = device.get_motor_model()->get_motor_pos();
    vorn::vorn_mc_conf_t late_conf = conf;
    late_conf.speed_ki = hertz_t(1.0f);
    vorn::MCSimulation late(late_conf, vorn::get_defaults(model), physics, std::function<void()>{});
    late.set_device_clock_start(device.simulated_time());
    late.run_until_init_done();
    late.set_speed(rpm_t(rpm));
    late.run(3s);
    expect_speed_held(late, 20, 0.01f * rpm);  // as late_start_test.cpp asks
}

}  // namespace

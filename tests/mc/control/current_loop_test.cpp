// The current loop closed on the motor model, with no simulation around it:
// the 140 mm actuator's default configuration (gains of a 1000 rad/s loop
// from its motor's L and R) on its motor, at 48 V and 30 kHz, the angle taken
// from the plant as a connected plant provides it.
#include <gtest/gtest.h>

#include <cmath>

#include "mc/configuration_utils.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "tests/mc/control/foc_fixture.hpp"

namespace {

using namespace vorn;
using namespace vorn::testing;

class CurrentLoop : public ::testing::Test {
protected:
    CurrentLoop() : conf(get_default_configuration(VornModel::VORN_K_140)), loop(conf) {
        hw = get_defaults(VornModel::VORN_K_140);
        env.friction = newton_meter_per_rpm_t(0.0f);
    }

    void init() { loop.plant.init(hw, initial_state_t{}, env); }

    /// Runs `periods` PWM periods and returns the simulated time in ms.
    float run(int periods) {
        for (int k = 0; k < periods; ++k)
            loop.step();
        return static_cast<float>(periods) * loop.period_us() / 1000.0f;
    }

    vorn_mc_conf_t conf;
    plant_loop_t loop;
    motor_hw_params_t hw;
    env_state_t env;
};

// The loop's gains cancel the winding's L/R pole: a first-order response with
// a 1 ms time constant, so 95 % within 3 ms plus a period or two of delay.
TEST_F(CurrentLoop, QCurrentStepAtAHeldRotor) {
    env.stiction_torque = newton_meter_t(100.0f);
    init();
    loop.plant.set_motor_position(degree_t(17.0f));
    test_controller_t& c = loop.controller;
    c.control_mode = ControlMode::Current;
    c.iq_setpoint = 2.0f;
    float reached_ms = -1.0f;
    float max_abs_id = 0.0f;
    for (int k = 0; k < 900; ++k) {  // 30 ms
        loop.step();
        max_abs_id = std::fmax(max_abs_id, std::fabs(loop.plant.id));
        if (reached_ms < 0.0f && loop.plant.iq >= 1.9f) reached_ms = (k + 1) * loop.period_us() / 1000.0f;
    }
    EXPECT_GT(reached_ms, 2.0f);
    EXPECT_LT(reached_ms, 5.0f);
    EXPECT_LT(max_abs_id, 0.1f);
    EXPECT_NEAR(loop.plant.iq, 2.0f, 0.01f);
    EXPECT_NEAR(c.iq, 2.0f, 0.01f);  // the controller sees the plant's current
    EXPECT_EQ(loop.plant.motor_speed, 0.0f);
    const float r = hw.res.value() / 1000.0f;
    EXPECT_NEAR(c.vq_applied, r * 2.0f, 0.02f * r * 2.0f);
    EXPECT_NEAR(c.vd_applied, 0.0f, 0.01f);
}

// A q current on a free rotor gives the torque 1.5 p flux iq, which
// accelerates the inertia; with back-EMF decoupling the loop keeps the current
// while the back-EMF rises.
TEST_F(CurrentLoop, QCurrentAcceleratesAFreeRotorAtTorqueOverInertia) {
    conf.dq_decoupling = dq_decoupling_mode_t::BEMF;
    init();
    test_controller_t& c = loop.controller;
    c.control_mode = ControlMode::Current;
    c.iq_setpoint = 1.0f;
    run(300);  // 10 ms: current settled
    const float speed_before = loop.plant.motor_speed;
    const float ms = run(600);
    const double torque = 1.5 * hw.pole_pairs * hw.flux_linkage.value() * 1e-3 * 1.0;
    const double inertia = std::fmax(env.inertia.value(), hw.inertia.value()) * 1e-7;
    const double expected_rpm = torque / inertia * ms * 1e-3 * 30.0 / M_PI;
    EXPECT_NEAR(loop.plant.motor_speed - speed_before, expected_rpm, 0.02 * expected_rpm);
    EXPECT_NEAR(loop.plant.iq, 1.0f, 0.02f);
}

// In DutyCycle mode the loop holds the voltage at D Vbus / sqrt(3): without
// load the rotor runs where the back-EMF equals it.
TEST_F(CurrentLoop, DutyCycleModeRunsAtTheNoLoadSpeed) {
    init();
    test_controller_t& c = loop.controller;
    c.control_mode = ControlMode::DutyCycle;
    c.duty_target = 0.1f;
    run(30000);  // 1 s
    const double flux = hw.flux_linkage.value() * 1e-3;
    const double expected_rpm = 0.1 * 48.0 / std::sqrt(3.0) / (flux * hw.pole_pairs * M_PI / 30.0);
    EXPECT_NEAR(loop.plant.motor_speed, expected_rpm, 0.01 * expected_rpm);
    EXPECT_NEAR(c.output_dutycycle, 0.1f, 0.002f);
}

// The open-loop vector turns at its own speed whatever the sensor says: the
// rotor follows it synchronously.
TEST_F(CurrentLoop, OpenLoopCurrentVectorDragsTheRotorAtItsSpeed) {
    env.friction = newton_meter_per_rpm_t(1e-5f);
    init();
    test_controller_t& c = loop.controller;
    c.control_mode = ControlMode::Openloop;
    c.iq_setpoint = 2.0f;
    const float erpm = 600.0f;
    c.openloop_e_speed = erpm * 3.14159265f / 30.0f;
    run(30000);  // 1 s
    double speed_sum = 0.0;
    const int periods = 15000;
    for (int k = 0; k < periods; ++k) {
        loop.step();
        speed_sum += loop.plant.motor_speed;
    }
    EXPECT_NEAR(speed_sum / periods, erpm / hw.pole_pairs, 0.01 * erpm / hw.pole_pairs);
}

}  // namespace

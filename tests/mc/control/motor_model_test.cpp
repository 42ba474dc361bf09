// The motor model step by step: construction and initialisation, parameter
// checks, adaptive sub-steps, the saturation term, the bridge-off branch,
// stiction and brake, phase order, encoder readings and the switch-level
// inverter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "mc/control/motor_model.hpp"
#include "tests/mc/control/plant_drive.hpp"
#include "tests/support/helpers.hpp"

namespace {

using vorn::testing::message_of;

using namespace vorn;
using namespace vorn::testing;

constexpr float rpm_per_nm_us_per_g_cm2 = 95.4929658f;  // 10 rad/s in rpm

/// A model with the records' defaults, initialised at rest.
motor_model_t default_model() {
    motor_model_t model;
    model.init(motor_hw_params_t{}, initial_state_t{}, env_state_t{});
    return model;
}

TEST(MotorModel, StartsWithBridgesOffAndTheDeclaredDefaults) {
    const motor_model_t model;
    EXPECT_TRUE(std::isnan(model.bridge_u));
    EXPECT_TRUE(std::isnan(model.bridge_v));
    EXPECT_TRUE(std::isnan(model.bridge_w));
    EXPECT_EQ(model.enable_u, 0.0f);
    EXPECT_TRUE(model.use_average_model);
    EXPECT_EQ(model.substeps, 0);
    EXPECT_EQ(model.get_hw_params().pole_pairs, 7u);
    EXPECT_EQ(model.env.v_supply.value(), 48.0f);
    EXPECT_EQ(model.v_bus, 0.0f);
}

TEST(MotorModel, InitTakesTheRecordsAndKeepsTheRotorsInertia) {
    motor_hw_params_t hw;
    hw.inertia = gram_cm2_t(800.0f);
    env_state_t env;
    env.inertia = gram_cm2_t(100.0f);
    env.v_supply = volt_t(24.0f);
    initial_state_t initial;
    initial.init_pos = degree_t(10.0f);
    initial.init_speed = rpm_t(60.0f);
    initial.init_temp = celsius_t(40.0f);
    motor_model_t model;
    model.init(hw, initial, env);
    EXPECT_EQ(model.env.inertia.value(), 800.0f);
    EXPECT_EQ(model.v_bus, 24.0f);
    EXPECT_FLOAT_EQ(model.get_motor_pos().value(), 10.0f);
    EXPECT_FLOAT_EQ(model.get_phase().value(), 70.0f * 0.0174532924f);
    EXPECT_EQ(model.get_motor_speed().value(), 60.0f);
    EXPECT_FLOAT_EQ(model.e_speed, 60.0f * 7.0f * 3.14159265f / 30.0f);
    EXPECT_EQ(model.motor_temp, 40.0f);
    EXPECT_EQ(model.stator_temp, 40.0f);
    env.inertia = gram_cm2_t(2000.0f);
    model.init(hw, initial, env);
    EXPECT_EQ(model.env.inertia.value(), 2000.0f);
}

// Zero pole pairs or a zero gear ratio would divide the rotor state by zero
// and leave non-finite angles behind.
TEST(MotorModel, RefusesParametersThatMakeTheStateNonFinite) {
    const struct {
        std::uint32_t pole_pairs;
        float gear_ratio;
        const char* message;
    } cases[] = {
        {0, 1.0f, "motor model: pole_pairs must be at least 1, got 0"},
        {7, 0.0f, "motor model: gear_ratio must be a finite non-zero number, got 0"},
        {7, std::numeric_limits<float>::infinity(),
         "motor model: gear_ratio must be a finite non-zero number, got inf"},
    };
    for (const auto& c : cases) {
        motor_model_t model = default_model();
        motor_hw_params_t hw;
        hw.pole_pairs = c.pole_pairs;
        hw.gear_ratio = c.gear_ratio;
        hw.res = milliohm_t(1.0f);
        EXPECT_EQ(message_of([&] { model.init(hw, initial_state_t{}, env_state_t{}); }), c.message);
        EXPECT_EQ(message_of([&] { model.set_hw_params(hw); }), c.message);
        EXPECT_EQ(model.get_hw_params().res.value(), 200.0f);  // unchanged
    }
    motor_model_t model;
    motor_hw_params_t hw;
    hw.gear_ratio = -8.0f;
    model.set_hw_params(hw);
    EXPECT_EQ(model.get_hw_params().gear_ratio, -8.0f);
}

TEST(MotorModel, SubStepsGrowWithTheChangeOfTheVoltageVector) {
    const struct {
        std::int32_t substeps;
        float duty_a;  // phase U, with V and W at 0.3
        int expected;
    } cases[] = {
        {0, 0.3f + 12.5f * 1.5f / 48.0f, 13},   // 12.5 V: one more sub-step per volt
        {0, 0.3f + 0.9f * 1.5f / 48.0f, 1},     // below one volt: one
        {-1, 0.3f + 12.5f * 1.5f / 48.0f, 25},  // two per volt
        {4, 0.3f + 12.5f * 1.5f / 48.0f, 4},    // fixed count
    };
    for (const auto& c : cases) {
        motor_model_t model = default_model();
        model.substeps = c.substeps;
        model.bridge_u = c.duty_a;
        model.bridge_v = 0.3f;
        model.bridge_w = 0.3f;
        model.run_motor_simulation(microsecond_t(50.0f));
        EXPECT_FLOAT_EQ(model.step_dt, 50.0f / static_cast<float>(c.expected)) << c.duty_a;
        model.run_motor_simulation(microsecond_t(50.0f));  // no change: one sub-step unless fixed
        EXPECT_FLOAT_EQ(model.step_dt, c.substeps > 0 ? 12.5f : 50.0f);
    }
}

// A supply of any size must not stall the simulation in sub-steps.
TEST(MotorModel, SubStepsAreBoundedForAbsurdSupplies) {
    motor_model_t model = default_model();
    model.v_bus = 1e12f;
    model.env.v_supply = volt_t(1e12f);
    model.bridge_u = 0.9f;
    model.bridge_v = 0.1f;
    model.bridge_w = 0.1f;
    model.run_motor_simulation(microsecond_t(50.0f));
    EXPECT_FLOAT_EQ(model.step_dt, 0.05f);
}

TEST(MotorModel, EffectiveLdFollowsTheSignOfId) {
    motor_model_t model = default_model();  // ld 700 uH, mag_sat_frac 0.1
    model.id = -2.0f;
    EXPECT_FLOAT_EQ(model.calc_effective_ld().value(), 770.0f);
    model.id = 0.0f;
    EXPECT_FLOAT_EQ(model.calc_effective_ld().value(), 630.0f);
    model.id = 3.0f;
    EXPECT_FLOAT_EQ(model.calc_effective_ld().value(), 630.0f);
}

TEST(MotorModel, BridgeOffLeavesTheRotorToFrictionAndShowsTheBackEmf) {
    motor_hw_params_t hw;
    env_state_t env;
    env.friction = newton_meter_per_rpm_t(1e-4f);
    initial_state_t initial;
    initial.init_speed = rpm_t(1000.0f);
    motor_model_t model;
    model.init(hw, initial, env);
    model.id = 1.0f;
    model.iq = 1.0f;
    model.run_motor_simulation(microsecond_t(50.0f));
    EXPECT_EQ(model.id, 0.0f);
    EXPECT_EQ(model.iq, 0.0f);
    EXPECT_EQ(model.i_u, 0.0f);
    EXPECT_EQ(model.i_bus, 0.0f);
    EXPECT_EQ(model.p_copper, 0.0f);
    const float e_speed = 1000.0f * 7.0f * 0.104719758f;
    EXPECT_FLOAT_EQ(model.bemf, e_speed * 0.2f);
    EXPECT_FLOAT_EQ(model.vq, model.bemf);
    EXPECT_EQ(model.vd, 0.0f);
    EXPECT_EQ(model.v_term_u, model.v_phase_u);
    EXPECT_EQ(model.v_term_w, model.v_phase_w);
    // The phase voltages carry the back-EMF amplitude.
    EXPECT_NEAR(std::hypot(model.v_alpha, model.v_beta), model.bemf, 1e-3f * model.bemf);
    const double decay = std::exp(-1e-4 * 50.0 * 300.0 / (M_PI * 500.0));
    EXPECT_NEAR(model.motor_speed, 1000.0 * decay, 1e-3);
    EXPECT_LT(model.motor_speed, 1000.0f);
}

TEST(MotorModel, StictionHoldsTheRotorUntilTheTorqueExceedsIt) {
    const struct {
        float load, stiction, brake;
        float accelerating_torque;
    } cases[] = {
        {0.5f, 0.6f, 0.0f, 0.0f},    // held
        {0.5f, 0.4f, 0.0f, 0.5f},    // starts
        {-1.0f, 0.0f, 0.3f, -0.7f},  // the brake takes its share off either direction
        {0.2f, 0.0f, 0.3f, 0.0f},
    };
    for (const auto& c : cases) {
        motor_hw_params_t hw;
        env_state_t env;
        env.friction = newton_meter_per_rpm_t(0.0f);
        env.external_load = newton_meter_t(c.load);
        env.stiction_torque = newton_meter_t(c.stiction);
        env.brake_torque = newton_meter_t(c.brake);
        motor_model_t model;
        model.init(hw, initial_state_t{}, env);
        model.run_motor_simulation(microsecond_t(50.0f));
        EXPECT_NEAR(model.motor_speed, c.accelerating_torque * 50.0f / 500.0f * rpm_per_nm_us_per_g_cm2, 1e-5f)
            << c.load << " " << c.stiction << " " << c.brake;
    }
}

TEST(MotorModel, ReversedPhaseWiringTurnsTheRotorTheOtherWay) {
    motor_model_t direct = default_model();
    motor_hw_params_t hw;
    hw.direct_rotation = false;
    motor_model_t reversed;
    reversed.init(hw, initial_state_t{}, env_state_t{});
    for (motor_model_t* model : {&direct, &reversed}) {
        model->env.friction = newton_meter_per_rpm_t(0.0f);
        for (int k = 0; k < 300; ++k) {
            model->bridge_u = 0.5f;  // a vector along beta: the q axis of the rotor at rest
            model->bridge_v = 0.51f;
            model->bridge_w = 0.49f;
            step(*model);
        }
    }
    EXPECT_GT(direct.motor_speed, 1.0f);
    EXPECT_NEAR(reversed.motor_speed, -direct.motor_speed, 1e-3f * direct.motor_speed);
    EXPECT_NEAR(reversed.torque, -direct.torque, 1e-3f * std::fabs(direct.torque));
    // Mirrored in the motor, exchanged back at the bridge: the same phase currents.
    EXPECT_NEAR(reversed.i_u, direct.i_u, 1e-3f);
    EXPECT_NEAR(reversed.i_v, direct.i_v, 1e-3f);
    EXPECT_NEAR(reversed.i_w, direct.i_w, 1e-3f);
    EXPECT_NEAR(reversed.v_phase_v, direct.v_phase_v, 1e-3f);
}

TEST(MotorModel, ReversedPhaseWiringKeepsTerminalsWithTheirPhases) {
    motor_hw_params_t hw;
    hw.direct_rotation = false;
    initial_state_t initial;
    initial.init_speed = rpm_t(500.0f);
    motor_model_t model;
    model.init(hw, initial, env_state_t{});
    model.run_motor_simulation(microsecond_t(33.0f));
    EXPECT_EQ(model.v_term_u, model.v_phase_u);
    EXPECT_EQ(model.v_term_v, model.v_phase_v);
    EXPECT_EQ(model.v_term_w, model.v_phase_w);
}

TEST(MotorModel, EncoderReadsTheRotorOrTheOutputShaftAndItsAngleInTheTurnDropsWholeTurns) {
    // An 8:1 gear: the rotor at 720 degrees puts the output shaft at 90, at 765 at 95.625.
    const struct {
        bool on_rotor, flipped;
        float absolute_at_720, in_turn_at_765;
    } cases[] = {{false, false, 90.0f, 95.625f},
                 {false, true, -90.0f, -95.625f},
                 {true, false, 720.0f, 45.0f},
                 {true, true, -720.0f, -45.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.on_rotor ? "on the rotor" : "on the output shaft") + (c.flipped ? ", flipped" : ""));
        const auto at = [&](float degrees) {
            motor_hw_params_t hw;
            hw.gear_ratio = 8.0f;
            hw.encoder_on_rotor = c.on_rotor;
            hw.encoder_flipped = c.flipped;
            motor_model_t model;
            model.init(hw, initial_state_t{}, env_state_t{});
            model.set_motor_position(degree_t(degrees));
            return model;
        };
        EXPECT_NEAR(at(720.0f).get_absolute_angle().value(), c.absolute_at_720, 1e-4f);
        EXPECT_NEAR(at(765.0f).get_angle_in_turn().value(), c.in_turn_at_765, 1e-4f);
    }
}

TEST(MotorModel, TheAngleInTheTurnFollowsEachStepAfterHoursOfTurning) {
    // 2^17 radians, where the rotor is after 70 minutes at 300 rpm and its
    // float angle steps by 0.9 degrees; a step of 250 us at 300 rpm (the
    // encoder's read period) turns it 0.45 degrees, which only the
    // compensated sum holds.
    motor_hw_params_t hw;
    hw.encoder_on_rotor = true;
    env_state_t env;
    env.friction = newton_meter_per_rpm_t(0.0f);
    initial_state_t initial;
    initial.init_speed = rpm_t(300.0f);
    initial.init_pos = degree_t(131072.0f * 57.2957795f);
    motor_model_t model;
    model.init(hw, initial, env);
    float before = model.get_angle_in_turn().value();
    for (int step = 0; step < 1000; ++step) {
        model.run_motor_simulation(microsecond_t(250.0f));
        const float after = model.get_angle_in_turn().value();
        const float change = std::fmod(after - before + 720.0f, 360.0f);
        ASSERT_NEAR(change, 0.45f, 0.01f) << "step " << step;
        before = after;
    }
}

TEST(MotorModel, ElectricalAndRotorAnglesStayConsistentWithAnEncoderOffset) {
    motor_hw_params_t hw;
    hw.encoder_e_offset = degree_t(30.0f);
    motor_model_t model;
    model.init(hw, initial_state_t{}, env_state_t{});
    model.set_motor_position(degree_t(20.0f));  // e = 7 x 20 - 30 = 110 degrees
    EXPECT_NEAR(model.get_phase().value(), 110.0f * 0.0174532924f, 1e-5f);
    model.set_phase(radian_t(110.0f * 0.0174532924f));
    EXPECT_NEAR(model.get_motor_pos().value(), 20.0f, 1e-4f);
    model.set_phase(radian_t(-1.0f));
    const float rotor = model.get_motor_pos().value();
    model.set_motor_position(degree_t(rotor));
    EXPECT_NEAR(model.get_phase().value(), -1.0f, 1e-5f);
    model.set_e_speed(700.0f);
    EXPECT_NEAR(model.get_motor_speed().value(), 700.0f / 7.0f * 30.0f / 3.14159265f, 1e-3f);
    EXPECT_NEAR(model.get_e_speed().value(), 700.0f * 30.0f / 3.14159265f, 1e-2f);
}

TEST(MotorModel, SwitchLevelFullDutyOnPhaseURunsOneInterval) {
    motor_model_t model = default_model();  // at rest, ld 700 uH, lq 900 uH, 48 V
    model.use_average_model = false;
    model.bridge_u = 1.0f;
    model.bridge_v = 0.0f;
    model.bridge_w = 0.0f;
    model.pwm_counting_down = false;
    model.run_motor_simulation(microsecond_t(50.0f));
    EXPECT_FLOAT_EQ(model.i_u, 2.0f);
    EXPECT_FLOAT_EQ(model.i_v, -1.0f);
    EXPECT_FLOAT_EQ(model.i_w, -1.0f);
    EXPECT_FLOAT_EQ(model.id, 2.0f);
    EXPECT_NEAR(model.iq, 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(model.v_phase_u, 32.0f);
    EXPECT_FLOAT_EQ(model.vd, 32.0f);
    EXPECT_FLOAT_EQ(model.v_phase_v, -16.0f);
    EXPECT_FLOAT_EQ(model.v_phase_w, -16.0f);
    EXPECT_EQ(model.v_term_u, 0.0f);  // the final all-high interval has length 0
    EXPECT_EQ(model.v_term_v, 48.0f);
    EXPECT_EQ(model.v_term_w, 48.0f);
}

TEST(MotorModel, SwitchLevelIntervalsFollowTheCountDirection) {
    // Duties (0.3, 0.3, 0.6): all low for 0.3 dt, the one-high interval is
    // empty, W alone low for 0.3 dt, all high for 0.4 dt.
    for (bool down : {false, true}) {
        motor_model_t model = default_model();
        model.use_average_model = false;
        model.bridge_u = 0.3f;
        model.bridge_v = 0.3f;
        model.bridge_w = 0.6f;
        model.pwm_counting_down = down;
        model.run_motor_simulation(microsecond_t(50.0f));
        const float terminal = down ? 0.0f : 48.0f;  // the last interval's pattern
        EXPECT_EQ(model.v_term_u, terminal);
        EXPECT_EQ(model.v_term_v, terminal);
        EXPECT_EQ(model.v_term_w, terminal);
        // W is driven at +2/3 Vbus for 15 us through 800 uH: 0.6 A, U and V -0.3 A;
        // then the currents decay through 0.2 Ohm for the all-high interval
        // (20 us) counting up, or for the all-low one (15 us) counting down.
        const float decay = 1.0f - 0.2f * (down ? 15.0f : 20.0f) / 800.0f;
        EXPECT_NEAR(model.i_w, 32.0f * 15.0f / 800.0f * decay, 1e-5f) << down;
        EXPECT_NEAR(model.i_u, -16.0f * 15.0f / 800.0f * decay, 1e-5f) << down;
        EXPECT_NEAR(model.i_v, -16.0f * 15.0f / 800.0f * decay, 1e-5f) << down;
    }
}

TEST(MotorModel, SwitchLevelEqualDutiesApplyNoVoltage) {
    motor_model_t model = default_model();
    model.use_average_model = false;
    for (float duty : {0.0f, 0.5f, 1.0f}) {
        model.bridge_u = model.bridge_v = model.bridge_w = duty;
        model.run_motor_simulation(microsecond_t(50.0f));
        EXPECT_EQ(model.i_u, 0.0f) << duty;
        EXPECT_EQ(model.v_phase_u, 0.0f) << duty;
    }
}

// Both inverter models settle to the same current: the switch-level ripple
// averages out over a period.
TEST(MotorModel, SwitchLevelAndAverageModelsAgreeOnTheSteadyCurrent) {
    env_state_t env;
    env.stiction_torque = newton_meter_t(100.0f);  // rotor held
    motor_model_t average;
    average.init(motor_hw_params_t{}, initial_state_t{}, env);
    motor_model_t switched;
    switched.init(motor_hw_params_t{}, initial_state_t{}, env);
    switched.use_average_model = false;
    for (int k = 0; k < 1500; ++k) {  // 50 ms, more than ten L/R time constants
        set_voltage(average, 1.0f, 0.3, 48.0f);
        set_voltage(switched, 1.0f, 0.3, 48.0f);
        step(average);
        step(switched);
    }
    EXPECT_NEAR(average.id, 1.0f / 0.2f * std::cos(0.3f), 0.03f);
    EXPECT_NEAR(average.iq, 1.0f / 0.2f * std::sin(0.3f), 0.03f);
    EXPECT_NEAR(switched.id, average.id, 0.05f);
    EXPECT_NEAR(switched.iq, average.iq, 0.05f);
    EXPECT_EQ(switched.motor_speed, 0.0f);
}

}  // namespace

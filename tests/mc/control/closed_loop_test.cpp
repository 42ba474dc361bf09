// The controller closed on the motor model of a simulated actuator, in
// simulated time: current, duty-cycle, speed and position control of the
// 140 mm direct-drive actuator, and the directions of the geared one. The
// expected figures come from the motor's equations with the default
// configuration: RI50 motor, 7 pole pairs, 8.204 mWb, 0.71 ohm, Lq 825 uH,
// 48 V supply, 500 g cm2 on the shaft, phase limit 6.8 A, 30 kHz loop.
#include "tests/mc/support/actuator_harness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace std::chrono_literals;
using vorn::ControlMode;
using vorn::foc_controller_t;
using vorn::motor_model_t;
using vorn::vorn_mc_t;
using vorn::testing::ActuatorHarness;

constexpr double pi = std::numbers::pi;

// The 140 mm actuator's motor and drive, in SI units.
struct drive_t {
    double pole_pairs, flux, r, lq, v_bus, inertia, phase_max;

    static drive_t of(const ActuatorHarness& device) {
        const vorn::motor_hw_params_t& hw = device.hw;
        const double inertia = std::fmax(device.env.inertia.value(), hw.inertia.value()) * 1e-7;
        return {static_cast<double>(hw.pole_pairs),
                hw.flux_linkage.value() * 1e-3,
                hw.res.value() * 1e-3,
                hw.lq.value() * 1e-6,
                device.env.v_supply.value(),
                inertia,
                device.configuration.phase_current_max.value() * device.configuration.current_scale_max};
    }
    double torque_per_amp() const { return 1.5 * pole_pairs * flux; }
    static double rpm_to_rad_s(double rpm) { return rpm * pi / 30.0; }
};

// The last value of the controller's commands and readings, on the test side.
float output_speed(const ActuatorHarness& device) { return device.mc->get_output_speed(); }

TEST(ClosedLoop, HeldRotorQCurrentStepSettlesInAbout3msAfterTheGatePreCharge) {
    ActuatorHarness device;
    device.env.stiction_torque = newton_meter_t(100.0f);
    device.initial.init_pos = degree_t(17.0f);
    double commanded_at = -1, reached_at = -1;
    float max_abs_id = 0;
    device.script = [&](vorn_mc_t& mc) {
        chThdSleepMilliseconds(5);
        commanded_at = vorn::testing::now_us_exact();
        mc.foc_instance().set_current(2.0f, 0.0f);
    };
    device.probe = [&](double t, const motor_model_t& m, vorn_mc_t&) {
        if (commanded_at < 0) return;
        max_abs_id = std::fmax(max_abs_id, std::fabs(m.id));
        if (reached_at < 0 && m.iq >= 1.9f) reached_at = t;
    };
    device.boot();
    device.run(40ms);
    ASSERT_GT(commanded_at, 0);
    ASSERT_GT(reached_at, 0);
    // The gains (kp = L x 1000/s, ki = R x 1000/s) cancel the winding's pole:
    // a 1 ms first-order response, 95 % after 3 ms, behind 0.63 ms of gate
    // pre-charge and two periods of PWM delay.
    const double ms = (reached_at - commanded_at) / 1000.0;
    EXPECT_GT(ms, 0.63 + 2.8);
    EXPECT_LT(ms, 0.63 + 3.5);
    EXPECT_LT(max_abs_id, 0.1f);
    EXPECT_NEAR(device.model.iq, 2.0f, 0.01f);
    EXPECT_EQ(device.model.motor_speed, 0.0f);
    const foc_controller_t& c = device.mc->foc_instance();
    EXPECT_NEAR(c.get_iq(), 2.0f, 0.02f);
    EXPECT_EQ(c.get_control_mode(), ControlMode::Current);
    // At a standstill the voltage is R x i.
    EXPECT_NEAR(c.vq_applied, 0.71f * 2.0f, 0.05f);
}

// The voltage limit holds the duty: |v| = D x Vbus / sqrt(3).
double duty_speed_rpm(const drive_t& d, double duty, double friction_nm_per_rpm) {
    const double v_max = duty * d.v_bus / std::sqrt(3.0);
    // Steady state with id = 0: vq = R iq + w_e flux, vd = -w_e Lq iq, and
    // the torque 1.5 p flux iq balances the friction. Bisection on the speed.
    const auto excess = [&](double rpm) {
        const double w_e = d.pole_pairs * drive_t::rpm_to_rad_s(rpm);
        const double iq = friction_nm_per_rpm * rpm / d.torque_per_amp();
        const double vq = d.r * iq + w_e * d.flux;
        const double vd = -w_e * d.lq * iq;
        return std::hypot(vd, vq) - v_max;
    };
    double low = 0, high = 2000;
    for (int k = 0; k < 60; ++k) {
        const double mid = (low + high) / 2;
        (excess(mid) > 0 ? high : low) = mid;
    }
    return low;
}

TEST(ClosedLoop, DutyCycleRunsWhereTheBackEmfAndTheFrictionLeaveTheVoltage) {
    for (const float friction : {0.0f, 0.001f}) {
        ActuatorHarness device;
        device.env.friction = vorn::newton_meter_per_rpm_t(friction);
        device.script = [](vorn_mc_t& mc) { mc.foc_instance().set_dutycycle(0.1f); };
        device.boot();
        device.run(1500ms);
        const double expected = duty_speed_rpm(drive_t::of(device), 0.1, friction);
        EXPECT_NEAR(expected, friction == 0.0f ? 461.2 : 194.0, 0.5);
        EXPECT_NEAR(device.model.get_motor_speed().value(), expected, 0.01 * expected) << friction;
        EXPECT_NEAR(device.mc->foc_instance().get_output_dutycycle(), 0.1f, 0.001f) << friction;
        EXPECT_NEAR(output_speed(device), expected, 0.02 * expected) << friction;
    }
}

// The speed loop compares the ramp with the controller's electrical speed,
// the speed of its angle-tracking loop (kp 2000 Hz, ki 40000/s2). Its speed
// trails an accelerating shaft by acceleration x kp / ki: along the
// 1000 rpm/s ramp the shaft runs 50 rpm ahead of the ramp, and the loop's
// 20 rad/s pole makes the end of the ramp ring at about 70 rad/s, damped
// within a few tenths of a second.
TEST(ClosedLoop, SpeedFollowsTheRampAndSettlesOnTheTarget) {
    ActuatorHarness device;
    device.env.friction = vorn::newton_meter_per_rpm_t(0.0f);
    double commanded_at = -1;
    struct sample_t {
        double t_ms;
        float rpm;
        float ramp;
    };
    std::vector<sample_t> samples;
    device.script = [&](vorn_mc_t& mc) {
        commanded_at = vorn::testing::now_us_exact();
        mc.foc_instance().set_speed_target(300.0f);
    };
    device.probe = [&](double t, const motor_model_t& m, vorn_mc_t& mc) {
        if (commanded_at < 0) return;
        samples.push_back({(t - commanded_at) / 1000.0, m.get_motor_speed().value(), mc.foc_instance().speed_ramped});
    };
    device.boot();
    device.run(1200ms);
    ASSERT_FALSE(samples.empty());
    double lead_sum = 0;
    int lead_count = 0;
    for (const sample_t& s : samples) {
        // 1000 rpm/s from rest, one step per PID period.
        EXPECT_NEAR(s.ramp, std::fmin(300.0, s.t_ms), 1.1) << s.t_ms;
        if (s.t_ms > 50 && s.t_ms < 300) {
            lead_sum += s.rpm - s.ramp;
            ++lead_count;
            EXPECT_NEAR(s.rpm, s.ramp + 50.0f, 40.0f) << s.t_ms;
        }
        if (s.t_ms >= 750) {
            EXPECT_NEAR(s.rpm, 300.0f, 2.0f) << s.t_ms;
        }
    }
    const double lead = 1000.0 * 2000.0 / 40000.0;
    EXPECT_NEAR(lead_sum / lead_count, lead, 0.15 * lead);
    EXPECT_NEAR(device.model.get_motor_speed().value(), 300.0f, 1.0f);
    EXPECT_NEAR(output_speed(device), 300.0f, 1.0f);
}

// The position loop is a PD on the output angle: u = kp e - (kd + kd_proc)
// w per unit of phase_max, with the default friction. Its linear model gives
// the time to come within 1 degree.
double position_settle_ms(const drive_t& d, double target_deg, double friction_nm_per_rpm) {
    const double kp = 0.005, kd = 0.0004 + 0.00035;
    const double k = d.torque_per_amp() * d.phase_max;
    double pos = 0, w = 0;  // degrees, degrees per second
    const double h = 1e-5;
    for (double t = 0; t < 5.0; t += h) {
        if (std::fabs(target_deg - pos) < 1.0) return t * 1000.0;
        const double u = std::fmax(-1.0, std::fmin(1.0, kp * (target_deg - pos) - kd * w));
        const double torque = k * u - friction_nm_per_rpm * w / 6.0;
        w += torque / d.inertia * 180.0 / pi * h;
        pos += w * h;
    }
    return 5000.0;
}

TEST(ClosedLoop, APositionMoveEndsWithoutOvershootAndHoldsALoadWithTheProportionalOffset) {
    ActuatorHarness device;
    double commanded_at = -1, within_at = -1;
    float highest = 0;
    device.script = [&](vorn_mc_t& mc) {
        commanded_at = vorn::testing::now_us_exact();
        mc.foc_instance().set_position_target(90.0f);
    };
    device.probe = [&](double t, const motor_model_t& m, vorn_mc_t&) {
        if (commanded_at < 0) return;
        const float pos = m.get_output_shaft_pos().value();
        highest = std::fmax(highest, pos);
        if (within_at < 0 && std::fabs(90.0f - pos) < 1.0f) within_at = t;
    };
    device.boot();
    device.run(1500ms);
    const drive_t d = drive_t::of(device);
    const double expected_ms = position_settle_ms(d, 90.0, device.env.friction.value());
    ASSERT_GT(within_at, 0);
    EXPECT_NEAR((within_at - commanded_at) / 1000.0, expected_ms, 0.1 * expected_ms);
    EXPECT_LT(highest, 91.0f);
    EXPECT_NEAR(device.model.get_output_shaft_pos().value(), 90.0f, 0.05f);
    EXPECT_NEAR(device.mc->get_output_position(true), 90.0f, 0.05f);

    // A load on the output: the proportional term alone holds it, at
    // e = load / (torque per amp x phase_max x kp).
    const float load = 0.02f;
    device.model.env.external_load = newton_meter_t(load);
    device.run(2500ms);
    const double offset = load / (d.torque_per_amp() * d.phase_max * 0.005);
    EXPECT_NEAR(offset, 6.83, 0.01);
    EXPECT_NEAR(device.model.get_output_shaft_pos().value() - 90.0f, offset, 0.03 * offset);
    EXPECT_NEAR(device.model.iq, -load / d.torque_per_amp(), 0.01);
}

// The 140 mm geared actuator: a reversing gear of 8 and the encoder flipped
// on the output shaft. A positive output speed needs the rotor backwards.
TEST(ClosedLoop, OnTheGearedModelAPositiveOutputCommandTurnsTheRotorBackwards) {
    ActuatorHarness device(vorn::VornModel::VORN_T_140);
    device.env.friction = vorn::newton_meter_per_rpm_t(0.0f);
    device.script = [](vorn_mc_t& mc) { mc.foc_instance().set_speed_target(30.0f); };
    device.boot();
    device.run(1200ms);
    EXPECT_NEAR(device.model.get_output_shaft_speed().value(), 30.0f, 1.0f);
    EXPECT_NEAR(device.model.get_motor_speed().value(), -240.0f, 8.0f);
    EXPECT_NEAR(output_speed(device), 30.0f, 1.0f);
    // The output position moves the same way.
    const float before = device.mc->get_output_position(false);
    device.run(100ms);
    const float moved =
        utils::angle_difference(::degree_t(device.mc->get_output_position(false)), ::degree_t(before)).value();
    EXPECT_NEAR(moved, 18.0f, 1.0f);  // 30 rpm = 180 degrees a second
}

}  // namespace

// The motor model against the motor's own equations, as a motor engineer
// would check a plant: torque at a held rotor, synchronous locking of an
// open-loop rotating field, the no-load speed of a commutated duty, the
// energy balance of a run and the winding's heating. The motor is the 140 mm
// actuator's (VORN_K_140: 7 pole pairs, 0.71 Ohm, 675/825 uH, 8.2 mWb), fed
// at 48 V and 30 kHz; every expected figure is derived here in double
// precision from the hardware record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "mc/control/motor_model.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "tests/mc/control/plant_drive.hpp"

namespace {

using namespace vorn;
using namespace vorn::testing;

constexpr double rpm_per_rad_s = 30.0 / M_PI;

/// The motor in SI units.
struct motor_si_t {
    double r, ld, lq, flux, mag_sat, inertia;
    int p;
};

motor_si_t si(const motor_hw_params_t& hw, const env_state_t& env) {
    return {
        hw.res.value() * 1e-3,          hw.ld.value() * 1e-6, hw.lq.value() * 1e-6,
        hw.flux_linkage.value() * 1e-3, hw.mag_sat_frac,      std::max(env.inertia.value(), hw.inertia.value()) * 1e-7,
        static_cast<int>(hw.pole_pairs)};
}

class MotorPhysics : public ::testing::Test {
protected:
    MotorPhysics() : hw(get_defaults(VornModel::VORN_K_140)) { env.friction = newton_meter_per_rpm_t(0.0f); }

    void init() {
        model.init(hw, initial_state_t{}, env);
        motor = si(hw, model.env);
    }

    /// A voltage vector on the rotor's q axis (advanced by half a period, the
    /// mean rotor angle of the coming period): a commutated duty.
    void drive_q(float volts) {
        const double angle = model.e_angle + M_PI / 2.0 + model.e_speed * pwm_period_s / 2.0;
        set_voltage(model, volts, angle, 48.0f);
    }

    motor_hw_params_t hw;
    env_state_t env;
    motor_model_t model;
    motor_si_t motor{};
};

// At a held rotor the winding is a plain R-L circuit: the current settles at
// V / R, and the torque is 1.5 p (flux + (Ld - Lq) id) iq, with Ld 10 %
// higher for a negative id and 10 % lower for a positive one.
TEST_F(MotorPhysics, HeldRotorTorqueFollowsTheDqCurrents) {
    env.stiction_torque = newton_meter_t(100.0f);
    for (double offset_deg : {90.0, 135.0, 45.0}) {
        init();
        model.set_motor_position(degree_t(5.0f));
        const double angle = model.e_angle + offset_deg * M_PI / 180.0;
        const float volts = 1.5f;
        for (int k = 0; k < 1500; ++k) {  // 50 ms: more than 40 L/R time constants
            set_voltage(model, volts, angle, 48.0f);
            step(model);
        }
        const double amps = volts / motor.r;
        const double delta = offset_deg * M_PI / 180.0;
        EXPECT_NEAR(model.id, amps * std::cos(delta), 0.01 * amps) << offset_deg;
        EXPECT_NEAR(model.iq, amps * std::sin(delta), 0.01 * amps) << offset_deg;
        EXPECT_EQ(model.motor_speed, 0.0f);
        const double ld = motor.ld * (1.0 - (model.id < 0.0f ? -1.0 : 1.0) * motor.mag_sat);
        const double torque = 1.5 * motor.p * (motor.flux + (ld - motor.lq) * model.id) * model.iq;
        EXPECT_NEAR(model.torque, torque, 1e-3 * std::fabs(torque)) << offset_deg;
        if (offset_deg == 90.0) {
            EXPECT_NEAR(model.torque, 1.5 * motor.p * motor.flux * model.iq, 1e-3 * std::fabs(torque));
        }
    }
}

// A voltage vector turning at omega_e (V/f open loop) pulls the rotor into
// synchronism: the rotor turns at omega_e / p, whatever its load angle.
TEST_F(MotorPhysics, RotatingVoltageVectorLocksTheRotorAtTheSynchronousSpeed) {
    env.friction = newton_meter_per_rpm_t(1e-5f);
    init();
    const double omega_final = 2.0 * M_PI * 20.0;  // 20 Hz electrical
    const int ramp = 30000;                        // 1 s
    const int hold = 30000;
    double angle = 0.0;
    double speed_sum = 0.0;
    double e_slip = 0.0;
    for (int k = 0; k < ramp + hold; ++k) {
        const double omega = omega_final * std::min(1.0, static_cast<double>(k) / ramp);
        const double volts = 0.3 + omega * motor.flux * 1.2;  // boost plus V/f
        angle += omega * pwm_period_s;
        set_voltage(model, static_cast<float>(volts), angle + omega * pwm_period_s / 2.0, 48.0f);
        step(model);
        if (k >= ramp + hold / 2) {
            speed_sum += model.motor_speed;
            e_slip = std::remainder(angle - model.e_angle, 2.0 * M_PI);
            ASSERT_LT(std::fabs(e_slip), M_PI / 2.0) << k;  // never slips a pole
        }
    }
    const double synchronous_rpm = omega_final / motor.p * rpm_per_rad_s;  // 171.4 rpm
    EXPECT_NEAR(speed_sum / (hold / 2), synchronous_rpm, 0.005 * synchronous_rpm);
}

// Without load or friction a commutated duty D settles where the back-EMF
// takes up the whole q voltage: omega_e flux = D Vbus / sqrt(3).
TEST_F(MotorPhysics, NoLoadSpeedOfACommutatedDuty) {
    init();
    const double duty = 0.1;
    const double volts = duty * 48.0 / std::sqrt(3.0);
    for (int k = 0; k < 15000; ++k) {  // 0.5 s
        drive_q(static_cast<float>(volts));
        step(model);
    }
    const double expected_rpm = volts / (motor.flux * motor.p * M_PI / 30.0);
    EXPECT_NEAR(expected_rpm, 461.0, 1.0);
    EXPECT_NEAR(model.motor_speed, expected_rpm, 0.01 * expected_rpm);
    EXPECT_NEAR(model.iq, 0.0f, 0.02f);
}

// With viscous friction f the speed settles where the torque of the q current
// that the voltage drives against the back-EMF equals f x rpm. The steady dq
// equations with vd = 0, vq = V:
//   0 = R id - w Lq iq,   V = R iq + w Ld id + w flux,
//   1.5 p (flux + (Ld - Lq) id) iq = f w / p x 30/pi.
TEST_F(MotorPhysics, SpeedOfACommutatedDutyAgainstViscousFriction) {
    env.friction = newton_meter_per_rpm_t(1e-4f);
    init();
    const double duty = 0.1;
    const double volts = duty * 48.0 / std::sqrt(3.0);
    for (int k = 0; k < 30000; ++k) {  // 1 s
        drive_q(static_cast<float>(volts));
        step(model);
    }
    const double f = env.friction.value();
    const double ld = motor.ld * (1.0 - motor.mag_sat);  // id > 0
    auto residual = [&](double w) {
        const double iq = (volts - w * motor.flux) / (motor.r + w * w * ld * motor.lq / motor.r);
        const double id = w * motor.lq * iq / motor.r;
        return 1.5 * motor.p * (motor.flux + (ld - motor.lq) * id) * iq - f * w / motor.p * rpm_per_rad_s;
    };
    double low = 0.0;
    double high = volts / motor.flux;
    for (int k = 0; k < 100; ++k) {
        const double mid = (low + high) / 2.0;
        (residual(mid) > 0.0 ? low : high) = mid;
    }
    const double expected_rpm = low / motor.p * rpm_per_rad_s;
    EXPECT_LT(expected_rpm, 0.9 * volts / motor.flux / motor.p * rpm_per_rad_s);  // friction matters
    EXPECT_NEAR(model.motor_speed, expected_rpm, 0.01 * expected_rpm);
}

// Over a spin-up the electrical energy drawn from the supply is the copper
// loss plus the kinetic and magnetic energy gained; the mechanical work is
// the kinetic energy gained.
TEST_F(MotorPhysics, EnergyBalanceOfASpinUp) {
    init();
    const double volts = 0.1 * 48.0 / std::sqrt(3.0);
    double e_in = 0.0;
    double e_copper = 0.0;
    double e_mech = 0.0;
    for (int k = 0; k < 6000; ++k) {  // 0.2 s
        drive_q(static_cast<float>(volts));
        step(model);
        e_in += model.p_in * pwm_period_s;
        e_copper += model.p_copper * pwm_period_s;
        e_mech += model.p_mech * pwm_period_s;
    }
    const double w_rotor = model.motor_speed / rpm_per_rad_s;
    const double e_kinetic = 0.5 * motor.inertia * w_rotor * w_rotor;
    const double ld = motor.ld * (1.0 - (model.id < 0.0f ? -1.0 : 1.0) * motor.mag_sat);
    const double e_magnetic = 0.75 * (ld * model.id * model.id + motor.lq * model.iq * model.iq);
    EXPECT_GT(w_rotor, 40.0);
    EXPECT_NEAR(e_mech, e_kinetic, 0.01 * e_kinetic);
    EXPECT_NEAR(e_in, e_copper + e_kinetic + e_magnetic, 0.01 * e_in);
    // Copper loss is the resistance times the sum of the squared phase
    // currents, 1.5 R |i_dq|^2.
    EXPECT_NEAR(model.p_copper, 1.5 * motor.r * (model.id * model.id + model.iq * model.iq), 5e-3 * model.p_copper);
}

// A steady current heats the winding as a first-order system: the rise tends
// to P / h with time constant C / h, P being the full copper loss of the
// three phases. A period's share of the rise is a few ulps of the
// temperature or less, so small currents heat as they should only when the
// sum keeps those bits.
TEST_F(MotorPhysics, WindingHeatsWithTheCopperLossOfAllThreePhases) {
    env.stiction_torque = newton_meter_t(100.0f);
    env.ambient_temp = celsius_t(25.0f);
    for (double amps : {2.0, 0.5}) {
        init();
        const float volts = static_cast<float>(amps * motor.r);
        const int periods = 90000;  // 3 s
        for (int k = 0; k < periods; ++k) {
            set_voltage(model, volts, M_PI / 2.0, 48.0f);
            step(model);
        }
        const double power = 1.5 * motor.r * (model.id * model.id + model.iq * model.iq);
        EXPECT_NEAR(power, 1.5 * motor.r * amps * amps, 0.02 * power);
        const double h = hw.heat_transfer.value();
        const double c = hw.thermal_capacity.value();
        const double t = periods * pwm_period_s;
        const double rise = power / h * (1.0 - std::exp(-t * h / c));
        EXPECT_NEAR(model.motor_temp - 25.0, rise, 0.01 * rise) << amps;
        EXPECT_NEAR(model.stator_temp - 25.0, 0.9 * rise, 0.01 * rise) << amps;
    }
}

// What the encoder reads and the electrical angle that steers the currents
// are one angle: p x (the sensor's shaft angle x gear) - offset is the
// electrical angle, to a ten-thousandth of a degree of the sensor's shaft,
// however long the rotor turns. Two angles summed apart drift apart with every period (by 27
// electrical degrees after two hours at 900 rpm: the current is then steered
// off the rotor's q axis). The rotor turns freely without friction for 2^22
// periods (2 min 20 s) at each speed, on the rotor and behind a gear.
TEST_F(MotorPhysics, TheEncoderReadsTheElectricalAngleAtEverySpeedForAsLongAsTheRotorTurns) {
    struct Case {
        float rpm;
        bool on_rotor;
        float gear;
        float offset;
    };
    const Case cases[] = {
        {300.0f, true, 1.0f, 0.0f},
        {900.0f, true, 1.0f, 33.0f},
        {-2500.0f, true, 1.0f, 0.0f},
        {3000.0f, false, -8.0f, -71.0f},
    };
    for (const Case& c : cases) {
        hw.encoder_on_rotor = c.on_rotor;
        hw.gear_ratio = c.gear;
        hw.encoder_e_offset = degree_t(c.offset);
        init();
        model.set_motor_speed(rpm_t(c.rpm));
        const double per_turn = motor.p * (c.on_rotor ? 1.0 : static_cast<double>(c.gear));
        double worst = 0.0;
        for (int k = 1; k <= (1 << 22); ++k) {
            step(model);
            if (k % (1 << 18) != 0) continue;
            const double electrical = model.get_angle_in_turn().value() * per_turn - c.offset;
            const double phase = model.e_angle * 180.0 / M_PI;
            worst = std::max(worst, std::fabs(std::remainder(electrical - phase, 360.0) / per_turn));
        }
        EXPECT_LT(worst, 1e-4) << c.rpm << " rpm";
        // The rotor kept its speed: it turned rpm x time.
        const double turned = c.rpm / 60.0 * (1 << 22) * pwm_period_s * 360.0;
        EXPECT_NEAR(model.get_motor_pos().value(), turned, 2e-7 * std::fabs(turned) + 0.1) << c.rpm << " rpm";
    }
}

// A rotor set 1.6 million turns away (a day at 1114 rpm) stands at the same
// electrical angle as one set within the first turn, turns as that one does
// under the same drive, and its encoder reads the same angle in the turn.
TEST_F(MotorPhysics, ARotorSetADaysTurnsAwayReadsAndTurnsAsAtZero) {
    initial_state_t near_start;
    near_start.init_pos = degree_t(64.0f);
    initial_state_t far_start;
    far_start.init_pos = degree_t(576000064.0f);  // 1.6 M turns and 64 degrees, a float exactly
    motor_model_t near;
    motor_model_t far;
    near.init(hw, near_start, env);
    far.init(hw, far_start, env);
    motor = si(hw, near.env);
    EXPECT_EQ(far.e_angle, near.e_angle);
    const double volts = 0.1 * 48.0 / std::sqrt(3.0);
    for (int k = 0; k < 15000; ++k) {  // 0.5 s from rest to 461 rpm
        for (motor_model_t* m : {&near, &far}) {
            const double angle = m->e_angle + M_PI / 2.0 + m->e_speed * pwm_period_s / 2.0;
            set_voltage(*m, static_cast<float>(volts), angle, 48.0f);
            step(*m);
        }
    }
    EXPECT_GT(near.motor_speed, 400.0f);
    EXPECT_EQ(far.motor_speed, near.motor_speed);
    EXPECT_EQ(far.e_angle, near.e_angle);
    EXPECT_EQ(far.iq, near.iq);
    EXPECT_NEAR(far.get_angle_in_turn().value(), near.get_angle_in_turn().value(), 1e-4f);
    EXPECT_NEAR(far.get_motor_pos().value() - 576000000.0f, near.get_motor_pos().value(), 64.0f);
}

}  // namespace

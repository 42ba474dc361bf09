// The controller's interrupt arithmetic one call at a time: angle selection
// with its hysteresis and mode overrides, the flux observer on synthetic
// motor voltages, the current references of each mode with their limits, and
// the current loop's voltage limit, modulation and hand-offs to the PWM timer
// and HFI.
#include <gtest/gtest.h>

#include <cmath>

#include "mc/control/foc_core.hpp"
#include "tests/mc/control/foc_fixture.hpp"

namespace {

using namespace vorn;
using namespace vorn::testing;

constexpr float dt = 33.333f;                   // us
constexpr float rad_s_per_erpm = 0.104719758f;  // pi / 30

class FocCore : public ::testing::Test {
protected:
    FocCore() : c(conf) {}

    vorn_mc_conf_t conf;  // the record's own defaults: ENCODER mode, 0.1 Wb, 0.494 mH, 0.14 Ohm
    test_controller_t c;
};

// --- Angle selection ------------------------------------------------------------

TEST_F(FocCore, EncoderAngleGivesWayToTheObserverWithHysteresis) {
    conf.enc_speed_threshold = rpm_t(1000.0f);
    c.phase_observer = -1.0f;
    const struct {
        float erpm, expected;
    } steps[] = {
        {1100.0f, 1.0f},                    // above the threshold, below 1.2 x: still the encoder
        {1250.0f, -1.0f},                   // above 1.2 x threshold: the observer
        {1100.0f, -1.0f},                   // back between the two: the observer stays
        {-1250.0f, -1.0f}, {950.0f, 1.0f},  // below the threshold: the encoder again
    };
    for (const auto& s : steps) {
        EXPECT_EQ(c.select_phase_with_hyst(1.0f, s.erpm * rad_s_per_erpm, 1000.0f), s.expected) << s.erpm;
    }
    EXPECT_FALSE(c.using_observer);
}

TEST_F(FocCore, ModeOverridesTheSensorAngle) {
    c.phase_encoder = 1.0f;
    c.openloop_fixed_angle = -2.0f;
    c.openloop_e_speed = 3000.0f;  // rad/s
    c.phase = 0.5f;
    const struct {
        ControlMode mode;
        float expected;
    } cases[] = {
        {ControlMode::Current, 1.0f},
        {ControlMode::LockBrake, 0.0f},
        {ControlMode::OpenloopAngle, -2.0f},
        {ControlMode::OpenloopDutyAngle, -2.0f},
        // The open-loop vector turns on from its own last angle, not the sensor's.
        {ControlMode::Openloop, 0.5f + 3000.0f * dt * 1e-6f},
        {ControlMode::OpenloopDuty, 0.5f + 3000.0f * dt * 1e-6f},
    };
    for (const auto& m : cases) {
        c.phase = 0.5f;
        c.control_mode = m.mode;
        c.update_phase(dt, true);
        EXPECT_NEAR(c.phase, m.expected, 1e-6f) << static_cast<int>(m.mode);
        EXPECT_EQ(c.previous_phase, 0.5f);
        float s = 0.0f, co = 0.0f;
        utils::fast_sincos_better(radian_t(c.phase), s, co);
        EXPECT_EQ(c.sin_phase, s);
        EXPECT_EQ(c.cos_phase, co);
    }
    c.angle_override = true;
    c.override_angle = 2.5f;
    c.update_phase(dt, true);
    EXPECT_EQ(c.phase, 2.5f);
}

TEST_F(FocCore, OpenLoopAngleKeepsTurningOverManyCycles) {
    c.control_mode = ControlMode::Openloop;
    c.openloop_e_speed = 100.0f * rad_s_per_erpm * 60.0f;  // 100 electrical turns per second
    for (int k = 0; k < 300; ++k)
        c.update_phase(dt, true);  // 10 ms: one turn
    EXPECT_NEAR(utils::angle_difference(radian_t(c.phase), radian_t(0.0f)).value(), 0.0f, 2e-3f);
    for (int k = 0; k < 75; ++k)
        c.update_phase(dt, true);  // another quarter turn
    EXPECT_NEAR(c.phase, 3.14159265f / 2.0f, 2e-3f);
}

TEST_F(FocCore, SensorlessStartUsesTheOpenLoopAngleAndResetsTheObserver) {
    conf.e_angle_sensor_mode = sensor_mode_t::SENSORLESS;
    c.ol_active = true;
    c.ol_angle = 1.2f;
    c.obs_x1 = 0.3f;
    c.obs_x2 = 0.4f;
    c.update_phase(dt, true);
    EXPECT_EQ(c.phase, 1.2f);
    EXPECT_EQ(c.obs_x1, c.obs_x1_init);
    EXPECT_EQ(c.obs_x2, c.obs_x2_init);
    c.ol_active = false;
    c.update_phase(dt, true);
    EXPECT_EQ(c.phase, c.phase_observer);
}

TEST_F(FocCore, HfiStartCancelsTheOpenLoopStartAndRepeatsTheEstimation) {
    conf.e_angle_sensor_mode = sensor_mode_t::HFI_START;
    c.ol_active = true;
    c.ol_below_time = 5.0f;
    c.ol_remaining = 7.0f;
    c.update_phase(dt, true);
    EXPECT_FALSE(c.ol_active);
    EXPECT_EQ(c.ol_below_time, 0.0f);
    EXPECT_EQ(c.ol_remaining, 0.0f);
    EXPECT_EQ(c.hfi_counter_resets, 1);
    EXPECT_EQ(c.phase, c.phase_observer);
    // Stopped at low speed the estimation is repeated at the next start.
    conf.hfi_speed_threshold = rpm_t(1000.0f);
    c.e_speed = 1050.0f * rad_s_per_erpm;
    c.update_phase(dt, false);
    EXPECT_EQ(c.hfi_counter_resets, 2);
    c.e_speed = 1200.0f * rad_s_per_erpm;
    c.update_phase(dt, false);
    EXPECT_EQ(c.hfi_counter_resets, 2);
}

TEST_F(FocCore, HfiModeTakesTheObserverAngleWhileTheObserverTimeRuns) {
    conf.e_angle_sensor_mode = sensor_mode_t::HFI;
    conf.hfi_obs_ovr_sec = second_t(0.001f);
    conf.hfi_speed_threshold = rpm_t(1000.0f);
    c.hfi_angle = 2.0f;
    c.e_speed_fast = -10.0f;
    c.update_phase(dt, true);
    EXPECT_EQ(c.hfi_angle, c.phase_observer);
    EXPECT_EQ(c.phase_hfi, c.phase_observer);
    EXPECT_EQ(c.hfi_speed, 10.0f);
    EXPECT_FLOAT_EQ(c.hfi_obs_time, dt);
    c.hfi_obs_time = 2000.0f;  // past the observer time: HFI keeps its own angle
    c.hfi_angle = 2.0f;
    c.update_phase(dt, true);
    EXPECT_EQ(c.phase, 2.0f);
}

// --- Flux observer -------------------------------------------------------------------

// The voltages of a motor turning at omega with currents i in the rotor frame:
// v = R i + omega (L i + flux) rotated a quarter turn, in the stator frame.
void feed_motor(test_controller_t& c, double theta, double omega, double r, double l, double flux, double id,
                double iq) {
    const double vd = r * id - omega * l * iq;
    const double vq = r * iq + omega * l * id + omega * flux;
    const double cs = std::cos(theta), sn = std::sin(theta);
    c.v_alpha = static_cast<float>(cs * vd - sn * vq);
    c.v_beta = static_cast<float>(sn * vd + cs * vq);
    c.i_alpha = static_cast<float>(cs * id - sn * iq);
    c.i_beta = static_cast<float>(sn * id + cs * iq);
    c.id = static_cast<float>(id);
    c.iq = static_cast<float>(iq);
}

TEST_F(FocCore, ObserverFindsTheRotorAngleOfASpinningMotor) {
    conf.motor_flux_linkage = weber_t(0.0082f);
    conf.motor_phase_r = ohm_t(0.71f);
    conf.motor_phase_l = millihenry_t(0.75f);
    c.obs_x1 = 0.0082f;
    c.obs_x2 = 0.0f;
    c.obs_gain = 4.0f * 0.3f * 9e7f;  // the gain at standstill duty
    const double l = 0.9 * 0.75e-3;   // the observer's own inductance
    for (double iq : {0.0, 3.0}) {
        const double omega = 300.0;
        double theta = 0.4;  // the observer starts a bit off
        float angle = 0.0f;
        for (int k = 0; k < 6000; ++k) {  // 0.2 s
            feed_motor(c, theta, omega, 0.71, l, 0.0082, 0.0, iq);
            c.observer_update(dt, c.obs_x1, c.obs_x2, &angle);
            theta += omega * dt * 1e-6;
        }
        const double error = std::remainder(angle - theta, 2.0 * M_PI);
        EXPECT_NEAR(error, 0.0, 0.03) << iq;
        EXPECT_NEAR(std::hypot(c.obs_x1 - l * c.i_alpha, c.obs_x2 - l * c.i_beta), 0.0082, 0.0082 * 0.05);
    }
}

TEST_F(FocCore, InductanceOnlyObserverMovesOnlyThroughTheCollapseGuard) {
    conf.e_angle_observer_type = e_angle_observer_t::OBSERVER_L;
    c.obs_gain = 1e8f;
    feed_motor(c, 0.3, 500.0, 0.14, 0.0004, 0.1, 0.0, 2.0);
    float x1 = 0.1f, x2 = 0.0f;
    c.observer_update(dt, x1, x2, nullptr);
    EXPECT_EQ(x1, 0.1f);
    EXPECT_EQ(x2, 0.0f);
    x1 = 0.03f;  // below half the flux linkage
    x2 = 0.01f;
    c.observer_update(dt, x1, x2, nullptr);
    EXPECT_FLOAT_EQ(x1, 0.033f);
    EXPECT_FLOAT_EQ(x2, 0.011f);
}

TEST_F(FocCore, StoppedObserverAveragesTwoSuccessiveStates) {
    c.obs_x1_prev = 0.0f;
    c.obs_x2_prev = 0.1f;
    c.obs_x1 = 0.1f;
    c.obs_x2 = 0.0f;
    conf.e_angle_observer_type = e_angle_observer_t::OBSERVER_L;  // keeps the state as it is
    c.update_phase(dt, false);
    EXPECT_NEAR(c.phase_observer, 3.14159265f / 4.0f, 1e-6f);
    EXPECT_EQ(c.obs_x1_prev, 0.1f);
    EXPECT_EQ(c.obs_x2_prev, 0.0f);
}

// --- Current references ------------------------------------------------------------

TEST_F(FocCore, DutyCycleModeRampsDownOrHoldsTheTarget) {
    c.control_mode = ControlMode::DutyCycle;
    c.duty_target = 0.5f;
    c.output_dutycycle = 0.8f;  // 0.3 above the target: the duty must come down
    c.calc_current_targets(dt);
    EXPECT_LT(c.iq_target, 0.0f);
    EXPECT_GE(c.iq_target, -c.limits.phase_max);
    EXPECT_TRUE(c.duty_mode_active);
    EXPECT_EQ(c.max_modulation, conf.dutycycle_max.value());

    c.output_dutycycle = 0.52f;  // within 0.05: full current toward the target, duty held by the voltage limit
    c.calc_current_targets(dt);
    EXPECT_EQ(c.iq_target, c.limits.phase_max);
    EXPECT_EQ(c.max_modulation, 0.5f);
    c.duty_target = -0.3f;
    c.output_dutycycle = -0.3f;
    c.calc_current_targets(dt);
    EXPECT_EQ(c.iq_target, -c.limits.phase_max);
}

TEST_F(FocCore, SpeedModeBelowTheMinimumSpeedDrivesTheDutyToZero) {
    c.control_mode = ControlMode::Speed;
    c.iq_setpoint = 3.0f;
    c.speed_ramped = 0.5f;  // below speed_pid_min (1 rpm)
    c.calc_current_targets(dt);
    EXPECT_TRUE(c.duty_mode_active);
    EXPECT_EQ(c.max_modulation, 0.0f);
    c.speed_ramped = 100.0f;
    c.vq = 1.5f;
    c.calc_current_targets(dt);
    EXPECT_FALSE(c.duty_mode_active);
    EXPECT_EQ(c.vq_int, 1.5f);  // bumpless hand-over to the current path
    EXPECT_EQ(c.iq_target, 3.0f);
}

TEST_F(FocCore, ActiveBrakeCurrentOpposesTheLastAngleChange) {
    c.control_mode = ControlMode::ActiveBrake;
    c.iq_setpoint = 2.0f;
    c.i_abs = 3.0f;  // enough current: the current path
    const struct {
        float previous, now, expected;
    } cases[] = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.1f, -2.0f}, {0.1f, 0.0f, 2.0f}, {3.1f, -3.1f, -2.0f}};
    for (const auto& k : cases) {
        c.previous_phase = k.previous;
        c.phase = k.now;
        c.calc_current_targets(dt);
        EXPECT_EQ(c.iq_target, k.expected) << k.previous << " -> " << k.now;
    }
}

TEST_F(FocCore, CurrentLimitsFollowTheDirectionOfTheQModulation) {
    c.control_mode = ControlMode::Current;
    c.limits = {5.0f, -2.0f, 1.0f, -3.0f};
    const struct {
        float mod_q, setpoint, expected;
    } cases[] = {
        {0.0f, 4.0f, 2.0f},                            // no supply limit; phase window [-5, 2]
        {0.0f, -4.0f, -4.0f},  {0.0005f, 4.0f, 4.0f},  // still no supply limit; phase window [-2, 5]
        {0.5f, 4.0f, 2.0f},                            // supply: 1 A / 0.5
        {0.5f, -4.0f, -2.0f},                          // phase window [-2, 5]
        {0.5f, 1.5f, 1.5f},    {-0.5f, 4.0f, 2.0f},    // supply window [-3 / -0.5, 1 / -0.5] = [-2, 6], phase [-5, 2]
        {-0.5f, -4.0f, -2.0f},
    };
    for (const auto& k : cases) {
        c.mod_q_filtered = k.mod_q;
        c.iq_setpoint = k.setpoint;
        c.calc_current_targets(dt);
        EXPECT_FLOAT_EQ(c.iq_target, k.expected) << k.mod_q << " " << k.setpoint;
    }
}

TEST_F(FocCore, CurrentMagnitudeIsLimitedWithDPriority) {
    c.control_mode = ControlMode::Current;
    c.id_setpoint = -4.0f;
    c.iq_setpoint = -4.0f;
    c.calc_current_targets(dt);
    EXPECT_EQ(c.id_target, -4.0f);
    EXPECT_FLOAT_EQ(c.iq_target, -3.0f);
    c.id_setpoint = 9.0f;
    c.calc_current_targets(dt);
    EXPECT_EQ(c.id_target, 5.0f);
    EXPECT_EQ(c.iq_target, 0.0f);
}

TEST_F(FocCore, MaximumTorquePerAmpereKeepsTheCurrentMagnitude) {
    c.control_mode = ControlMode::Current;
    c.limits.phase_max = 20.0f;
    c.limits.phase_min = -20.0f;
    c.iq_setpoint = 10.0f;
    conf.mtpa_mode = MTPA_mode::IQ_TARGET;
    conf.motor_phase_lq_ld_diff = millihenry_t(0.0f);  // no saliency: skipped
    c.calc_current_targets(dt);
    EXPECT_EQ(c.id_target, 0.0f);
    EXPECT_EQ(c.iq_target, 10.0f);
    conf.motor_phase_lq_ld_diff = millihenry_t(0.1f);
    c.calc_current_targets(dt);
    // id = (flux - sqrt(flux^2 + 8 dL^2 i^2)) / (4 dL) with 0.1 Wb, 0.1 mH, 10 A.
    const double expected_id = (0.1 - std::sqrt(0.01 + 8.0 * 1e-8 * 100.0)) / 4e-4;
    EXPECT_NEAR(c.id_target, expected_id, 1e-3);
    EXPECT_NEAR(std::hypot(c.id_target, c.iq_target), 10.0f, 1e-4f);
    c.iq_setpoint = -10.0f;
    c.calc_current_targets(dt);
    EXPECT_LT(c.iq_target, 0.0f);
}

TEST_F(FocCore, LateSampleIsAveragedIntoTheCurrentsOnce) {
    c.control_mode = ControlMode::Current;
    c.phase_currents = {2.0f, -1.0f, -1.0f};
    c.i_alpha_late = 4.0f;
    c.i_beta_late = 1.0f;
    c.late_sample_valid = true;
    c.calc_current_targets(dt);
    EXPECT_EQ(c.i_alpha_early, 2.0f);
    EXPECT_FLOAT_EQ(c.i_beta_early, 0.57735026f * 2.0f - 1.1547005f);
    EXPECT_EQ(c.i_alpha, 3.0f);
    EXPECT_FALSE(c.late_sample_valid);
}

// --- Current loop --------------------------------------------------------------------

TEST_F(FocCore, VoltageVectorStaysWithinTheModulationLimit) {
    c.control_mode = ControlMode::Current;
    c.id_target = 100.0f;
    c.iq_target = -100.0f;
    c.max_modulation = 0.5f;
    for (int k = 0; k < 100; ++k) {
        c.control_current(dt);
        const float v_max = 0.57735026f * 0.5f * 48.0f;
        EXPECT_LE(std::hypot(c.vd_applied, c.vq_applied), v_max * 1.0001f);
    }
    // Back-calculation: the integrators stay at the limit instead of winding up.
    EXPECT_LE(std::fabs(c.vd_int), 0.57735026f * 0.5f * 48.0f + 100.0f * conf.current_kp.value());
    EXPECT_LE(std::fabs(c.vq_int), 0.57735026f * 0.5f * 48.0f + 100.0f * conf.current_kp.value());
}

TEST_F(FocCore, LoopWritesTheModulatedCompareValuesAndStartsThePwmOnce) {
    conf.pwm_deadtime = microsecond_t(0.0f);
    c.control_mode = ControlMode::Current;
    c.max_modulation = 0.95f;
    c.vd_int = 4.0f;  // a known voltage: no error, no integration
    c.control_current(dt);
    EXPECT_EQ(c.mod_alpha_comp, c.mod_alpha);
    EXPECT_EQ(c.mod_beta_comp, c.mod_beta);
    EXPECT_FLOAT_EQ(c.mod_alpha, 4.0f * 1.5f / 48.0f);
    std::uint32_t a, b, cc, sector;
    space_vector_modulation(c.mod_alpha, c.mod_beta, c.top, a, b, cc, sector);
    EXPECT_EQ(c.compare, (std::array<std::uint32_t, 3>{a, b, cc}));
    EXPECT_EQ(c.sector, sector);
    EXPECT_EQ(c.pwm_starts, 1);
    c.control_current(dt);
    EXPECT_EQ(c.pwm_starts, 1);
    c.vd_int = 0.0f;
    c.vq_int = 4.0f;  // along beta: phases B and C differ
    conf.swap_motor_phases = true;
    c.control_current(dt);
    space_vector_modulation(c.mod_alpha, c.mod_beta, c.top, a, b, cc, sector);
    EXPECT_EQ(c.compare, (std::array<std::uint32_t, 3>{a, cc, b}));
}

TEST_F(FocCore, DeadTimeCompensationPushesAgainstThePhaseCurrents) {
    conf.pwm_deadtime = microsecond_t(0.5f);
    c.id_filter = 2.0f;  // current along phase A: A positive, B and C negative
    c.update_valpha_vbeta(0.1f, 0.0f);
    const float k = 0.5f * c.get_switching_frequency_now() / 1e6f;
    EXPECT_FLOAT_EQ(c.mod_alpha_comp, 0.1f - k * (2.0f + 1.0f + 1.0f) / 3.0f);
    EXPECT_FLOAT_EQ(c.mod_beta_comp, 0.0f);
}

TEST_F(FocCore, StoppedVoltageEstimateComesFromThePhaseVoltages) {
    c.running = false;
    c.voltage_counts = {plant_loop_t::voltage_counts(24.0f), plant_loop_t::voltage_counts(12.0f),
                        plant_loop_t::voltage_counts(12.0f)};
    c.update_valpha_vbeta(0.0f, 0.0f);
    EXPECT_NEAR(c.v_alpha, 8.0f, 0.02f);  // (2 x 24 - 12 - 12) / 3
    EXPECT_NEAR(c.v_beta, 0.0f, 1e-6f);
    EXPECT_NEAR(c.phase_voltages[0], 24.0f, 0.01f);
    // The modulation estimate is what would produce the measured voltage.
    EXPECT_NEAR(c.mod_alpha_filtered, 0.01f * 8.0f * 1.5f / 48.0f, 1e-5f);
}

TEST_F(FocCore, TrackHfiHoldsTheVoltagesAndTheQReferenceAtZero) {
    c.control_mode = ControlMode::TrackHFI;
    c.iq_target = 3.0f;
    c.vq_int = 2.0f;
    c.control_current(dt);
    EXPECT_EQ(c.iq_target, 0.0f);
    EXPECT_EQ(c.vd_applied, 0.0f);
    EXPECT_EQ(c.vq_applied, 0.0f);
    EXPECT_EQ(c.hfi_modulations, 1);
    EXPECT_EQ(c.hfi_detector_resets, 0);
}

TEST_F(FocCore, HfiRunsBelowItsSpeedWithHysteresis) {
    conf.e_angle_sensor_mode = sensor_mode_t::HFI;
    conf.hfi_speed_threshold = rpm_t(1000.0f);
    c.control_mode = ControlMode::Current;
    c.iq_target = 2.0f;
    const struct {
        float erpm;
        bool estimated;
        int modulations;
        float iq_target;
    } steps[] = {
        {1600.0f, false, 0, 2.0f},  // above 1.5 x threshold
        {1400.0f, false, 1, 0.0f},  // below: HFI, and no torque until the start estimation is done
        {1700.0f, true, 2, 2.0f},   // ran last cycle: 1.8 x threshold
        {1900.0f, true, 2, 2.0f},
    };
    for (const auto& s : steps) {
        c.iq_target = 2.0f;
        c.hfi_estimation_done = s.estimated;
        c.e_speed_fast = s.erpm * rad_s_per_erpm;
        c.control_current(dt);
        EXPECT_EQ(c.hfi_modulations, s.modulations) << s.erpm;
        EXPECT_EQ(c.iq_target, s.iq_target) << s.erpm;
    }
    EXPECT_EQ(c.hfi_detector_resets, 2);
    c.angle_override = true;  // measurements with a forced angle never inject
    c.e_speed_fast = 0.0f;
    c.control_current(dt);
    EXPECT_EQ(c.hfi_modulations, 2);
}

}  // namespace

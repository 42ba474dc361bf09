// The controller's interrupt sequence on a simulated actuator (gate
// pre-charge, PWM stop, the automatic stop, the counting-up interrupt, the
// loop frequency and its refusal), and its arithmetic on the test thread's
// own device core (phase-current saturation, set-point clamps, the speed and
// position loops, the sign and ratio conventions).
#include "tests/mc/support/actuator_harness.hpp"

#include "app_utils/units.hpp"
#include "mc/control/control_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::ControlMode;
using vorn::foc_controller_t;
using vorn::vorn_mc_t;
using vorn::VornModel;
using vorn::testing::ActuatorHarness;

// The state after one control interrupt.
struct interrupt_record_t {
    // Number of bridge pre-charge steps done; it rises while charging and falls back once stopped.
    uint32_t charge_count;
    bool running;
    bool counting_down;
    bool pwm_active;
    ControlMode mode;
    // Phases U, V, W as the motor model sees them, not as the controller meant them.
    std::array<float, 3> enables;
    float last_phase;
    float pll_phase;
    float current_a;
    // The model's true phase current, to set against the controller's reading in current_a.
    float plant_current_a;
};

interrupt_record_t record_of(const ActuatorHarness& device, vorn_mc_t& mc) {
    const foc_controller_t& c = mc.foc_instance();
    const vorn::motor_model_t& m = device.model;
    // Matched to the fields by position, so a change in the struct's order must be made here too.
    return {c.gate_charge_count,
            c.is_running(),
            hw::timer::is_counting_down(*hw::timer::TIM_PWM),
            c.pwm_active,
            c.get_control_mode(),
            {m.enable_u, m.enable_v, m.enable_w},
            c.last_phase,
            c.pll_phase,
            c.phase_currents[0],
            m.i_u};
}

TEST(ControlInterrupt, GatesChargeIn19StepsOneBridgeAtATimeAndPwmStartsOnACountingDownInterrupt) {
    ActuatorHarness device;
    // Far more than the motor can produce, so the rotor stays still whatever current flows.
    device.env.stiction_torque = newton_meter_t(100.0f);
    std::vector<interrupt_record_t> charging, stopped;
    // Selects where the interrupt hook records; null drops the record.
    std::vector<interrupt_record_t>* into = nullptr;
    device.after_interrupt = [&](vorn_mc_t& mc) {
        if (into != nullptr) into->push_back(record_of(device, mc));
    };
    device.script = [&](vorn_mc_t& mc) {
        chThdSleepMilliseconds(1);
        // Switched before the command, so record 0 is the first interrupt that sees it. Two
        // milliseconds hold about 60 interrupts, well past the 19 charging steps.
        into = &charging;
        mc.foc_instance().set_current(2.0f, 0.0f);
        chThdSleepMilliseconds(2);
        into = &stopped;
        // Releases the bridges while the hook goes on recording, so the count can be followed back
        // down.
        mc.foc_instance().stop_pwm();
        chThdSleepMilliseconds(2);
        into = nullptr;
    };
    device.boot();
    device.run(10ms);

    ASSERT_GT(charging.size(), 25u);
    size_t started = 0;
    // Ends on the index of the first running interrupt, which is also the number of interrupts
    // spent charging.
    while (started < charging.size() && !charging[started].running)
        ++started;
    // Guards the indexing below: had PWM never started, started would be past the end.
    ASSERT_LT(started, charging.size());
    // 19 steps, one more when the 19th falls on a counting-up interrupt:
    // 0.63 ms at 30 kHz.
    EXPECT_TRUE(started == 18 || started == 19) << started;
    // Together with the two allowed lengths this fixes the rule: the last step waits for a
    // counting-down interrupt.
    EXPECT_TRUE(charging[started].counting_down);
    EXPECT_TRUE(charging[started].pwm_active);
    EXPECT_EQ(charging[started].charge_count, 19u);
    for (size_t k = 0; k < started; ++k) {
        const interrupt_record_t& r = charging[k];
        // Record k is taken after step k + 1. If the 19th step falls on a counting-up interrupt,
        // the count is held at 18 for that record and reaches 19 on the next, hence the cap.
        EXPECT_EQ(r.charge_count, std::min<uint32_t>(static_cast<uint32_t>(k) + 1, 18u)) << k;
        EXPECT_FALSE(r.pwm_active) << k;
        // Phase V first, then W, then U, ...
        const uint32_t leg = static_cast<uint32_t>(k + 1) % 3;
        // Exactly one bridge is enabled per step: k = 0 gives leg 1 (V), k = 1 leg 2 (W), k = 2
        // leg 0 (U).
        for (uint32_t p = 0; p < 3; ++p)
            EXPECT_EQ(r.enables[p], p == leg ? 1.0f : 0.0f) << k;
    }
    for (size_t k = started; k < charging.size(); ++k)
        EXPECT_TRUE(charging[k].running) << k;

    // Stopped: the count falls by one per interrupt, to 0.
    ASSERT_GT(stopped.size(), 25u);
    // From 19 the first stopped interrupt leaves 18, and the 19th leaves 0, where the count stays.
    // The k < 19 test also keeps the unsigned 18u - k from wrapping round.
    for (size_t k = 0; k < stopped.size(); ++k) {
        EXPECT_EQ(stopped[k].mode, ControlMode::None);
        EXPECT_EQ(stopped[k].charge_count, k < 19 ? 18u - k : 0u) << k;
        EXPECT_EQ(stopped[k].enables, (std::array<float, 3>{0.0f, 0.0f, 0.0f})) << k;
    }
}

TEST(ControlInterrupt, StopPwmCentresTheCompareValuesAndReleasesTheBridges) {
    ActuatorHarness device;
    device.env.stiction_torque = newton_meter_t(100.0f);
    device.boot();
    // Current on both axes makes the three phase voltages differ, so the compare values move off
    // the centre before the stop.
    device.on_device([](vorn_mc_t& mc) { mc.foc_instance().set_current(3.0f, 0.5f); });
    // Longer than the 0.63 ms pre-charge, so PWM is running by the time the registers are read.
    device.run(5ms);
    std::array<uint32_t, 3> running{}, stopped{};
    uint32_t top = 0;
    foc_controller_t& c = device.mc->foc_instance();
    // The registers are read right before and right after the stop within one call on the device,
    // so the centring is stop_pwm's own doing and not a later interrupt's.
    device.on_device([&](vorn_mc_t& mc) {
        running = {hw::timer::TIM_PWM->CCR1, hw::timer::TIM_PWM->CCR2, hw::timer::TIM_PWM->CCR3};
        mc.foc_instance().stop_pwm();
        stopped = {hw::timer::TIM_PWM->CCR1, hw::timer::TIM_PWM->CCR2, hw::timer::TIM_PWM->CCR3};
        top = hw::timer::TIM_PWM->ARR;
    });
    EXPECT_NE(running, (std::array<uint32_t, 3>{4583, 4583, 4583}));
    EXPECT_EQ(top, 9166u);
    // Half of the top value, 9166 / 2. Equal compare values put no voltage between the phases.
    EXPECT_EQ(stopped, (std::array<uint32_t, 3>{4583, 4583, 4583}));
    EXPECT_EQ(c.get_control_mode(), ControlMode::None);
    // The set-points are cleared as well, so the next start does not take up the old current.
    EXPECT_EQ(c.iq_setpoint, 0.0f);
    EXPECT_EQ(c.id_setpoint, 0.0f);
    EXPECT_FALSE(c.pwm_active);
    EXPECT_EQ(device.model.enable_u + device.model.enable_v + device.model.enable_w, 0.0f);
}

TEST(ControlInterrupt, CurrentModesStopWithin1msBelowTheMinimumCurrent) {
    struct Case {
        void (*command)(foc_controller_t&);
        ControlMode after;
    };
    // The magnitude counts, as -0.09 A stops too, and an id of 0.2 A keeps the mode although iq is
    // only 0.05 A. Duty-cycle and position modes are exempt: a command of zero there still means
    // holding a voltage or a place.
    const std::vector<Case> cases = {
        {[](foc_controller_t& c) { c.set_current(0.05f, -0.05f); }, ControlMode::None},
        {[](foc_controller_t& c) { c.set_current(0.05f, 0.2f); }, ControlMode::Current},
        {[](foc_controller_t& c) { c.set_brake_current(0.05f); }, ControlMode::None},
        {[](foc_controller_t& c) { c.set_lockbrake(-0.09f); }, ControlMode::None},
        {[](foc_controller_t& c) { c.set_openloop(0.0f, 100.0f); }, ControlMode::None},
        {[](foc_controller_t& c) { c.set_openloop_phase(0.05f, 30.0f); }, ControlMode::None},
        {[](foc_controller_t& c) { c.set_dutycycle(0.0f); }, ControlMode::DutyCycle},
        {[](foc_controller_t& c) { c.set_position_target(0.0f); }, ControlMode::Position},
    };
    ActuatorHarness device;
    device.env.stiction_torque = newton_meter_t(100.0f);
    device.boot();
    for (size_t k = 0; k < cases.size(); ++k) {
        device.on_device([&](vorn_mc_t& mc) { cases[k].command(mc.foc_instance()); });
        // Just over the 1 ms within which the stop must come.
        device.run(1100us);
        EXPECT_EQ(device.mc->foc_instance().get_control_mode(), cases[k].after) << "case " << k;
        // Puts the shared device back to None, so a mode left by one case cannot pass for the
        // result of the next.
        device.on_device([](vorn_mc_t& mc) { mc.foc_instance().stop_pwm(); });
    }
    // A forced angle (the measurement routines) keeps the mode.
    device.on_device([](vorn_mc_t& mc) {
        // Set before the command and in the same call, so the zero current is never seen without
        // the override.
        mc.foc_instance().angle_override = true;
        mc.foc_instance().set_current(0.0f, 0.0f);
    });
    device.run(2ms);
    EXPECT_EQ(device.mc->foc_instance().get_control_mode(), ControlMode::Current);
}

// Controlling once per PWM period, the counting-up interrupt only samples the
// currents: the angle, its loop and the speeds wait for the counting-down one.
TEST(ControlInterrupt, OnceAPeriodTheCountingUpInterruptOnlyMeasures) {
    ActuatorHarness device;
    // Control then runs on one of the two interrupts in each PWM period, and the sampling period
    // doubles.
    device.configuration.run_control_in_v7 = false;
    // The angle must change from period to period; on a standing rotor the equality checks below
    // would hold even if the controller updated it on both interrupts. Without friction the rotor
    // keeps turning.
    device.initial.init_speed = rpm_t(200.0f);
    device.env.friction = vorn::newton_meter_per_rpm_t(0.0f);
    std::vector<interrupt_record_t> records;
    bool recording = false;
    device.after_interrupt = [&](vorn_mc_t& mc) {
        if (recording) records.push_back(record_of(device, mc));
    };
    float sampling_period = 0;
    device.script = [&](vorn_mc_t& mc) {
        mc.foc_instance().set_current(1.0f, 0.0f);
        // Waits out the gate pre-charge, so the records show normal running.
        chThdSleepMilliseconds(5);
        sampling_period = mc.foc_instance().get_sampling_period();
        recording = true;
        chThdSleepMilliseconds(1);
        recording = false;
    };
    device.boot();
    device.run(10ms);
    // The counter runs 9166 steps each way at 275 steps per microsecond, so a full up-and-down
    // period is 66.66 us.
    EXPECT_FLOAT_EQ(sampling_period, 2.0f * 9166.0f / 275.0f);
    ASSERT_GT(records.size(), 20u);
    int ups = 0;
    // Starts at 1, as each record is compared with the one before it.
    for (size_t k = 1; k < records.size(); ++k) {
        const interrupt_record_t& r = records[k];
        const interrupt_record_t& before = records[k - 1];
        // The directions alternate, which proves that no interrupt was missed between two records.
        EXPECT_NE(r.counting_down, before.counting_down);
        EXPECT_NEAR(r.current_a, r.plant_current_a, 0.01f) << k;  // measured every time
        if (!r.counting_down) {
            ++ups;
            // An exact comparison is right here: the value must be untouched, not merely close.
            EXPECT_EQ(r.last_phase, before.last_phase) << k;
            EXPECT_EQ(r.pll_phase, before.pll_phase) << k;
        } else {
            EXPECT_NE(r.last_phase, before.last_phase) << k;
        }
    }
    // 1 ms holds about 30 interrupts and half of them count up; this keeps the checks above from
    // passing on an empty set.
    EXPECT_GT(ups, 10);
}

TEST(LoopFrequency, The30kHzDefaultInterruptsEvery33usAndThePidRunsEveryMillisecond) {
    ActuatorHarness device;
    int interrupts = 0;
    device.after_interrupt = [&](vorn_mc_t&) { ++interrupts; };
    device.boot();
    // Drops the interrupts counted while booting.
    interrupts = 0;
    device.run(100ms);
    EXPECT_NEAR(interrupts, 3000, 1);
    float period = 0, frequency = 0;
    uint32_t top = 0;
    device.on_device([&](vorn_mc_t& mc) {
        period = mc.foc_instance().get_sampling_period();
        frequency = mc.foc_instance().get_switching_frequency_now();
        top = hw::timer::TIM_PWM->ARR;
    });
    EXPECT_EQ(top, 9166u);
    EXPECT_FLOAT_EQ(period, 9166.0f / 275.0f);
    // The timer's top is a whole number, so the true frequency is 275e6 / 9166 = 30002.2 Hz, while
    // get_loop_frequency below returns the configured 30000.
    EXPECT_NEAR(frequency, 30002.2f, 0.1f);
    const foc_controller_t& c = device.mc->foc_instance();
    EXPECT_EQ(c.get_pid_period(), 1000);
    EXPECT_EQ(c.get_loop_frequency(), 30000.0f);
}

TEST(LoopFrequency, AFrequencyTheTimerCannotRunAtIsRefusedAndThePreviousOneStays) {
    ActuatorHarness device;
    // Refused at boot, where there is no earlier frequency to keep, so the default one is used.
    device.configuration.foc_loop_freq = hertz_t(0.0f);
    device.boot();
    uint32_t top = 0;
    device.on_device([&](vorn_mc_t&) { top = hw::timer::TIM_PWM->ARR; });
    EXPECT_EQ(top, 9166u);  // started at the default frequency
    EXPECT_EQ(device.mc->foc_instance().get_loop_frequency(), 30000.0f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float loop, pid;
        uint32_t top;  // after apply_configuration
        int64_t pid_period;
        bool refused;
    };
    // The rows depend on their order: the first sets 275e6 / 20000 = 13750, and each refused row
    // must leave that and the 1000 us PID period in place. A refused PID frequency is tested with
    // an otherwise valid loop frequency. The last row truncates 9166.67 to 9166.
    const std::vector<Case> cases = {
        {20000.0f, 1000.0f, 13750, 1000, false}, {0.0f, 1000.0f, 13750, 1000, true},
        {-5000.0f, 1000.0f, 13750, 1000, true},  {nan, 1000.0f, 13750, 1000, true},
        {3e8f, 1000.0f, 13750, 1000, true},      {0.01f, 1000.0f, 13750, 1000, true},
        {20000.0f, 0.0f, 13750, 1000, true},     {20000.0f, -5.0f, 13750, 1000, true},
        {20000.0f, 4000.0f, 13750, 250, false},  {30000.0f, 1000.0f, 9166, 1000, false},
    };
    for (const Case& c : cases) {
        vorn::vorn_mc_conf_t conf = device.configuration;
        conf.foc_loop_freq = hertz_t(c.loop);
        conf.pid_control_freq = hertz_t(c.pid);
        // A null result means accepted; otherwise it is the message. It judges the configuration
        // alone, without a controller.
        EXPECT_EQ(foc_controller_t::frequency_error(conf) != nullptr, c.refused) << c.loop << " " << c.pid;
        device.on_device([&](vorn_mc_t& mc) {
            mc.foc_instance().apply_configuration(conf);
            // The configuration is stored even when its frequency was refused, so the controller
            // has to remember the frequency in effect separately.
            mc.configuration = conf;
            top = hw::timer::TIM_PWM->ARR;
        });
        // Lets the interrupts run under the new setting, so that an error raised there surfaces in
        // the next call.
        device.run(2ms);
        device.rethrow_if_errored();
        EXPECT_EQ(top, c.top) << c.loop << " " << c.pid;
        EXPECT_EQ(device.mc->foc_instance().get_pid_period(), c.pid_period) << c.loop << " " << c.pid;
    }
    // A stop restores the frequency in effect, not the refused one.
    vorn::vorn_mc_conf_t refused = device.configuration;
    refused.foc_loop_freq = hertz_t(0.0f);
    device.on_device([&](vorn_mc_t& mc) {
        mc.foc_instance().apply_configuration(refused);
        mc.configuration = refused;
        // The stop follows with the refused value already stored in mc.configuration, so reading
        // the frequency from there would show up in the timer's top.
        mc.foc_instance().stop_pwm();
        top = hw::timer::TIM_PWM->ARR;
    });
    EXPECT_EQ(top, 9166u);
    // The text is compared word for word; a change to the message needs one here.
    EXPECT_STREQ(foc_controller_t::frequency_error(refused), "foc_loop_freq refused: the PWM timer cannot run at it");
}

TEST(HfiSamplesSetting, OneOutsideTheTableRunsAs32AndReapplyingItLeavesTheMotorRunning) {
    ActuatorHarness device;
    device.configuration.hfi_samples = static_cast<vorn::hfi_sample_t>(7);
    device.script = [](vorn_mc_t& mc) { mc.foc_instance().set_current(1.0f, 0.0f); };
    device.boot();
    // Long enough for the pre-charge, so the motor is running before the first setting is applied.
    device.run(5ms);
    struct outcome_t {
        bool running;
        uint64_t samples;
    };
    const auto apply = [&](vorn::hfi_sample_t setting) {
        outcome_t out{};
        device.on_device([&](vorn_mc_t& mc) {
            // A copy of the present configuration, so the sample setting is the one thing that
            // differs.
            vorn::vorn_mc_conf_t conf = mc.configuration;
            conf.hfi_samples = setting;
            mc.foc_instance().apply_configuration(conf);
            mc.configuration = conf;
            // Read in the same call as the change, so a stop cannot be hidden by a later restart.
            out = {mc.foc_instance().is_running(), mc.foc_instance().hfi_samples_n};
        });
        return out;
    };
    const outcome_t same = apply(static_cast<vorn::hfi_sample_t>(7));
    EXPECT_TRUE(same.running);
    EXPECT_EQ(same.samples, 32u);
    // A different enum value but the same 32 samples, so what counts is the number in use and not
    // the stored setting.
    const outcome_t as_in_use = apply(vorn::hfi_sample_t::_32);
    EXPECT_TRUE(as_in_use.running);
    // A setting that changes the injection stops the PWM to take it.
    const outcome_t changed = apply(vorn::hfi_sample_t::_8);
    EXPECT_FALSE(changed.running);
    EXPECT_EQ(changed.samples, 8u);
}

// --- On the test thread's own device core ---------------------------------------------

class ControllerArithmetic : public ::testing::Test {
protected:
    // The device core outlives a single test, so configuration, limits and controller state are
    // all set afresh here. conf points at mc.configuration itself, which lets a test change a
    // setting after this and have the controller see it.
    void SetUp() override {
        mc.configuration = vorn::get_default_configuration(VornModel::VORN_K_140);
        mc.current_limits = vorn_mc_t::configured_current_limits(mc.configuration);
        mc.motor_model_connected = false;
        c = foc_controller_t(mc);
        c.conf = &mc.configuration;
        c.ld = c.lq = 750.0f;
    }
    // Sets the raw phase-current readings of ADC1..3 for currents in amperes.
    void read_currents(std::array<float, 3> amperes) {
        for (int k = 0; k < 3; ++k) {
            // The reading is inverted and centred on 2048, at 124.09 counts per ampere. 19 A would
            // give -310 counts, which the next line cuts to 0, and that reads back as 2048 /
            // 124.09 = 16.504 A.
            float counts = -amperes[k] * 0.1f * 4095.0f / 3.3f + 2048.0f;
            counts = std::fmin(std::fmax(std::round(counts), 0.0f), 4095.0f);
            mc.adcAdapter().group(k)[1] = static_cast<uint16_t>(counts);
        }
        c.read_current_measurements(33.33f);
    }

    vorn_mc_t& mc = vorn::vorn_mc;
    foc_controller_t& c = vorn::vorn_mc.foc_instance();
};

TEST_F(ControllerArithmetic, ASingleSaturatedPhaseIsRebuiltFromTheOtherTwo) {
    // 19 A on phase A reads as the converter's end, 16.5 A.
    const std::array<float, 3> currents{19.0f, -9.0f, -10.0f};
    // A limit in amperes, and one counted back from the converter's end.
    for (const float setting : {15.0f, -1.0f}) {
        // The sign selects the meaning: 15 is the limit itself, and -1 puts it one ampere below
        // the 16.5 A end. Phase A is above both and the other two are below.
        mc.configuration.model_current_extrap = ampere_t(setting);
        read_currents(currents);
        // The three currents sum to zero, so A = -(-9 - 10) = 19.
        EXPECT_NEAR(c.phase_currents[0], 19.0f, 0.02f) << setting;
        EXPECT_NEAR(c.phase_currents[1], -9.0f, 0.01f) << setting;
        EXPECT_NEAR(c.phase_currents[2], -10.0f, 0.01f) << setting;
        EXPECT_EQ(c.current_sum, 0.0f) << setting;
    }
    // Without the extrapolation the reading stays clipped.
    mc.configuration.model_current_extrap = ampere_t(0.0f);
    read_currents(currents);
    EXPECT_NEAR(c.phase_currents[0], 16.504f, 0.01f);
    // The clipped reading breaks the balance: 16.504 - 9 - 10 = -2.496.
    EXPECT_NEAR(c.current_sum, -2.5f, 0.02f);
}

TEST_F(ControllerArithmetic, TwoSaturatedPhasesTakeThePredictionWhereItIsLarger) {
    // B and C are beyond 10 A and A is not, so one good phase is left, too few to rebuild the
    // others from the zero sum.
    mc.configuration.model_current_extrap = ampere_t(10.0f);
    // A steady state at a standing rotor (angle 0): the prediction is the
    // present dq current, (-6, 18, -12) A on the phases.
    c.phase = 0.0f;
    c.id = -6.0f;
    // At angle 0, B = 6 / 2 + 0.866 x 17.32 = 18 and C = 3 - 15 = -12.
    c.iq = 17.320508f;
    // With v = R x i and no rotation the current has no reason to change, so predicting one step
    // ahead returns it unchanged.
    c.vd_applied = mc.configuration.motor_phase_r.value() * c.id;
    c.vq_applied = mc.configuration.motor_phase_r.value() * c.iq;
    read_currents({-6.0f, 20.0f, -14.0f});  // B clipped at 16.5 A
    EXPECT_NEAR(c.phase_currents[0], -6.0f, 0.01f);
    EXPECT_NEAR(c.phase_currents[1], 18.0f, 0.05f);   // the larger prediction
    EXPECT_NEAR(c.phase_currents[2], -14.0f, 0.01f);  // measured, larger than -12
}

TEST_F(ControllerArithmetic, OpenLoopSetPointsAreClampedToThePhaseLimit) {
    mc.configuration.phase_current_max = ampere_t(5.0f);
    // The revolving vector puts its current on the q axis, while the fixed-angle command below
    // uses the d axis.
    c.set_openloop(20.0f, 300.0f);
    EXPECT_EQ(c.iq_setpoint, 5.0f);
    EXPECT_EQ(c.id_setpoint, 0.0f);
    EXPECT_FLOAT_EQ(c.openloop_e_speed, 300.0f * 3.14159265f / 30.0f);
    c.set_openloop_phase(-20.0f, 270.0f);
    // The clamp is by magnitude and keeps the sign.
    EXPECT_EQ(c.id_setpoint, -5.0f);
    // The angle is stored in radians wrapped to -pi to pi, so 270 degrees becomes -90.
    EXPECT_NEAR(c.openloop_fixed_angle, -3.14159265f / 2.0f, 1e-6f);
    EXPECT_EQ(c.get_control_mode(), ControlMode::OpenloopAngle);
}

// The output speed the loop sees comes from the controller's electrical
// speed: rpm_out x pole pairs x gear = e-rpm.
void set_output_speed(foc_controller_t& c, const vorn::vorn_mc_conf_t& conf, float rpm) {
    // With 7 pole pairs and a gear of 1, 50 rpm becomes 350 e-rpm, or 36.65 rad/s.
    c.e_speed = rpm * conf.pole_pairs * conf.gear_ratio * 3.14159265f / 30.0f;
}

TEST_F(ControllerArithmetic, SpeedLoopTable) {
    struct Case {
        const char* what;
        bool braking;
        float accel;
        float speed;   // output rpm
        float target;  // rpm
        float expected_iq;
    };
    const float phase_max = mc.current_limits.phase_max;
    // e = 100 rpm: P 0.25 with a derivative kick of 0.2 x 100 x 1e-4 / 1e-3 / 20 = 0.1.
    const float drive = (0.25f + 0.1f) * phase_max;
    // An acceleration of 0 turns the ramp off, so the loop sees the full 100 rpm error in its
    // first run. Without braking, a current opposing the rotation is replaced by 0, but from rest
    // either direction may be driven.
    const std::vector<Case> cases = {
        {"from rest forward without braking", false, 0.0f, 0.0f, 100.0f, drive},
        {"from rest backward without braking", false, 0.0f, 0.0f, -100.0f, -drive},
        {"driving forward without braking", false, 0.0f, 50.0f, 150.0f, drive},
        {"no current against the rotation", false, 0.0f, 150.0f, 50.0f, 0.0f},
        {"no current against a backward rotation", false, 0.0f, -150.0f, -50.0f, 0.0f},
        {"braking", true, 0.0f, 150.0f, 50.0f, -drive},
    };
    for (const Case& k : cases) {
        // The integral, the previous error and the ramp persist between runs, so each row needs a
        // new controller.
        c = foc_controller_t(mc);
        c.conf = &mc.configuration;
        mc.configuration.speed_pid_has_braking = k.braking;
        mc.configuration.speed_pid_max_accel = vorn::rpm_per_second_t(k.accel);
        // Comes before the target, because the ramp starts from the speed at that moment.
        set_output_speed(c, mc.configuration, k.speed);
        c.set_speed_target(k.target);
        c.run_pid_control_speed(1000.0f);
        EXPECT_NEAR(c.iq_setpoint, k.expected_iq, 1e-4f) << k.what;
    }
}

TEST_F(ControllerArithmetic, TheSpeedRampMovesOneRpmPerMillisecondAt1000RpmPerSecond) {
    set_output_speed(c, mc.configuration, 0.0f);
    c.set_speed_target(300.0f);
    EXPECT_EQ(c.speed_ramped, 0.0f);  // from the present speed
    for (int k = 1; k <= 5; ++k) {
        // One period of 1000 us at 1000 rpm/s moves the ramp by 1 rpm.
        c.run_pid_control_speed(1000.0f);
        EXPECT_FLOAT_EQ(c.speed_ramped, static_cast<float>(k));
    }
    // A new target in Speed mode keeps the ramp where it is.
    c.set_speed_target(-10.0f);
    EXPECT_FLOAT_EQ(c.speed_ramped, 5.0f);
}

TEST_F(ControllerArithmetic, BelowTheMinimumSpeedTheIntegratorClearsAndTheCurrentStays) {
    // Without a ramp the new targets act at once, so the low one below is under the minimum in its
    // first run.
    mc.configuration.speed_pid_max_accel = vorn::rpm_per_second_t(0.0f);
    c.set_speed_target(30.0f);
    for (int k = 0; k < 10; ++k)
        c.run_pid_control_speed(1000.0f);
    EXPECT_GT(c.speed_i, 0.0f);
    c.set_speed_target(0.5f);  // below speed_pid_min
    // An arbitrary marker: finding it unchanged shows that the loop did not write the current at
    // all.
    c.iq_setpoint = 1.23f;
    c.run_pid_control_speed(1000.0f);
    EXPECT_EQ(c.speed_i, 0.0f);
    EXPECT_EQ(c.iq_setpoint, 1.23f);
    // Outside Speed mode the loop only forgets.
    c.set_speed_target(300.0f);
    // Builds up an integral and a previous error first, so that clearing them can be seen.
    c.run_pid_control_speed(1000.0f);
    c.control_mode = ControlMode::Current;
    c.run_pid_control_speed(1000.0f);
    EXPECT_EQ(c.speed_i, 0.0f);
    EXPECT_EQ(c.speed_prev_error, 0.0f);
}

TEST_F(ControllerArithmetic, PositionLoopErrorsWrapAndTheIntegralLeavesRoomForP) {
    mc.motor_model_connected = true;  // the position from the plant copy
    mc.motor_model().set_motor_position(degree_t(10.0f));
    c.set_position_target(350.0f);
    c.run_pid_control_pos(1000.0f);
    // 350 - 10 = 340 is taken the short way, as -20, and P is -0.1 of the phase limit.
    EXPECT_FLOAT_EQ(c.position_prev_error, -20.0f);
    EXPECT_FLOAT_EQ(c.position_p, -20.0f * 0.005f);
    mc.configuration.use_multi_turn_position = true;
    c.run_pid_control_pos(1000.0f);
    // In multi-turn mode a whole turn matters, so the error is not wrapped.
    EXPECT_FLOAT_EQ(c.position_prev_error, 340.0f);

    mc.configuration.use_multi_turn_position = false;
    mc.configuration.position_ki = hertz_t(50.0f);
    // The shaft is still at 10 degrees: 50 x 0.005 = 0.25.
    c.set_position_target(60.0f);  // P = 0.25
    for (int k = 0; k < 100; ++k) {
        c.run_pid_control_pos(1000.0f);
        // The integral may take no more than what P leaves of the full output, 1 - |P|, in every
        // run and not just at the end.
        EXPECT_LE(std::fabs(c.position_i), 1.0f - 0.25f + 1e-6f);
    }
    EXPECT_FLOAT_EQ(c.position_i, 0.75f);
    EXPECT_NEAR(c.iq_setpoint, mc.current_limits.phase_max, 1e-5f);
    // The core is shared, and the test after this one does not use the fixture that would reset
    // the flag.
    mc.motor_model_connected = false;
}

TEST(ConventionsOfTheCore, SignsAndRatiosBetweenTheElectricalFrameAndTheOutput) {
    struct Case {
        VornModel model;
        bool invert;
        float sign;
        float ratio;
    };
    // The ratio is electrical turns per encoder turn. With the encoder on the output behind a gear
    // of 8 it is 7 x 8 = 56; on the rotor it is the 7 pole pairs alone. Inverting the direction
    // flips the sign and leaves the ratio.
    const std::vector<Case> cases = {
        {VornModel::VORN_K_140, false, 1.0f, 7.0f},
        {VornModel::VORN_K_140, true, -1.0f, 7.0f},
        // Geared: -8, encoder on the output, flipped.
        {VornModel::VORN_T_140, false, -1.0f, 56.0f},
        {VornModel::VORN_T_140, true, 1.0f, 56.0f},
        {VornModel::EVB_G4, false, -1.0f, 7.0f},  // encoder on the rotor
    };
    vorn_mc_t& mc = vorn::vorn_mc;
    for (const Case& k : cases) {
        mc.configuration = vorn::get_default_configuration(k.model);
        mc.configuration.invert_direction = k.invert;
        EXPECT_EQ(mc.e_to_m_sign(), k.sign) << static_cast<int>(k.model);
        EXPECT_EQ(mc.encoder_e_ratio(), k.ratio) << static_cast<int>(k.model);
    }
    mc.configuration = vorn::get_default_configuration(VornModel::VORN_T_140);
    mc.foc_instance().e_speed = -560.0f * 3.14159265f / 30.0f;  // -560 e-rpm
    // -560 / 56 = -10 rpm, and the geared model's sign of -1 makes it +10.
    EXPECT_NEAR(mc.get_output_speed(), 10.0f, 1e-4f);
    mc.configuration.invert_direction = true;
    EXPECT_NEAR(mc.get_output_speed(), -10.0f, 1e-4f);
    // Leaves the shared controller at rest for whatever runs next.
    mc.foc_instance().e_speed = 0.0f;
}

}  // namespace

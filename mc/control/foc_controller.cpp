/*
 * Runs the motor's current control from the ADC interrupt and starts, stops and reconfigures the
 * timer, ADC and threads around it. The setters only record a target and a control mode; the
 * interrupt picks them up, charges the gates, starts the bridges and from then on regulates the
 * current on each control step. While the bridges are off it tracks the motor's voltage and angle
 * instead, so that control can take over smoothly. A periodic thread handles the slower work:
 * releasing the motor at low current, the open-loop start and the observer gain. init must have
 * set the configuration before the interrupt or the threads run.
 */
#include "mc/control/foc_controller.hpp"

#include "mc/control/control_lock.hpp"
#include "mc/control/control_math.hpp"
#include "mc/control/space_vector.hpp"
#include "mc/hw/board.hpp"
#include "mc/threads/looping_thread.hpp"
#include "mc/threads/printer.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/hw.adc.hpp"
#include "mock/mc/hw.tim.hpp"
#include "mock/mc/watchdog.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mc/hw/hw.adc.common.hpp"

#include <cmath>

namespace vorn {

namespace {

// The measurable range: 2048 counts either side of the offset.
constexpr float measurable_current = 2048.0f * hw::board::adc_volts_per_count / hw::board::shunt_volts_per_ampere;
// Converts microseconds to seconds and microhenries to henries: periods and the stored ld and lq
// use the small units.
constexpr float micro = 1e-6f;

// The three thread classes only forward their loop to the controller. Their pointer starts as null
// and is dereferenced without a test, so start_threads sets it before any of them starts.
class foc_thread_t : public PeriodicThread {
public:
    foc_thread_t() : PeriodicThread("control::foc", foc_controller_t::foc_thread_period_us) {}
    void run_inside_loop() override { controller->timer_thread_run_inside_loop(); }
    foc_controller_t* controller = nullptr;
};

class pid_thread_t : public PeriodicThread {
public:
    pid_thread_t() : PeriodicThread("control::pid", foc_controller_t::foc_thread_period_us) {}
    void run_inside_loop() override { controller->pid_thread_run_inside_loop(); }
    foc_controller_t* controller = nullptr;
};

class hfi_thread_t : public EventDrivenThread {
public:
    hfi_thread_t() : EventDrivenThread("control::hfi") {}
    void run_inside_loop() override { controller->hfi_thread_run_inside_loop(); }
    foc_controller_t* controller = nullptr;
};

APP_MODULE_LOCAL thread_local foc_thread_t foc_thread;
APP_MODULE_LOCAL thread_local pid_thread_t pid_thread;
APP_MODULE_LOCAL thread_local hfi_thread_t hfi_thread;

// The controller of the device whose handlers run: an interrupt handler takes
// no argument. Set by init before it installs them.
APP_MODULE_LOCAL constinit thread_local foc_controller_t* interrupt_controller = nullptr;

void adc_trampoline() { interrupt_controller->adc_interrupt_handler(); }
void tim_sample_trampoline() { interrupt_controller->tim_sample_interrupt_handler(); }

// Ends `thread`'s loop; waits for its end unless the caller is that thread.
void stop_thread(LoopingThread& thread) { thread.stop(chThdGetSelfX() != thread.get_thread()); }

}  // namespace

// --- Life cycle ----------------------------------------------------------------------

uint32_t foc_controller_t::timer_top(float f) {
    // The division gives timer ticks per period. The upper bound is 2^32, which keeps the cast to
    // uint32_t defined, and 0 is left free to mean a refused frequency.
    const float top = hw::board::timer_clock_hz / f;
    // Also refuses 0, negative and NaN frequencies: their top is infinite,
    // negative or NaN.
    if (!(top >= 1.0f && top < 4294967296.0f)) return 0;
    return static_cast<uint32_t>(top);
}

namespace {

// The PID period of a configuration in us, or 0 when it has none.
int64_t pid_period_of(float pid_freq, float loop_freq) {
    // The PID never runs faster than the control loop: 50000 Hz asked with a 25000 Hz loop gives
    // 40 us, while 1000 Hz gives 1000 us. fmin ignores a NaN operand and would return the loop
    // frequency for a NaN pid_freq, which is why pid_freq is tested on its own below.
    const float period = 1e6f / std::fmin(pid_freq, loop_freq);
    // Below 1 us the thread would never sleep; NaN and infinity have no period.
    if (!(period >= 1.0f && period < 1e12f) || !(pid_freq > 0.0f)) return 0;
    return static_cast<int64_t>(period);
}

}  // namespace

// Applies the same two tests as init and apply_configuration but changes nothing, so a
// configuration can be checked beforehand. The loop frequency comes first because the PID period
// depends on it. Returns nullptr when both are usable, otherwise a string literal that needs no
// freeing.
const char* foc_controller_t::frequency_error(const vorn_mc_conf_t& configuration) {
    if (timer_top(configuration.foc_loop_freq.value()) == 0) {
        return "foc_loop_freq refused: the PWM timer cannot run at it";
    }
    if (pid_period_of(configuration.pid_control_freq.value(), configuration.foc_loop_freq.value()) == 0) {
        return "pid_control_freq refused: the PID thread cannot run at it";
    }
    return nullptr;
}

void foc_controller_t::apply_pid_control_freq(const vorn_mc_conf_t& configuration) {
    const float pid_freq = configuration.pid_control_freq.value();
    // A loop frequency the timer refuses does not set the PID's pace either.
    const float configured_loop = configuration.foc_loop_freq.value();
    // loop_freq is the frequency in effect, so the PID period is capped by what the timer really
    // runs at.
    const float loop = timer_top(configured_loop) != 0 ? configured_loop : loop_freq;
    const int64_t period = pid_period_of(pid_freq, loop);
    if (period == 0) {
        vorn::comm::printf(
            "pid_control_freq %.1f Hz refused: the PID thread cannot run at it; its period stays %lld us",
            static_cast<double>(pid_freq), static_cast<long long>(pid_period_us));
        return;
    }
    pid_period_us = period;
    pid_thread.period = period;
}

void foc_controller_t::init(const vorn_mc_conf_t* configuration) {
    {
        // The whole object is replaced here, so the lock keeps the control interrupt from seeing
        // it half reset.
        control_lock_t lock;
        // The frequencies in effect survive a new start, so that a refused
        // configuration keeps them.
        const float previous_loop_freq = loop_freq;
        const int64_t previous_pid_period = pid_period_us;
        *this = foc_controller_t(owner());
        loop_freq = previous_loop_freq;
        pid_period_us = previous_pid_period;
        pid_thread.period = foc_thread_period_us;
        conf = configuration;
        const float l = conf->motor_phase_l.value() * 1000.0f;
        const float diff = conf->motor_phase_lq_ld_diff.value() * 1000.0f;
        // The configured difference is lq minus ld, split evenly around the mean: a mean of 50 uH
        // and a difference of 10 uH give ld = 45 and lq = 55.
        ld = l - diff / 2.0f;
        lq = l + diff / 2.0f;
        // The observer state starts as the magnet's flux vector at the present angle, and the same
        // values are kept as its initial state.
        obs_x1 = obs_x1_init = cos_phase * conf->motor_flux_linkage.value();
        obs_x2 = obs_x2_init = sin_phase * conf->motor_flux_linkage.value();
    }
    apply_pid_control_freq(*conf);
    encoder_e_offset = conf->encoder_e_offset.value();
    encoder_e_ratio = vorn_mc_t::encoder_e_ratio(*conf);
    update_hfi_samples(conf->hfi_samples);

    // A new start of a running controller: the handlers change only while
    // the timer stands.
    if (hw::timer::is_started()) hw::timer::stop();
    interrupt_controller = this;
    hw::adc::set_adc_interrupt_handlers(&adc_trampoline, nullptr);
    hw::adc::init(owner().adcAdapter(), false);

    if (timer_top(conf->foc_loop_freq.value()) != 0) {
        loop_freq = conf->foc_loop_freq.value();
    } else {
        vorn::comm::printf("foc_loop_freq %.1f Hz refused: the PWM timer cannot run at it; the loop runs at %.1f Hz",
                           static_cast<double>(conf->foc_loop_freq.value()), static_cast<double>(loop_freq));
    }
    // The timer must be set up before stop_pwm, which reads the timer's top value to centre the
    // duties. The sample interrupt is enabled before the timer starts.
    hw::timer::init(loop_freq, true, false);
    stop_pwm();
    hw::timer::update_samp(1);
    hw::timer::enable_samp_interrupt(&tim_sample_trampoline);
    hw::timer::start();

    start_threads();
    watchdog::init();

    // Leaves the loop once adc_interrupt_handler has stored a nonzero sampling time. Only then is
    // v_supply set directly from a conversion, which spares the slow filter a long climb from its
    // starting value.
    while (last_adc_meas_duration == 0.0f) {
        chThdSleepMicroseconds(100);
    }
    v_supply = get_floored_v_supply();
}

thread_t* foc_controller_t::hfi_thread_handle() { return hfi_thread.get_thread(); }

void foc_controller_t::start_threads() {
    foc_thread.controller = this;
    pid_thread.controller = this;
    hfi_thread.controller = this;
    foc_thread.start(NORMALPRIO);
    pid_thread.start(NORMALPRIO);
    hfi_thread.start(NORMALPRIO);
}

// Ends the threads before the timer and the ADC they depend on go away. The HFI thread sleeps
// until an event arrives, so running is cleared first and the event then wakes it to notice.
// chEvtSignalI is an I-class call of ChibiOS and needs the lock held.
void foc_controller_t::deinit() {
    stop_thread(foc_thread);
    stop_thread(pid_thread);
    hfi_thread.running = false;
    if (hfi_thread.get_thread() != nullptr) {
        control_lock_t lock;
        chEvtSignalI(hfi_thread.get_thread(), hfi_event);
    }
    stop_thread(hfi_thread);
    hw::timer::deinit();
    hw::adc::deinit();
    chrono_timer::deinit();
}

// Must be called while conf still holds the old values, since the comparisons below detect the
// changes against it; conf itself is not updated here. An unchanged encoder offset leaves the
// running offset alone.
void foc_controller_t::apply_configuration(const vorn_mc_conf_t& new_conf) {
    // A controller that was never started (the device found no readable
    // configuration) takes the record at its start.
    if (conf == nullptr) return;
    if (new_conf.encoder_e_offset != conf->encoder_e_offset) encoder_e_offset = new_conf.encoder_e_offset.value();
    encoder_e_ratio = vorn_mc_t::encoder_e_ratio(new_conf);
    apply_pid_control_freq(new_conf);
    const float f = new_conf.foc_loop_freq.value();
    // The second condition tries again when an earlier refusal left the loop at another frequency
    // than the configured one.
    if (new_conf.foc_loop_freq != conf->foc_loop_freq || f != loop_freq) {
        if (update_freq(f)) {
            // loop_freq must be current before the stop_pwm below, because stopping programs the
            // timer with it again.
            loop_freq = f;
        } else {
            vorn::comm::printf(
                "foc_loop_freq %.1f Hz refused: the PWM timer cannot run at it; the loop stays at %.1f Hz",
                static_cast<double>(f), static_cast<double>(loop_freq));
        }
    }
    if (hfi_setting_of(new_conf.hfi_samples) != hfi_setting) {
        stop_pwm();
        update_hfi_samples(new_conf.hfi_samples);
    }
}

// --- Set-points ------------------------------------------------------------------------

void foc_controller_t::set_dutycycle(float duty) {
    // As in the other setters, the target is written before the mode that uses it. Nothing starts
    // here: a mode other than None makes the next control steps charge the gates and then start
    // the bridges.
    duty_target = duty;
    control_mode = ControlMode::DutyCycle;
}

void foc_controller_t::set_current(float i_q, float i_d) {
    iq_setpoint = i_q;
    id_setpoint = i_d;
    control_mode = ControlMode::Current;
}

void foc_controller_t::set_brake_current(float i) {
    iq_setpoint = i;
    control_mode = ControlMode::ActiveBrake;
}

void foc_controller_t::set_lockbrake(float i) {
    iq_setpoint = 0.0f;
    id_setpoint = i;
    control_mode = ControlMode::LockBrake;
}

void foc_controller_t::set_openloop(float i, float rpm) {
    // The open-loop current setters read conf and so need init to have run. The limit applies to
    // both signs: with a limit of 60 A, -80 becomes -60.
    const float limit = conf->phase_current_max.value() * conf->current_scale_max;
    utils::truncate_number_abs(i, limit);
    id_setpoint = 0.0f;
    iq_setpoint = i;
    // Turns rpm into rad/s: 955 rpm is about 100 rad/s.
    openloop_e_speed = rpm / utils::rpm_per_rad_s;
    control_mode = ControlMode::Openloop;
}

void foc_controller_t::set_openloop_phase(float i, float degrees) {
    const float limit = conf->phase_current_max.value() * conf->current_scale_max;
    utils::truncate_number_abs(i, limit);
    iq_setpoint = 0.0f;
    id_setpoint = i;
    // Brings the angle into [-pi, pi): 270 degrees is 4.712 rad and is stored as -1.571.
    openloop_fixed_angle = utils::normalized_rad(degrees * utils::pi_f / 180.0f);
    control_mode = ControlMode::OpenloopAngle;
}

void foc_controller_t::set_openloop_duty(float duty, float rpm) {
    duty_target = duty;
    openloop_e_speed = rpm / utils::rpm_per_rad_s;
    control_mode = ControlMode::OpenloopDuty;
}

void foc_controller_t::set_openloop_duty_phase(float duty, float degrees) {
    duty_target = duty;
    openloop_fixed_angle = utils::normalized_rad(degrees * utils::pi_f / 180.0f);
    control_mode = ControlMode::OpenloopDutyAngle;
}

// --- PWM -------------------------------------------------------------------------------

void foc_controller_t::start_pwm() {
    // With the motor model connected the bridges stay off and pwm_active stays unset.
    if (owner().motor_model_connected) return;
    pwm_active = true;
    hw::timer::start_pwm();
}

// Expects the control lock to be held or to run in the interrupt; stop_pwm is the variant that
// takes the lock. Equal duties on all three phases put no voltage between them. The last call
// returns the timer to the normal loop frequency and clears at_hfi_start_freq.
void foc_controller_t::stop_pwm_isr() {
    control_mode = ControlMode::None;
    hw::timer::stop_pwm();
    pwm_active = false;
    id_setpoint = 0.0f;
    iq_setpoint = 0.0f;
    const uint32_t centre = hw::timer::TIM_PWM->ARR / 2;
    hw::timer::update_duty(centre, centre, centre);
    update_freq(loop_freq);
}

void foc_controller_t::stop_pwm() {
    control_lock_t lock;
    stop_pwm_isr();
}

void foc_controller_t::update_gates_charging() {
    gate_charge_count += 1;
    // The remainder picks one phase per step in turn, so counts 1, 2, 3 select phases 1, 2, 0.
    hw::timer::enable_single_bridge(static_cast<hw::timer::Phase>(gate_charge_count % 3));
}

// Changes nothing and returns false when the timer cannot run at f. It does not store f in
// loop_freq; that is up to the caller.
bool foc_controller_t::update_freq(float f) {
    const uint32_t top = timer_top(f);
    if (top == 0) return false;
    hw::timer::update_samp_top(1, top);
    at_hfi_start_freq = false;
    return true;
}

// --- Control interrupt -------------------------------------------------------------------

void foc_controller_t::tim_sample_interrupt_handler() { hw::timer::apply_preloaded_settings(); }

void foc_controller_t::read_current_measurements(float dt) {
    const ADCAdapter& adc = owner().adcAdapter();
    const phase_adc_offsets_t& offsets = adc.current_offsets;
    const uint16_t offset[3] = {offsets.offset_u, offsets.offset_v, offsets.offset_w};
    for (std::size_t k = 0; k < 3; ++k) {
        const float counts = static_cast<float>(adc.group(static_cast<int>(k))[1]) - static_cast<float>(offset[k]);
        phase_currents[k] = -counts * hw::board::adc_volts_per_count / hw::board::shunt_volts_per_ampere;
    }
    // From here on the currents are in the motor's phase order. The duties are swapped back in
    // adc_interrupt_handler before they reach the timer.
    if (conf->swap_motor_phases) std::swap(phase_currents[1], phase_currents[2]);
    current_sum = phase_currents[0] + phase_currents[1] + phase_currents[2];

    if (conf->model_current_extrap == ampere_t(0.0f)) return;
    const float extrap = conf->model_current_extrap.value();
    // A positive setting is the limit itself, a negative one is a distance below the measurable
    // range: -5 means 5 A before its end. Zero has already switched the correction off above.
    const float limit = extrap > 0.0f ? extrap : measurable_current + extrap;
    int saturated = 0;
    for (const float i : phase_currents) {
        if (std::fabs(i) >= limit) ++saturated;
    }
    if (saturated == 0) return;
    std::array<float, 3> expected{};
    calc_expected_currents(dt, expected);
    if (saturated == 1) {
        // The other two phases are sound: the sum of all three is zero.
        for (float& i : phase_currents) {
            if (std::fabs(i) >= limit) {
                // Worked example with a limit of 100: readings 100, -40 and -70 sum to -10, so the
                // first becomes 110 and the sum is 0.
                i -= current_sum;
                current_sum = 0.0f;
            }
        }
        return;
    }
    for (std::size_t k = 0; k < 3; ++k) {
        float& i = phase_currents[k];
        if (std::fabs(i) < limit) continue;
        // A clipped reading is too small in magnitude, so the prediction may only push it outward:
        // with a reading of 100, a prediction of 130 is taken and one of 80 is ignored.
        // current_sum keeps the measured sum in this case.
        i = i > 0.0f ? std::fmax(i, expected[k]) : std::fmin(i, expected[k]);
    }
}

// Predicts the phase currents by one Euler step of the motor's d and q voltage equations, starting
// from the last id, iq and applied voltages, then transforms them back to phases at the last known
// angle. ld and lq are divisors and must not be zero.
void foc_controller_t::calc_expected_currents(float dt, std::array<float, 3>& expected) const {
    const float w = e_speed_faster;
    const float r = conf->motor_phase_r.value();
    const float flux = conf->motor_flux_linkage.value();
    const float dt_s = dt * micro;
    const float ld_h = ld * micro;
    const float lq_h = lq * micro;
    const float id_next = id + dt_s * (vd_applied - r * id + w * lq_h * iq) / ld_h;
    const float iq_next = iq + dt_s * (vq_applied - w * flux - w * ld_h * id - r * iq) / lq_h;
    float s = 0.0f;
    float c = 0.0f;
    utils::fast_sincos(radian_t(phase), s, c);
    float alpha = 0.0f, beta = 0.0f;
    utils::inverse_park(id_next, iq_next, c, s, alpha, beta);
    utils::inverse_clarke(alpha, beta, expected[0], expected[1], expected[2]);
}

float foc_controller_t::get_floored_v_supply() const {
    const float v =
        static_cast<float>(owner().adcAdapter().group(1)[2]) * hw::board::adc_volts_per_count * hw::board::divider_gain;
    // The floor keeps v_supply usable as a divisor in the modulation and observer gain formulas.
    return v > 0.1f ? v : 0.1f;
}

// The currents are read on each interrupt, but unless run_control_in_v7 is set the control step
// runs only on the counting-down ones; get_sampling_period doubles dt to match. The deferred pulse
// is handled before that early return because it may fall into a half period without a control
// step.
void foc_controller_t::adc_interrupt_handler() {
    chrono_timer::StopWatch stopwatch;
    last_adc_meas_duration = hw::timer::get_sampling_time();
    const bool counting_up = !hw::timer::is_counting_down(*hw::timer::TIM_PWM);
    const float dt = get_sampling_period();
    read_current_measurements(dt);

    if (deferred_modulation) {
        // The second pulse of an injected pair, measured in this half period.
        deferred_modulation = false;
        utils::clarke(phase_currents[0], phase_currents[1], i_alpha_late, i_beta_late);
        mod_alpha = mod_alpha_next;
        mod_beta = mod_beta_next;
        uint32_t a = 0, b = 0, c = 0;
        space_vector_modulation(mod_alpha, mod_beta, hw::timer::TIM_PWM->ARR, a, b, c, sector);
        if (conf->swap_motor_phases) std::swap(b, c);
        hw::timer::update_duty(a, b, c);
    }
    if (counting_up && !conf->run_control_in_v7) return;

    // Reached only when a control step runs, so skipped interrupts do not feed the watchdog.
    watchdog::reload_counter();
    // Moves a tenth of the way to the new reading: from 50 V with a reading of 40 V it goes to 49
    // V.
    v_supply -= 0.1f * (v_supply - get_floored_v_supply());

    const EncoderAdapter& encoder = owner().encoder();
    if (owner().motor_model_connected && conf->e_angle_sensor_mode == sensor_mode_t::ENCODER) {
        phase_encoder = owner().motor_model().get_phase().value();
    } else if (encoder.is_configured()) {
        phase_encoder = encoder_pos_to_e_angle(::degree_t(encoder.get_relative_angle(conf->use_encoder_speed_extrap)),
                                               encoder_e_ratio, ::degree_t(encoder_e_offset))
                            .value();
    }

    if (is_running()) {
        calc_current_targets(dt);
        control_current(dt);
    } else {
        track_while_stopped(dt, counting_up);
    }

    // Takes its sign from vq and reaches 1 when the modulation vector is sqrt(3)/2 long: mod_d = 0
    // and mod_q = 0.433 give 0.5.
    output_dutycycle = (vq < 0.0f ? -1.0f : 1.0f) * std::sqrt(mod_d * mod_d + mod_q * mod_q) / utils::sqrt3_over_2;
    update_speed_estimates(dt);

    // Taken before the owner's callback; last_adc_isr_duration below includes it, so the
    // difference is the owner's share.
    last_tim_update_duration = stopwatch.time_elapsed();
    owner().on_adc_interrupt(dt);
    last_adc_isr_duration = stopwatch.time_elapsed();
}

void foc_controller_t::track_while_stopped(float dt, bool counting_up) {
    if (control_mode == ControlMode::None) {
        // Without a mode the count decays one per control step, so a quick restart needs fewer
        // charging steps.
        if (gate_charge_count > 0) gate_charge_count -= 1;
    } else {
        update_gates_charging();
        if (gate_charge_count == gate_charge_steps) {
            // The bridges start only on a counting-down interrupt.
            if (!counting_up) {
                start_pwm();
                hw::timer::apply_preloaded_settings();
            } else {
                // Steps back by one so that the next control step charges once more and reaches
                // the target count again, this time counting down.
                gate_charge_count -= 1;
            }
        }
    }

    i_alpha = i_beta = 0.0f;
    id = iq = 0.0f;
    id_filter = iq_filter = 0.0f;
    i_abs = i_abs_filter = 0.0f;
    tot_current_in = 0.0f;
    update_valpha_vbeta(0.0f, 0.0f);
    update_phase(dt, false);
    reset_hfi_detector();
    reset_hfi_start_counters();
    // Keeps the HFI angle on the present angle, so that it starts from there.
    hfi_angle = phase;
    phase_hfi = phase;

    // Follow the back-EMF, so that the integrators start where the motor is.
    float d = 0.0f, q = 0.0f;
    utils::park(v_alpha, v_beta, cos_phase, sin_phase, d, q);
    vd -= 0.2f * (vd - d);
    vq -= 0.2f * (vq - q);
    vd_int = vd_applied = vd;
    vq_int = vq_applied = vq;
    const dq_decoupling_mode_t decoupling = conf->dq_decoupling;
    if (decoupling == dq_decoupling_mode_t::BEMF || decoupling == dq_decoupling_mode_t::CROSS_BEMF) {
        // With back-EMF decoupling the integrator starts without that term: vq = 20 V at 1000
        // rad/s and a flux linkage of 0.015 Wb leaves 5 V.
        vq_int -= e_speed * conf->motor_flux_linkage.value();
    }
    // Voltage to modulation, where 1 stands for two thirds of the supply: 24 V at 48 V gives 0.75.
    mod_d = vd * 1.5f / v_supply;
    mod_q = vq * 1.5f / v_supply;
    mod_q_filtered -= 0.2f * (mod_q_filtered - mod_q);
}

void foc_controller_t::update_speed_estimates(float dt) {
    const float dt_s = dt * micro;
    radian_t pll(pll_phase);
    utils::pll_run(radian_t(phase), second_t(dt_s), conf->e_speed_obs_kp, conf->e_speed_obs_ki, pll, e_speed);
    pll_phase = pll.value();

    if (conf->e_angle_sensor_mode == sensor_mode_t::ENCODER) {
        e_speed_raw = owner().encoder().get_speed() * encoder_e_ratio;
    } else {
        // The wrapped difference survives the jump at pi: from 3.1 to -3.1 counts as +0.083 rad,
        // not -6.2. The cap below then limits a jump of the angle to a sixth of a turn per step.
        float change = utils::angle_difference(radian_t(phase), radian_t(last_phase)).value();
        utils::truncate_number_abs(change, 1.0471976f);
        e_speed_raw = change / dt_s;
    }
    e_speed_fast -= 0.01f * (e_speed_fast - e_speed_raw);
    e_speed_faster -= 0.2f * (e_speed_faster - e_speed_raw);
    // Bounds the loop's speed by three times the filtered raw speed, so it cannot run away from
    // the measured movement. last_phase is updated only after its use above.
    utils::truncate_number_abs(e_speed, 3.0f * std::fabs(e_speed_fast));
    last_phase = phase;
}

// --- "control::foc" ----------------------------------------------------------------------

void foc_controller_t::timer_thread_run_inside_loop() {
    const float t = static_cast<float>(foc_thread.period);
    const ControlMode mode = control_mode;
    const bool current_mode = mode == ControlMode::Current || mode == ControlMode::ActiveBrake ||
                              mode == ControlMode::LockBrake || mode == ControlMode::Openloop ||
                              mode == ControlMode::OpenloopAngle;
    const float cc_min = conf->cc_min_current.value();
    // Releases the motor when both current set-points are below the minimum; stop_pwm also resets
    // the mode to None.
    if (!angle_override && current_mode && std::fabs(iq_setpoint) < cc_min && std::fabs(id_setpoint) < cc_min) {
        stop_pwm();
    }

    // The open-loop start of the sensorless mode.
    const float ol_speed = conf->openloop_speed.value();
    // The open-loop speed grows with the current: at half the maximum current, 2000 rpm and a
    // fraction of 0.1 give 1100 rpm. linear_interp continues past its end points, hence the cap on
    // the next line.
    float s = utils::linear_interp(std::fabs(iq_target), 0.0f, conf->phase_current_max.value(),
                                   ol_speed * conf->openloop_speed_min_frac, ol_speed);
    utils::truncate_number_abs(s, ol_speed);
    const float w_ol = s / utils::rpm_per_rad_s;
    const float sign = output_dutycycle < 0.0f ? -1.0f : 1.0f;
    const float step = sign * w_ol * t * micro;
    // Time spent below the open-loop speed adds up and time above it is taken off again, so a
    // short dip does not trigger a start.
    if (std::fabs(e_speed) < w_ol) {
        ol_below_time += t;
    } else if (ol_below_time > 0.0f) {
        ol_below_time -= t;
    }
    if (control_mode == ControlMode::ActiveBrake || std::fabs(output_dutycycle) < 0.001f) {
        ol_below_time = 0.0f;
        ol_active = false;
    }
    if (ol_below_time > conf->openloop_speed_hyst.value() * 1e6f && ol_remaining <= 100.0f) {
        ol_remaining = conf->openloop_time.value() * 1e6f;
        if (ol_remaining > 0.0f) {
            // The start kicks the angle a quarter turn ahead in the duty's direction.
            ol_angle = utils::normalized_rad(ol_angle + step + sign * utils::half_pi_f);
            ol_active = true;
            ol_remaining -= t;
            ol_below_time = 0.0f;
        }
    } else if (ol_remaining > 0.0f) {
        ol_angle = utils::normalized_rad(ol_angle + step);
        ol_active = true;
        ol_remaining -= t;
        // Held at zero during the start, so another one needs the full hysteresis time again.
        ol_below_time = 0.0f;
    } else {
        ol_active = false;
        // Follows the observer while idle, so the next start begins from its angle.
        ol_angle = phase_observer;
    }

    if (is_running()) {
        // Sums and tick count advance together, so dividing a sum by run_ticks gives a mean over
        // the running time.
        i_abs_sum += std::sqrt(id * id + iq * iq);
        v_abs_sum += std::sqrt(vd * vd + vq * vq);
        run_ticks += 1;
    }

    const float gain = conf->e_angle_obs_gain.value();
    // The gain grows with the duty and reaches its configured value at a duty of 40 / v_supply,
    // which is 0.5 at 80 V; a duty of 0.25 there gives half. The fmax below sets a floor, since at
    // standstill this would be 0.
    const float g = utils::linear_interp(std::fabs(output_dutycycle), 0.0f, 40.0f / v_supply, 0.0f, gain);
    obs_gain = 4.0f * std::fmax(g, conf->e_angle_obs_gain_slow * gain);
}

// --- What foc_core_t takes from the controller ---------------------------------------------

const current_limits_t& foc_controller_t::current_limits() const { return owner().current_limits; }

float foc_controller_t::motor_temp_filtered() const { return owner().temp_motor_filtered(); }

float foc_controller_t::get_switching_frequency_now() const { return 1e6f / hw::timer::get_pwm_period(); }

uint32_t foc_controller_t::pwm_top() const { return hw::timer::TIM_PWM->ARR; }

void foc_controller_t::update_duty(uint32_t a, uint32_t b, uint32_t c) { hw::timer::update_duty(a, b, c); }

// Signed counts around the offset, so a reading below it is negative. Unlike the currents, these
// are in the board's phase order, without the swap of swap_motor_phases.
int32_t foc_controller_t::phase_voltage_counts(std::size_t k) const {
    const ADCAdapter& adc = owner().adcAdapter();
    const phase_adc_offsets_t& offsets = adc.voltage_offsets;
    const uint16_t offset[3] = {offsets.offset_u, offsets.offset_v, offsets.offset_w};
    return static_cast<int32_t>(adc.group(static_cast<int>(k))[0]) - static_cast<int32_t>(offset[k]);
}

// --- Getters -------------------------------------------------------------------------------

float foc_controller_t::get_abs_motor_current_unbalance() const { return std::fabs(current_sum); }

float foc_controller_t::get_abs_motor_voltage() const { return std::sqrt(vd * vd + vq * vq); }

float foc_controller_t::get_phase() const { return utils::normalized_rad(phase); }

float foc_controller_t::get_phase_observer() const { return utils::normalized_rad(phase_observer); }

float foc_controller_t::get_phase_encoder() const { return utils::normalized_rad(phase_encoder); }

float foc_controller_t::get_phase_hfi() const { return utils::normalized_rad(phase_hfi); }

// The time in microseconds between two control steps, not between two interrupts: twice the
// timer's period when only the counting-down interrupts run control.
float foc_controller_t::get_sampling_period() const {
    const float period = hw::timer::get_pwm_period();
    return conf->run_control_in_v7 ? period : 2.0f * period;
}

float foc_controller_t::get_sampling_frequency_now() const { return 1e6f / get_sampling_period(); }

}  // namespace vorn

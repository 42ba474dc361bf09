// Setpoints, output-side readings, the host heartbeat and the state feed of
// the actuator.
//
// Setpoints are given in the user's frame (output shaft, user's rotation
// convention); they reach the controller in the motor's electrical frame.
// Whether a setpoint may be applied at all is the command layer's question
// (is_input_allowed): the operations here apply what they are given.
#include "mc/control/control_math.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/ChibiOS/ch_time.hpp"

#include "app_utils/exception.hpp"

#include <algorithm>
#include <cmath>

namespace vorn {

namespace {

// One rad/s is about 9.549 rpm, so 10 rad/s reads as 95.49 rpm.
constexpr float rad_s_to_rpm = 60.0f / utils::two_pi_f;

}  // namespace

// --- Sign and gear conventions ---

float vorn_mc_t::e_to_m_sign() const {
    // The inequality works as an exclusive or: a negative gear ratio and an inverted direction
    // each flip the sign, and together they cancel. A ratio of -5 with invert_direction set gives
    // +1. Since the factor is 1 or -1 it is its own inverse, so the same multiplication serves
    // setpoints going in and duty readings coming out.
    return (configuration.gear_ratio < 0.0f) != configuration.invert_direction ? -1.0f : 1.0f;
}

// Electrical degrees per encoder degree, with the sign of the encoder's mounting. With 7 pole
// pairs and a gear ratio of 10, an encoder on the output shaft gives 70 and one on the rotor gives
// 7, because the gear is then not between encoder and motor.
float vorn_mc_t::encoder_e_ratio(const vorn_mc_conf_t& conf) {
    float ratio = static_cast<float>(conf.pole_pairs);
    if (conf.encoder_on_rotor == 0.0f) ratio *= conf.gear_ratio;
    if (conf.encoder_flipped) ratio = -ratio;
    return ratio;
}

// Only the user's inversion is applied here. The sign of the gear ratio comes in when
// get_output_speed divides by it, so applying e_to_m_sign here would count that sign twice.
float vorn_mc_t::get_e_speed() const {
    const float speed = components.controller.get_e_speed();
    return configuration.invert_direction ? -speed : speed;
}

// 7000 electrical rpm with 7 pole pairs and a gear ratio of 10 is 100 rpm at the output. Both
// configuration values must be nonzero.
float vorn_mc_t::get_output_speed() const {
    return get_e_speed() / (static_cast<float>(configuration.pole_pairs) * configuration.gear_ratio);
}

// The order of the steps matters: gear and encoder mounting first, then the zero, then the user's
// inversion, so position_zero is held in the frame before the inversion. A rotor angle of 900 with
// gear ratio 10 becomes 90, a zero of 30 leaves 60, and an inverted direction makes it -60.
// Folding into one turn comes last, since dividing an already folded rotor angle by the gear would
// lose the turns.
float vorn_mc_t::get_output_position(bool with_user_zero) const {
    float angle = motor_model_connected ? components.motor_model.get_absolute_angle().value()
                                        : components.encoder.get_absolute_angle();
    if (configuration.encoder_on_rotor != 0.0f) angle /= configuration.gear_ratio;
    if (configuration.encoder_flipped) angle = -angle;
    if (with_user_zero) {
        angle -= configuration.position_zero.value();
        if (configuration.invert_direction) angle = -angle;
    }
    if (!configuration.use_multi_turn_position) angle = utils::normalized_angle(::degree_t(angle)).value();
    return angle;
}

// Takes the same steps as get_output_position, in double. After 1000 turns, at 360000 degrees,
// neighbouring float values are 0.03125 degrees apart, which is coarser than a 14-bit encoder
// step.
double vorn_mc_t::get_output_position_precise(bool with_user_zero) const {
    double angle = motor_model_connected ? components.motor_model.get_absolute_angle_precise()
                                         : components.encoder.get_absolute_angle_precise();
    if (configuration.encoder_on_rotor != 0.0f) angle /= static_cast<double>(configuration.gear_ratio);
    if (configuration.encoder_flipped) angle = -angle;
    if (with_user_zero) {
        angle -= static_cast<double>(configuration.position_zero.value());
        if (configuration.invert_direction) angle = -angle;
    }
    if (!configuration.use_multi_turn_position) {
        // fmod keeps the sign of its first argument, so a negative angle needs one more turn
        // added: -390 gives -30 and then 330.
        angle = std::fmod(angle, 360.0);
        if (angle < 0.0) angle += 360.0;
    }
    return angle;
}

// Speed measured by the encoder alone, independent of the controller's estimate. An inverted
// direction and a flipped encoder each reverse the sign, so the speed is negated only when exactly
// one of them is set.
float vorn_mc_t::get_output_speed_from_encoder() const {
    float speed = components.encoder.get_speed() * rad_s_to_rpm;
    if (configuration.encoder_on_rotor != 0.0f) speed /= configuration.gear_ratio;
    if (configuration.invert_direction != configuration.encoder_flipped) speed = -speed;
    return speed;
}

float vorn_mc_t::get_dutycycle_target() const { return components.controller.duty_target * e_to_m_sign(); }

float vorn_mc_t::get_output_dutycycle() const { return components.controller.get_output_dutycycle() * e_to_m_sign(); }

float vorn_mc_t::get_tot_current_directional() const {
    const float i = components.controller.get_tot_current_directional();
    return configuration.invert_direction ? -i : i;
}

float vorn_mc_t::get_tot_current_directional_filtered() const {
    const float i = components.controller.get_tot_current_directional_filtered();
    return configuration.invert_direction ? -i : i;
}

// --- Setpoints ---

void vorn_mc_t::set_current(float iq, float id) { components.controller.set_current(iq * e_to_m_sign(), id); }

// The sign of the result comes from the fraction alone, whichever sign rel_min is stored with.
// With rel_min at -20 A, a fraction of -0.5 requests -10 A; without fabs it would turn into +10 A.
void vorn_mc_t::set_current_rel(float fraction) {
    if (fraction > 0.0f) {
        set_current(fraction * current_limits.rel_max, 0.0f);
    } else {
        set_current(fraction * std::fabs(current_limits.rel_min), 0.0f);
    }
}

// The controller takes this target in output rpm, so no gear or direction factor is applied,
// unlike for current and duty.
void vorn_mc_t::set_speed_target(float output_rpm) { components.controller.set_speed_target(output_rpm); }

// Converts to the output rpm that set_speed_target also hands on: 7000 electrical rpm with 7 pole
// pairs and a gear ratio of 10 becomes 100. It is the same division as in get_output_speed, so
// target and reading agree.
void vorn_mc_t::set_e_speed_target(float e_rpm) {
    components.controller.set_speed_target(e_rpm / static_cast<float>(configuration.pole_pairs) /
                                           configuration.gear_ratio);
}

// Without multi-turn positions the target is folded by the same function as the reading in
// get_output_position, so both lie in the same range.
void vorn_mc_t::set_position_target(float degrees) {
    if (!configuration.use_multi_turn_position) degrees = utils::normalized_angle(::degree_t(degrees)).value();
    components.controller.set_position_target(degrees);
}

void vorn_mc_t::set_dutycycle(float duty) { components.controller.set_dutycycle(duty * e_to_m_sign()); }

void vorn_mc_t::brake_now() { components.controller.set_dutycycle(0.0f); }

void vorn_mc_t::set_brake_current(float amperes) { components.controller.set_brake_current(amperes); }

void vorn_mc_t::set_brake_current_rel(float fraction) {
    components.controller.set_brake_current(fraction * current_limits.rel_max);
}

void vorn_mc_t::set_lockbrake(float amperes) { components.controller.set_lockbrake(amperes); }

// The magnitude of rel_min is used, so a positive fraction gives a positive current even when that
// limit is stored as a negative number.
void vorn_mc_t::set_lockbrake_rel(float fraction) {
    components.controller.set_lockbrake(fraction * std::fabs(current_limits.rel_min));
}

void vorn_mc_t::release_motor() { components.controller.stop_pwm(); }

// Only waits: the release itself must be requested first, for example with release_motor. The
// motor is polled about once per millisecond and the calling thread sleeps in between. A motor
// that is already stopped gives true at once, even with a timeout of 0; a running one is given at
// least one sleep before the timeout is tested.
bool vorn_mc_t::wait_for_motor_release(float timeout_s) {
    const systime_t start = chVTGetSystemTime();
    while (is_running()) {
        chThdSleepMilliseconds(1);
        const float elapsed_us =
            static_cast<float>(chVTTimeElapsedSinceX(start)) * (1e6f / static_cast<float>(CH_CFG_ST_FREQUENCY));
        if (elapsed_us / 1e6f >= timeout_s) return false;
    }
    return true;
}

// The reading is taken without the old zero, so repeated calls do not add up. The new zero applies
// at once; with store set, the result tells only whether saving the configuration worked.
bool vorn_mc_t::set_output_position_zero(bool store) {
    configuration.position_zero = degree_t(get_output_position(false));
    return store ? store_configuration(nullptr) : true;
}

// The angle is given in the user's direction, while the zero is subtracted before the inversion,
// so the inversion is undone here. With an inverted direction, 30 is stored as -30, and an angle
// of -30 then reads as 0.
bool vorn_mc_t::set_output_position_zero(float degrees, bool store) {
    configuration.position_zero = degree_t(configuration.invert_direction ? -degrees : degrees);
    return store ? store_configuration(nullptr) : true;
}

// --- Heartbeat ---

bool heartbeat_t::is_valid() const {
    // A timeout of 0 switches the supervision off.
    if (timeout.count() == 0) return true;
    const sysinterval_t elapsed = chVTTimeElapsedSinceX(last_pulse);
    // The limit is converted to ticks once, rather than the elapsed ticks to time: 500 ms at a 10
    // kHz tick are 5000 ticks. A pulse exactly that old still counts as valid.
    const int64_t limit = timeout.count() * CH_CFG_ST_FREQUENCY / 1000;
    return static_cast<int64_t>(elapsed) <= limit;
}

// --- State feed ---

void vorn_mc_t::set_state_feed_freq(float hertz) {
    control_feed_thread_t& thread = state_feed_thread();
    // Written as a negated comparison so that NaN also turns the feed off, together with zero and
    // negative rates.
    if (!(hertz > 0.0f)) {
        thread.period_ticks = HybridThread::no_period;
        return;
    }
    // A rate above 1000 Hz is ignored and the previous period stays in force.
    if (hertz > 1000.0f) return;
    // The longest period the 32-bit tick count holds: all ones would mean no upload, and
    // a longer period must not wrap to a short one (or to 0, a loop that never waits).
    constexpr uint32_t longest_ticks = HybridThread::no_period - 1;
    // Beyond this many microseconds the period is longer than the ticks hold anyway, and
    // a rate near 0 gives a reciprocal that no integer holds.
    constexpr float longest_us = 1e14f;
    const float period_us_f = 1.0f / hertz * 1e6f;
    // The negated comparison also catches infinity, which the reciprocal of a very small rate can
    // give and which must not reach the integer conversion below.
    if (!(period_us_f < longest_us)) {
        thread.period_ticks = longest_ticks;
    } else {
        const auto period_us = static_cast<int64_t>(period_us_f);
        if (period_us < 0) {
            thread.period_ticks = HybridThread::no_period;
        } else {
            // Multiplying before dividing keeps the fraction of a tick until the end: 50 Hz is
            // 20000 us, which is 200 ticks at 10 kHz. With the period below 1e14 us the 64-bit
            // product holds for tick rates up to about 92 kHz.
            const int64_t ticks = period_us * CH_CFG_ST_FREQUENCY / 1000000;
            thread.period_ticks = static_cast<uint32_t>(std::min<int64_t>(ticks, longest_ticks));
        }
    }
    // The event wakes a waiting feed thread, so that a new short period need not wait for a long
    // old one to run out. Before the thread exists only the period is stored.
    if (thread.thread != nullptr) {
        utils::sys_lock_scope_t lock;
        chEvtSignalI(thread.thread, 1);
    }
}

uint32_t vorn_mc_t::state_feed_period_ticks() const { return state_feed_thread().period_ticks; }

// Nothing is sent from the caller's thread: the event wakes the feed thread, whose pass does the
// refresh and the upload while a period is set.
void vorn_mc_t::upload_state_once() {
    thread_t* thread = state_feed_thread().thread;
    if (thread == nullptr) return;
    // chEvtSignalI is an I-class call of ChibiOS and may be made only with the system locked.
    utils::sys_lock_scope_t lock;
    chEvtSignalI(thread, 1);
}

// Runs in the feed thread right before each upload. Reading the average input current also resets
// it, so it is read once and the local value serves both the current and the power; a second read
// would cover almost no samples.
void vorn_mc_t::refresh_mc_state() {
    const foc_controller_t& controller = components.controller;
    // With no control interrupt since the last refresh there is no average
    // to report: 0 / 0 gives NaN for the current and the power, no reading
    // rather than a 0 A that was never measured.
    const float input_current = read_reset_avg_input_current();
    feed.input_current = ampere_t(input_current);
    feed.motor_current = ampere_t(controller.get_tot_current_filtered());
    feed.dutycycle = dutycycle_t(get_output_dutycycle());
    feed.speed = rpm_t(get_output_speed());
    feed.input_power = watt_t(feed.input_voltage.value() * input_current);
    feed.fault = get_fault();
    feed.position = degree_t(get_output_position(true));
    feed.encoder_speed = rpm_t(get_output_speed_from_encoder());
    feed.control_mode = controller.get_control_mode();
    feed.energy_drawn = watt_hour_t(energy_drawn.sum);
    feed.energy_regened = watt_hour_t(energy_regened.sum);
    feed.charge_drawn = ampere_hour_t(charge_drawn.sum);
    feed.charge_regened = ampere_hour_t(charge_regened.sum);
    // Milliseconds of the 32-bit tick count, in integers: a float would step
    // by more than a millisecond after a few hours.
    feed.timestamp = static_cast<uint32_t>(static_cast<uint64_t>(chVTGetSystemTime()) * 1000 / CH_CFG_ST_FREQUENCY);
    feed.uptime = second_t(get_uptime());
    // In modes other than speed and position the three terms keep the values of the last such
    // mode, so they must be read together with control_mode.
    if (feed.control_mode == ControlMode::Speed) {
        feed.pid_p_term = controller.speed_p;
        feed.pid_i_term = controller.speed_i;
        feed.pid_d_term = controller.speed_d;
    } else if (feed.control_mode == ControlMode::Position) {
        feed.pid_p_term = controller.position_p;
        feed.pid_i_term = controller.position_i;
        feed.pid_d_term = controller.position_d;
    }
}

void control_feed_thread_t::run_inside_loop() {
    if (device == nullptr) APP_THROW(app_utils::Exception, "_vorn_mc not set");
    // Tested before the period, so a fault notice goes out even with the periodic feed off. It
    // takes up the whole pass; the state follows in a later one.
    if (device->fault_notify_pending) {
        device->commandsHandler().send_fault_state();
        device->fault_notify_pending = false;
        return;
    }
    if (period_ticks != HybridThread::no_period) {
        device->refresh_mc_state();
        device->commandsHandler().upload_state();
    }
}

}  // namespace vorn

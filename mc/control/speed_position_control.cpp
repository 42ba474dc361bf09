// The outer loops of vorn::foc_controller_t on "control::pid": a PID on the
// output shaft's speed (rpm) with a ramp on its set-point, and a PID on the
// output shaft's position (degrees) with filtered error and process
// derivatives. Both produce the q-current set-point as a fraction of the
// effective phase-current limit, turned into the electrical direction.
#include "mc/control/control_math.hpp"
#include "mc/control/foc_controller.hpp"
#include "mc/vorn_mc.hpp"

#include <cmath>

namespace vorn {

namespace {

constexpr float micro = 1e-6f;

float clamped(float x, float limit) {
    utils::truncate_number_abs(x, limit);
    return x;
}

}  // namespace

void foc_controller_t::set_speed_target(float rpm) {
    speed_target = rpm;
    if (conf->speed_pid_max_accel.value() > 0.0f) {
        // The ramp starts from where the shaft is.
        if (control_mode != ControlMode::Speed) speed_ramped = owner().get_output_speed();
    } else {
        speed_ramped = rpm;
    }
    control_mode = ControlMode::Speed;
}

void foc_controller_t::pid_thread_run_inside_loop() {
    const float dt = pid_stopwatch.time_elapsed_reset();
    if (!is_running()) return;
    if (control_mode == ControlMode::Position) {
        run_pid_control_pos(dt);
    } else {
        // Outside Speed mode this only clears the speed loop's memory.
        run_pid_control_speed(dt);
    }
}

void foc_controller_t::run_pid_control_speed(float dt) {
    if (control_mode != ControlMode::Speed) {
        speed_i = 0.0f;
        speed_prev_error = 0.0f;
        return;
    }
    const float dt_s = dt * micro;
    const float accel = conf->speed_pid_max_accel.value();
    if (accel > 0.0f) utils::step_towards(speed_ramped, speed_target, accel * dt_s);
    const float speed = owner().get_output_speed();
    const float e = speed_ramped - speed;
    if (std::fabs(speed_ramped) < conf->speed_pid_min.value()) {
        // The current references drive the duty to 0 meanwhile.
        speed_prev_error = e;
        speed_i = 0.0f;
        return;
    }

    speed_p = e * conf->speed_kp / 20.0f;
    const float raw = (e - speed_prev_error) * conf->speed_kd.value() / dt_s / 20.0f;
    speed_d_filtered -= conf->speed_kd_filter * (speed_d_filtered - raw);
    speed_d = speed_d_filtered;
    speed_prev_error = e;
    speed_p = clamped(speed_p, 1.0f);
    speed_d = clamped(speed_d, 1.0f);

    const float u = speed_p + speed_i + speed_d;
    float u_c = clamped(u, 1.0f);
    // Back-calculation: what the clamp cut off leaves the integrator.
    speed_i += e * conf->speed_ki.value() * dt_s / 20.0f + (u_c - u);
    if (conf->speed_ki.value() < 1e-9f) speed_i = 0.0f;

    if (!conf->speed_pid_has_braking) {
        // Without braking the loop only drives: no current against the
        // rotation. A shaft at rest may be driven either way.
        if ((speed > 0.0f && u_c < 0.0f) || (speed < 0.0f && u_c > 0.0f)) u_c = 0.0f;
    }
    iq_setpoint = owner().e_to_m_sign() * u_c * current_limits().phase_max;
}

void foc_controller_t::set_position_target(float degrees) {
    position_target = degrees;
    control_mode = ControlMode::Position;
}

void foc_controller_t::run_pid_control_pos(float dt) {
    const float dt_s = dt * micro;
    const bool multi_turn = conf->use_multi_turn_position;
    // The position in double: its float would step by 64 degrees after a day
    // of turns at top speed. The error and the change are small again and
    // continue in single precision.
    const double pos = owner().get_output_position_precise(true);
    const float e =
        multi_turn ? static_cast<float>(static_cast<double>(position_target) - pos)
                   : utils::angle_difference(::degree_t(position_target), ::degree_t(static_cast<float>(pos))).value();

    float kp = conf->position_kp;
    float ki = conf->position_ki.value();
    float kd = conf->position_kd.value();
    float kdp = conf->position_kd_proc.value();
    const float scaling = conf->position_gain_scaling.value();
    if (scaling > 0.1f) {
        // Softer near the target.
        const float s = scaling / conf->position_gain_divider;
        const float e_rad = std::fabs(e) * utils::rad_per_deg;
        if (e_rad < s) {
            const float k = e_rad / s;
            kp *= k;
            ki *= k;
            kd *= k;
            kdp *= k;
        }
    }

    position_p = kp * e;
    position_i += e * ki * dt_s;

    // The derivatives divide by the time since the value last changed: a
    // sensor slower than the loop gives spread pulses, not spikes.
    error_hold_time += dt;
    float raw = 0.0f;
    if (::degree_t(e) != ::degree_t(position_prev_error)) {
        raw = kd * (e - position_prev_error) / (error_hold_time * micro);
        error_hold_time = 0.0f;
    }
    position_d_filtered -= conf->position_kd_filter * (position_d_filtered - raw);
    position_d = position_d_filtered;

    position_hold_time += dt;
    float raw_p = 0.0f;
    if (pos != position_prev) {
        const float change = multi_turn ? static_cast<float>(position_prev - pos)
                                        : utils::angle_difference(::degree_t(static_cast<float>(position_prev)),
                                                                  ::degree_t(static_cast<float>(pos)))
                                              .value();
        raw_p = kdp * change / (position_hold_time * micro);
        position_hold_time = 0.0f;
    }
    position_dp_filtered -= conf->position_kd_filter * (position_dp_filtered - raw_p);

    const float p_c = clamped(position_p, 1.0f);
    position_i = clamped(position_i, 1.0f - std::fabs(p_c));
    const float u = clamped(position_p + position_i + position_d + position_dp_filtered, 1.0f);
    position_prev_error = e;
    position_prev = pos;
    iq_setpoint = owner().e_to_m_sign() * u * current_limits().phase_max;
}

}  // namespace vorn

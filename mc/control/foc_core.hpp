#pragma once
// vorn::foc_core_t: the arithmetic of the field-oriented controller that runs
// in the control interrupt: the flux observer and the choice of the
// electrical angle, the d and q current references of every control mode,
// and the dq current loop with its voltage limit, modulation and voltage
// estimate.
//
// The controller derives from it (CRTP, no virtual functions):
//
//   class foc_controller_t : public foc_core_t<foc_controller_t> { ... };
//
// and thereby owns the state below under the member names the control code
// uses. Whatever lies outside this arithmetic the controller supplies as
// members of its own, reached through `self()`:
//
//   current_limits()              -> object with phase_max, phase_min,
//                                    supply_max, supply_min (A, floats)
//   motor_temp_filtered() const   -> filtered winding temperature, degC
//   is_running()                  -> the controller runs (mode set, gates charged)
//   get_switching_frequency_now() -> PWM frequency, Hz
//   pwm_top()                     -> period register of the PWM timer
//   update_duty(a, b, c)          -> write the three compare values
//   start_pwm()                   -> switch the PWM outputs on
//   phase_voltage_counts(k)       -> phase voltage k (0 = A) in ADC counts
//                                    less its offset (signed)
//   is_hfi_estimation_done(), apply_hfi_modulation(dt, mod_alpha&, mod_beta&),
//   reset_hfi_detector(), reset_hfi_start_counters()
//                                 -> high-frequency injection
//   hfi_angle, hfi_speed, hfi_obs_time
//                                 -> HFI angle (rad), speed (rad/s) and the time
//                                    spent below the HFI speed (us), members
//
// Units: angles in radians (electrical), electrical speeds in rad/s,
// inductances in microhenries, currents in A, voltages in V, the control
// period `dt` in microseconds, modulation dimensionless (1 is Vbus / 1.5 V on
// the alpha-beta plane). Configuration values come from `conf` in the units
// of vorn_mc_conf_t and are converted where a formula needs SI values.
//
// Threads: everything here runs in the control interrupt of one device, on
// its sim thread; set-points are plain stores from the firmware threads.
// Nothing allocates.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "comm/records/vorn_mc_conf.hpp"
#include "comm/vorn_enums.hpp"
#include "mc/control/control_math.hpp"
#include "mc/control/space_vector.hpp"
#include "mc/hw/board.hpp"

namespace vorn {

template <class Controller>
class foc_core_t {
public:
    ControlMode control_mode = ControlMode::None;
    float lq = 0.0f;  ///< uH
    float ld = 0.0f;  ///< uH
    float phase = 0.0f;
    float cos_phase = 1.0f;
    float sin_phase = 0.0f;
    float previous_phase = 0.0f;
    bool angle_override = false;
    float override_angle = 0.0f;
    float e_speed = 0.0f;
    float phase_hfi = 0.0f;
    float phase_encoder = 0.0f;
    float mod_d = 0.0f;
    float mod_q = 0.0f;
    float mod_q_filtered = 0.0f;
    float i_alpha = 0.0f;
    float i_beta = 0.0f;
    float i_alpha_late = 0.0f;
    float i_beta_late = 0.0f;
    float i_alpha_early = 0.0f;
    float i_beta_early = 0.0f;
    bool late_sample_valid = false;
    float i_abs = 0.0f;
    float i_abs_filter = 0.0f;
    float tot_current_in = 0.0f;
    float id_setpoint = 0.0f;
    float iq_setpoint = 0.0f;
    float id_target = 0.0f;
    float iq_target = 0.0f;
    float id = 0.0f;
    float iq = 0.0f;
    float id_filter = 0.0f;
    float iq_filter = 0.0f;
    std::array<float, 3> phase_voltages{0.0f, 0.0f, 0.0f};
    std::array<float, 3> phase_currents{0.0f, 0.0f, 0.0f};
    float v_abs_filtered = 0.0f;
    float mod_alpha_filtered = 0.0f;
    float mod_beta_filtered = 0.0f;
    float mod_alpha_comp = 0.0f;
    float mod_beta_comp = 0.0f;
    float mod_alpha = 0.0f;
    float mod_beta = 0.0f;
    float v_supply = 0.0f;  ///< filtered, floored at 0.1 V by the controller
    float v_alpha = 0.0f;
    float v_beta = 0.0f;
    float vd = 0.0f;
    float vq = 0.0f;
    float vd_int = 0.0f;
    float vq_int = 0.0f;
    float vd_applied = 0.0f;
    float vq_applied = 0.0f;
    std::uint32_t sector = 0;
    bool duty_mode_active = false;
    float max_modulation = 0.0f;
    float duty_target = 0.0f;
    float output_dutycycle = 0.0f;
    float duty_filtered_a = 0.0f;
    float duty_filtered_b = 0.0f;
    float duty_pi_int = 0.0f;
    float ol_below_time = 0.0f;  ///< us
    float ol_remaining = 0.0f;   ///< us
    bool using_observer = false;
    float phase_observer = 0.0f;
    bool ol_active = false;
    float ol_angle = 0.0f;
    float obs_x1 = 0.0f;  ///< Wb
    float obs_x2 = 0.0f;
    float obs_x1_init = 0.0f;
    float obs_x2_init = 0.0f;
    float obs_x1_prev = 0.0f;
    float obs_x2_prev = 0.0f;
    float obs_gain = 0.0f;  ///< Hz/Wb2
    float openloop_fixed_angle = 0.0f;
    float openloop_e_speed = 0.0f;
    float e_speed_fast = 0.0f;
    float speed_ramped = 0.0f;  ///< rpm
    bool hfi_previous = false;
    bool hfi_tracking = false;
    bool pwm_active = false;
    const vorn_mc_conf_t* conf = nullptr;

    /// Turns the mode's set-point into the limited references `id_target` and
    /// `iq_target`, and selects the angle of this cycle.
    void calc_current_targets(float dt);
    /// The d and q current controllers, voltage limit, modulation and PWM
    /// output of one cycle.
    void control_current(float dt);
    /// Dead-time compensation of the modulation (m_alpha, m_beta) and the
    /// voltage estimate of the observer; also runs while stopped.
    void update_valpha_vbeta(float m_alpha, float m_beta);
    /// One step of the flux observer on the state (x1, x2); writes the rotor
    /// angle when `angle` is not null.
    void observer_update(float dt, float& x1, float& x2, float* angle) const;
    /// Selects `phase` for this cycle and refreshes its sine and cosine.
    /// `running`: called from the current references of a running controller.
    void update_phase(float dt, bool running);
    /// The sensor angle or the observer's, switching to the observer above
    /// 1.2 x threshold and back below the threshold (e-rpm).
    float select_phase_with_hyst(float sensor_angle, float speed, float threshold_rpm);

private:
    Controller& self() { return static_cast<Controller&>(*this); }
    const Controller& self() const { return static_cast<const Controller&>(*this); }

    static bool mode_in_current_modes(ControlMode mode) {
        return static_cast<std::uint8_t>(mode) <= static_cast<std::uint8_t>(ControlMode::ActiveBrake);
    }

    void run_duty_control(float dt, float target, float d, float& iq_ref);
    bool decide_hfi(float speed_erpm);
};

namespace foc_detail {

inline constexpr float micro = 1e-6f;
inline constexpr float milli = 1e-3f;

/// A phase voltage from its ADC counts (offset removed).
inline float phase_volts(std::int32_t counts) { return hw::board::divided_volts(static_cast<float>(counts)); }

}  // namespace foc_detail

// --- Current references ----------------------------------------------------------

template <class Controller>
void foc_core_t<Controller>::calc_current_targets(float dt) {
    using namespace foc_detail;
    const auto& limits = self().current_limits();

    utils::clarke(phase_currents[0], phase_currents[1], i_alpha, i_beta);
    i_alpha_early = i_alpha;
    i_beta_early = i_beta;
    if (late_sample_valid) {
        i_alpha = (i_alpha + i_alpha_late) / 2.0f;
        i_beta = (i_beta + i_beta_late) / 2.0f;
        late_sample_valid = false;
    }

    const float d = std::fabs(output_dutycycle);
    float id_ref = id_setpoint;
    float iq_ref = iq_setpoint;
    max_modulation = conf->dutycycle_max.value();

    duty_filtered_a -= 0.01f * (duty_filtered_a - output_dutycycle);
    utils::truncate_number(duty_filtered_a, -1.0f, 1.0f);
    duty_filtered_b -= 0.01f * (duty_filtered_b - output_dutycycle);
    utils::truncate_number(duty_filtered_b, -1.0f, 1.0f);

    bool duty_path = false;
    float duty_goal = 0.0f;
    switch (control_mode) {
        case ControlMode::ActiveBrake:
            duty_path = std::fabs(duty_filtered_b) < 1.5f * conf->dutycycle_min.value() &&
                        std::fmin(std::fabs(iq_ref), std::fabs(conf->phase_current_min.value())) > i_abs;
            break;
        case ControlMode::Speed:
            duty_path = std::fabs(speed_ramped) < conf->speed_pid_min.value();
            break;
        case ControlMode::DutyCycle:
        case ControlMode::OpenloopDuty:
        case ControlMode::OpenloopDutyAngle:
            duty_path = true;
            duty_goal = duty_target;
            break;
        default:
            break;
    }

    if (duty_path) {
        run_duty_control(dt, duty_goal, d, iq_ref);
    } else {
        if (duty_mode_active) {
            // Bumpless hand-over from the duty path: the integrator starts at
            // the voltage the duty path left.
            vq_int = vq;
            const dq_decoupling_mode_t decoupling = conf->dq_decoupling;
            if (decoupling == dq_decoupling_mode_t::BEMF || decoupling == dq_decoupling_mode_t::CROSS_BEMF) {
                vq_int -= e_speed * conf->motor_flux_linkage.value();
            }
            duty_mode_active = false;
        }
        duty_pi_int = iq / limits.phase_max;
        if (control_mode == ControlMode::ActiveBrake) {
            // The brake current opposes the last angle change.
            const float change = utils::angle_difference(radian_t(phase), radian_t(previous_phase)).value();
            iq_ref = std::fabs(iq_ref);
            if (change > 0.0f) iq_ref = -iq_ref;
            if (change == 0.0f) iq_ref = 0.0f;
        }
    }

    update_phase(dt, true);

    const float lq_ld_diff = conf->motor_phase_lq_ld_diff.value() * milli;
    if (conf->mtpa_mode != MTPA_mode::OFF && conf->motor_phase_lq_ld_diff.value() != 0.0f) {
        const float flux = conf->motor_flux_linkage.value();
        const float i_x = conf->mtpa_mode == MTPA_mode::IQ_TARGET ? iq_ref : utils::min_abs(iq_filter, iq_ref);
        id_ref = (flux - std::sqrt(flux * flux + 8.0f * lq_ld_diff * lq_ld_diff * i_x * i_x)) / (4.0f * lq_ld_diff);
        iq_ref = std::copysign(std::sqrt(iq_ref * iq_ref - id_ref * id_ref), iq_ref);
    }

    const float m = mod_q_filtered;
    if (m > 0.001f) {
        utils::truncate_number(iq_ref, limits.supply_min / m, limits.supply_max / m);
    } else if (m < -0.001f) {
        utils::truncate_number(iq_ref, limits.supply_max / m, limits.supply_min / m);
    }
    if (m > 0.0f) {
        utils::truncate_number(iq_ref, limits.phase_min, limits.phase_max);
    } else {
        utils::truncate_number(iq_ref, -limits.phase_max, -limits.phase_min);
    }

    // The d current has priority within the current magnitude.
    const float i_max = std::fmax(std::fabs(limits.phase_max), std::fabs(limits.phase_min));
    utils::truncate_number_abs(id_ref, i_max);
    utils::truncate_number_abs(iq_ref, std::sqrt(i_max * i_max - id_ref * id_ref));

    id_target = id_ref;
    iq_target = iq_ref;
}

template <class Controller>
void foc_core_t<Controller>::run_duty_control(float dt, float target, float d, float& iq_ref) {
    const auto& limits = self().current_limits();
    duty_mode_active = true;
    const float s = vq < 0.0f ? -1.0f : 1.0f;
    if (d > std::fabs(target) + 0.05f || s * iq < limits.phase_min) {
        // The duty must come down, or the regenerated current is beyond the limit.
        if (control_mode == ControlMode::DutyCycle &&
            ((duty_pi_int > 0.0f && output_dutycycle > 0.0f) || (duty_pi_int <= 0.0f && output_dutycycle <= 0.0f))) {
            duty_pi_int = 0.0f;
        }
        const float error = target - output_dutycycle;
        const float proportional = error * conf->duty_dowmramp_kp / v_supply;
        duty_pi_int += error * conf->duty_dowmramp_ki.value() * (dt * foc_detail::micro) / v_supply;
        utils::truncate_number(duty_pi_int, -1.0f, 1.0f);
        float output = proportional + duty_pi_int;
        utils::truncate_number(output, -1.0f, 1.0f);
        iq_ref = output * limits.phase_max;
    } else {
        // The voltage limit of the current loop holds the duty at the target.
        duty_pi_int = iq / limits.phase_max;
        max_modulation = target;
        iq_ref = target < 0.0f ? -limits.phase_max : limits.phase_max;
    }
}

// --- Current loop --------------------------------------------------------------------

template <class Controller>
bool foc_core_t<Controller>::decide_hfi(float speed_erpm) {
    if (control_mode == ControlMode::TrackHFI) {
        iq_target = 0.0f;
        return true;
    }
    const sensor_mode_t mode = conf->e_angle_sensor_mode;
    bool candidate = hfi_tracking;
    switch (mode) {
        case sensor_mode_t::HFI:
            candidate = true;
            break;
        case sensor_mode_t::HFI_START:
            candidate = candidate || (control_mode != ControlMode::ActiveBrake &&
                                      std::fabs(iq_target) > conf->cc_min_current.value());
            break;
        case sensor_mode_t::ENCODER:
            candidate = candidate || conf->hfi_flavor == mc_hfi_style::HFI_dqCoupling;
            break;
        default:
            break;
    }
    if (!candidate || angle_override) return false;

    const float k = hfi_previous ? 1.8f : 1.5f;
    if (!(speed_erpm < k * conf->hfi_speed_threshold.value())) return false;
    const bool estimated = self().is_hfi_estimation_done();
    if (mode == sensor_mode_t::HFI_START && estimated) return false;
    if (!estimated && mode != sensor_mode_t::ENCODER) iq_target = 0.0f;
    return true;
}

template <class Controller>
void foc_core_t<Controller>::control_current(float dt) {
    using namespace foc_detail;
    const float speed_erpm = std::fabs(e_speed_fast) * utils::rpm_per_rad_s;
    const bool use_hfi = decide_hfi(speed_erpm);
    hfi_previous = use_hfi;

    const float duty_max = conf->dutycycle_max.value();
    float m_max = std::fabs(max_modulation);
    utils::truncate_number(m_max, 0.0f, duty_max);

    utils::park(i_alpha, i_beta, cos_phase, sin_phase, id, iq);
    const float filter = conf->current_filter_constant;
    id_filter -= filter * (id_filter - id);
    iq_filter -= filter * (iq_filter - iq);

    // Less d gain near full modulation, where the d loop fights the voltage limit.
    float k_d = 1.0f;
    const float scale_start = conf->d_gain_scale_start;
    if (scale_start < 0.99f) {
        const float r = m_max < 0.01f ? 1.0f : std::fabs(output_dutycycle / m_max);
        if (r > scale_start) {
            k_d = std::fmax(conf->d_gain_scale_max_mod,
                            utils::linear_interp(r, scale_start, 1.0f, 1.0f, conf->d_gain_scale_max_mod));
        }
    }

    if (control_mode == ControlMode::TrackHFI) {
        vd = 0.0f;
        vq = 0.0f;
    } else {
        const float error_d = id_target - id;
        const float error_q = iq_target - iq;
        const float kp = conf->current_kp.value();
        vd = vd_int + error_d * kp * k_d;
        vq = vq_int + error_q * kp;
        float ki = conf->current_ki.value();
        if (conf->res_temp_comp) {
            const float temperature = self().motor_temp_filtered();
            if (temperature > -5.0f) ki += ki * 0.00386f * (temperature - conf->res_temp_comp_base_temp.value());
        }
        const float dt_s = dt * micro;
        vd_int += error_d * ki * k_d * dt_s;
        vq_int += error_q * ki * dt_s;

        if (mode_in_current_modes(control_mode)) {
            const float w = e_speed_fast;
            const dq_decoupling_mode_t decoupling = conf->dq_decoupling;
            if (decoupling == dq_decoupling_mode_t::CROSS || decoupling == dq_decoupling_mode_t::CROSS_BEMF) {
                vd -= 1.5f * w * (lq * micro) * iq_filter;
                vq += 1.5f * w * (ld * micro) * id_filter;
            }
            if (decoupling == dq_decoupling_mode_t::BEMF || decoupling == dq_decoupling_mode_t::CROSS_BEMF) {
                vq += w * conf->motor_flux_linkage.value();
            }
        }
    }

    // Voltage limit; what the limit cuts off is taken back from the
    // integrators so they do not wind up.
    const float v_max = utils::one_over_sqrt3 * m_max * v_supply;
    const float vd_wanted = vd;
    utils::truncate_number_abs(vd, v_max);
    vd_int += vd - vd_wanted;
    const float vq_max = std::sqrt(v_max * v_max - vd * vd);
    const float vq_wanted = vq;
    utils::truncate_number_abs(vq, vq_max);
    vq_int += vq - vq_wanted;
    utils::saturate_vector_2d(vd, vq, v_max);

    vd_applied = vd;
    vq_applied = vq;
    mod_d = vd * 1.5f / v_supply;
    mod_q = vq * 1.5f / v_supply;
    utils::inverse_park(mod_d, mod_q, cos_phase, sin_phase, mod_alpha, mod_beta);

    update_valpha_vbeta(mod_alpha, mod_beta);
    utils::park(v_alpha, v_beta, cos_phase, sin_phase, vd, vq);

    if (use_hfi) {
        self().apply_hfi_modulation(dt, mod_alpha, mod_beta);
    } else {
        self().reset_hfi_detector();
    }

    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    space_vector_modulation(mod_alpha, mod_beta, self().pwm_top(), a, b, c, sector);
    if (conf->swap_motor_phases) std::swap(b, c);
    self().update_duty(a, b, c);
    if (!pwm_active) self().start_pwm();

    mod_q_filtered -= 0.2f * (mod_q_filtered - mod_q);
    tot_current_in = mod_alpha_comp * i_alpha + mod_beta_comp * i_beta;
    i_abs = std::sqrt(id * id + iq * iq);
    i_abs_filter = std::sqrt(id_filter * id_filter + iq_filter * iq_filter);
}

template <class Controller>
void foc_core_t<Controller>::update_valpha_vbeta(float m_alpha, float m_beta) {
    using namespace foc_detail;
    const float deadtime = conf->pwm_deadtime.value();
    if (deadtime > 0.0f) {
        // The dead time pulls every phase voltage against its current.
        float i_a = 0.0f, i_b = 0.0f;
        utils::inverse_park(id_filter, iq_filter, cos_phase, sin_phase, i_a, i_b);
        float current_a = 0.0f, current_b = 0.0f, current_c = 0.0f;
        utils::inverse_clarke(i_a, i_b, current_a, current_b, current_c);
        const float s_a = current_a < 0.0f ? -1.0f : 1.0f;
        const float s_b = current_b < 0.0f ? -1.0f : 1.0f;
        const float s_c = current_c < 0.0f ? -1.0f : 1.0f;
        float d_alpha = 0.0f, d_beta = 0.0f;
        utils::clarke(s_a, s_b, s_c, d_alpha, d_beta);
        const float k = deadtime * self().get_switching_frequency_now() / 1e6f;
        m_alpha -= k * d_alpha;
        m_beta -= k * d_beta;
    }
    mod_alpha_comp = m_alpha;
    mod_beta_comp = m_beta;

    for (std::size_t k = 0; k < 3; ++k)
        phase_voltages[k] = phase_volts(self().phase_voltage_counts(k));
    if (conf->swap_motor_phases) std::swap(phase_voltages[1], phase_voltages[2]);
    float v_alpha_m = 0.0f, v_beta_m = 0.0f;
    utils::clarke(phase_voltages[0], phase_voltages[1], phase_voltages[2], v_alpha_m, v_beta_m);

    const bool running = self().is_running();
    if (!running) {
        m_alpha = v_alpha_m * 1.5f / v_supply;
        m_beta = v_beta_m * 1.5f / v_supply;
    }

    // Heavier filtering at low speed, where the measured voltages are small.
    const float k_f =
        utils::linear_interp_flat_extrap(std::fabs(e_speed) * utils::rpm_per_rad_s, 0.0f, 10000.0f, 0.01f, 1.0f);
    const float v_abs = std::sqrt(v_alpha_m * v_alpha_m + v_beta_m * v_beta_m);
    v_abs_filtered -= k_f * (v_abs_filtered - v_abs * (1.0f + 0.1f * k_f));
    mod_alpha_filtered -= k_f * (mod_alpha_filtered - m_alpha);
    mod_beta_filtered -= k_f * (mod_beta_filtered - m_beta);

    if (running) {
        v_alpha = mod_alpha_filtered / 1.5f * v_supply;
        v_beta = mod_beta_filtered / 1.5f * v_supply;
    } else {
        v_alpha = v_alpha_m;
        v_beta = v_beta_m;
    }
}

// --- Observer and angle selection ------------------------------------------------------

template <class Controller>
void foc_core_t<Controller>::observer_update(float dt, float& x1, float& x2, float* angle) const {
    using namespace foc_detail;
    float r = conf->motor_phase_r.value();
    float l = 0.9f * (conf->motor_phase_l.value() * milli);
    float flux = conf->motor_flux_linkage.value();

    const float saturation = conf->stator_sat_comp * i_abs_filter / conf->phase_current_max.value();
    l -= l * saturation;
    flux -= flux * saturation;

    if (conf->res_temp_comp) {
        const float temperature = self().motor_temp_filtered();
        if (temperature > -25.0f) r += r * 0.00386f * (temperature - conf->res_temp_comp_base_temp.value());
    }

    if (std::fabs(id) > 0.1f || std::fabs(iq) > 0.1f) {
        const float saliency = conf->motor_phase_lq_ld_diff.value() * milli;
        l -= saliency / 2.0f + saliency * (iq * iq) / (id * id + iq * iq);
    }

    if (conf->e_angle_observer_type == e_angle_observer_t::OBSERVER_LR) {
        const float e1 = x1 - l * i_alpha;
        const float e2 = x2 - l * i_beta;
        float error = flux * flux - (e1 * e1 + e2 * e2);
        // Only the correction that shrinks the flux estimate is applied.
        if (error > 0.0f) error = 0.0f;
        const float gain = obs_gain / 2.0f;
        const float x1_dot = v_alpha - r * i_alpha + gain * e1 * error;
        const float x2_dot = v_beta - r * i_beta + gain * e2 * error;
        const float dt_s = dt * micro;
        x1 += x1_dot * dt_s;
        x2 += x2_dot * dt_s;
    }

    // Keeps the estimate from collapsing to the origin, where its angle is lost.
    if (std::sqrt(x1 * x1 + x2 * x2) < flux / 2.0f) {
        x1 *= 1.1f;
        x2 *= 1.1f;
    }

    if (angle != nullptr) *angle = utils::fast_atan2(x2 - l * i_beta, x1 - l * i_alpha);
}

template <class Controller>
void foc_core_t<Controller>::update_phase(float dt, bool running) {
    using namespace foc_detail;
    const float dt_s = dt * micro;
    if (!angle_override) {
        if (running) {
            observer_update(dt, obs_x1, obs_x2, &phase_observer);
            // The current sample is half a period old by the time the voltage applies.
            phase_observer = utils::normalized_rad(phase_observer + e_speed * dt_s / 2.0f);
        } else {
            observer_update(dt, obs_x1, obs_x2, nullptr);
            phase_observer = utils::fast_atan2(obs_x2_prev + obs_x2, obs_x1_prev + obs_x1);
            obs_x1_prev = obs_x1;
            obs_x2_prev = obs_x2;
        }
    }

    previous_phase = phase;

    const sensor_mode_t mode = conf->e_angle_sensor_mode;
    switch (mode) {
        case sensor_mode_t::SENSORLESS:
            if (ol_active) {
                phase = ol_angle;
                obs_x1 = obs_x1_init;
                obs_x2 = obs_x2_init;
            } else {
                phase = phase_observer;
            }
            break;
        case sensor_mode_t::ENCODER:
            phase = select_phase_with_hyst(phase_encoder, e_speed_fast, conf->enc_speed_threshold.value());
            break;
        case sensor_mode_t::HFI:
            if (running) {
                Controller& controller = self();
                const float threshold = conf->hfi_speed_threshold.value();
                if (std::fabs(e_speed_fast) * utils::rpm_per_rad_s > threshold) {
                    controller.hfi_obs_time = 0.0f;
                } else {
                    controller.hfi_obs_time += dt;
                }
                if (controller.hfi_obs_time < conf->hfi_obs_ovr_sec.value() * 1e6f) {
                    controller.hfi_angle = phase_observer;
                    phase_hfi = phase_observer;
                    controller.hfi_speed = -e_speed_fast;
                }
                phase = select_phase_with_hyst(controller.hfi_angle, e_speed_fast, threshold);
            } else {
                phase = phase_observer;
            }
            break;
        case sensor_mode_t::HFI_START:
            phase = phase_observer;
            if (running && ol_active) {
                // HFI finds the start angle; the open-loop start would spoil it.
                ol_active = false;
                ol_below_time = 0.0f;
                ol_remaining = 0.0f;
                self().reset_hfi_start_counters();
            }
            break;
        default:
            break;
    }
    if (!running && (mode == sensor_mode_t::HFI || mode == sensor_mode_t::HFI_START) &&
        std::fabs(e_speed) * utils::rpm_per_rad_s < 1.1f * conf->hfi_speed_threshold.value()) {
        self().reset_hfi_start_counters();
    }

    switch (control_mode) {
        case ControlMode::LockBrake:
            phase = 0.0f;
            break;
        case ControlMode::Openloop:
        case ControlMode::OpenloopDuty:
            // The open-loop vector turns on from the angle it had, whatever
            // the sensor says.
            phase = utils::normalized_rad(previous_phase + openloop_e_speed * dt_s);
            break;
        case ControlMode::OpenloopAngle:
        case ControlMode::OpenloopDutyAngle:
            phase = openloop_fixed_angle;
            break;
        default:
            break;
    }

    if (angle_override) phase = override_angle;
    utils::fast_sincos_better(radian_t(phase), sin_phase, cos_phase);
}

template <class Controller>
float foc_core_t<Controller>::select_phase_with_hyst(float sensor_angle, float speed, float threshold_rpm) {
    const float speed_erpm = std::fabs(speed) * utils::rpm_per_rad_s;
    if (using_observer) {
        if (speed_erpm < threshold_rpm) {
            using_observer = false;
            return sensor_angle;
        }
        return phase_observer;
    }
    if (speed_erpm > 1.2f * threshold_rpm) {
        using_observer = true;
        return phase_observer;
    }
    return sensor_angle;
}

}  // namespace vorn

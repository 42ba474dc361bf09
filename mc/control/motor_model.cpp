#include "mc/control/motor_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "app_utils/exception.hpp"
#include "mc/control/control_math.hpp"
#include "mc/control/space_vector.hpp"

namespace vorn {

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

constexpr float milli = 1e-3f;
constexpr float micro = 1e-6f;
using utils::rpm_per_rad_s;
constexpr float rad_s_per_rpm = 0.104719758f;
/// N m x us / g cm2 is 10 rad/s; in rpm.
constexpr float rpm_per_nm_us_per_g_cm2 = 95.4929658f;

/// A voltage jump larger than any supply can produce; more sub-steps than this
/// per period only stall the simulation.
constexpr float max_substeps = 1000.0f;

/// Unit phasors of the phase axes U, V, W (0, 120 and 240 degrees).
const std::array<std::complex<float>, 3> phase_axis{std::complex<float>(1.0f, 0.0f),
                                                    std::complex<float>(-0.5f, utils::sqrt3_over_2),
                                                    std::complex<float>(-0.5f, -utils::sqrt3_over_2)};

/// sum += x with Kahan's compensation term: single precision keeps every bit
/// of a long run of small steps.
void compensated_add(float& sum, float& compensation, float x) {
    const float y = x - compensation;
    const float t = sum + y;
    compensation = (t - sum) - y;
    sum = t;
}

/// A bridge duty's share of the bus current: a leg that is off carries none.
float bus_share(float current, float duty) { return std::isnan(duty) ? 0.0f : current * duty; }

}  // namespace

motor_model_t::motor_model_t() {
    bridge_u = nan_f;
    bridge_v = nan_f;
    bridge_w = nan_f;
}

void motor_model_t::check_hw_params(const motor_hw_params_t& hw) {
    if (hw.pole_pairs == 0) {
        APP_THROW(app_utils::Exception, "motor model: pole_pairs must be at least 1, got", hw.pole_pairs);
    }
    if (hw.gear_ratio == 0.0f || !std::isfinite(hw.gear_ratio)) {
        APP_THROW(app_utils::Exception, "motor model: gear_ratio must be a finite non-zero number, got", hw.gear_ratio);
    }
}

void motor_model_t::init(const motor_hw_params_t& hw_params, const initial_state_t& initial,
                         const env_state_t& environment) {
    check_hw_params(hw_params);
    hw = hw_params;
    env = environment;
    if (env.inertia.value() < hw.inertia.value()) env.inertia = hw.inertia;
    v_bus = env.v_supply.value();
    set_motor_position(initial.init_pos);
    set_motor_speed(initial.init_speed);
    motor_temp = initial.init_temp.value();
    stator_temp = initial.init_temp.value();
    motor_temp_compensation = 0.0f;
    stator_temp_compensation = 0.0f;
}

void motor_model_t::set_hw_params(const motor_hw_params_t& hw_params) {
    check_hw_params(hw_params);
    hw = hw_params;
}

void motor_model_t::update_phasor() { utils::fast_sincos_better(radian_t(e_angle), phasor); }

// --- One period ------------------------------------------------------------------

void motor_model_t::run_motor_simulation(microsecond_t dt) {
    const float dt_us = dt.value();
    bemf = e_speed * (hw.flux_linkage.value() * milli);

    float u = bridge_u;
    float v = bridge_v;
    float w = bridge_w;
    // Phases V and W of a motor turning the other way are wired crosswise.
    if (!hw.direct_rotation) std::swap(v, w);
    period_duty = {u, v, w};

    if (std::isnan(u) || std::isnan(v) || std::isnan(w)) {
        v_alpha_in = 0.0f;
        v_beta_in = 0.0f;
        run_electrical_dq(microsecond_t(0.0f));
        step_dt = dt_us;
        i_u = i_v = i_w = 0.0f;
        id = iq = 0.0f;
        vd = 0.0f;
        vq = bemf;
        run_mechanics(dt);
        calc_phase_values_from_dq();
        // The open terminals show the back-EMF.
        v_term_u = v_phase_u;
        v_term_v = v_phase_v;
        v_term_w = v_phase_w;
    } else if (!use_average_model) {
        run_switch_level(dt, u, v, w);
    } else {
        std::uint32_t sector = 0;
        space_vector_demodulation(u, v, w, sector, duty_alpha, duty_beta);
        const float new_alpha = duty_alpha / 1.5f * v_bus;
        const float new_beta = duty_beta / 1.5f * v_bus;
        float n = static_cast<float>(substeps);
        if (substeps <= 0) {
            const float volts =
                std::max(std::trunc(std::fabs(new_alpha - v_alpha_in)), std::trunc(std::fabs(new_beta - v_beta_in)));
            n = volts * static_cast<float>(1 - substeps) + 1.0f;
            if (std::isnan(n)) n = 1.0f;
            n = std::min(n, max_substeps);
        }
        v_alpha_in = new_alpha;
        v_beta_in = new_beta;
        const int count = static_cast<int>(n);
        step_dt = dt_us / static_cast<float>(count);
        for (int k = 0; k < count; ++k) {
            run_electrical_dq(microsecond_t(step_dt));
            run_mechanics(microsecond_t(step_dt));
        }
        calc_phase_values_from_dq();
        const float terminal = pwm_counting_down ? 0.0f : v_bus;
        v_term_u = terminal;
        v_term_v = terminal;
        v_term_w = terminal;
    }

    run_thermal(dt);
    if (!hw.direct_rotation) exchange_v_w_outputs();
}

void motor_model_t::exchange_v_w_outputs() {
    std::swap(i_v, i_w);
    std::swap(v_phase_v, v_phase_w);
    // The terminals belong to the bridge legs like the phase outputs.
    std::swap(v_term_v, v_term_w);
}

// --- Average-value model -------------------------------------------------------------

void motor_model_t::run_electrical_dq(microsecond_t h) {
    const float h_us = h.value();
    const float r = hw.res.value() * milli;
    const float lq = hw.lq.value();
    const float ld = calc_effective_ld().value();
    const float lq_h = lq * micro;
    const float ld_h = ld * micro;
    const float psi = hw.flux_linkage.value() * milli;
    const float w = e_speed;
    const float c = phasor.real();
    const float s = phasor.imag();

    vd = c * v_alpha_in + s * v_beta_in;
    vq = c * v_beta_in - s * v_alpha_in;
    const float id0 = id;
    const float iq0 = iq;
    id = id0 + (vd - r * id0 + w * lq_h * iq0) * h_us / ld;
    iq = iq0 + (vq - r * iq0 - w * ld_h * id0 - w * psi) * h_us / lq;
}

void motor_model_t::run_mechanics(microsecond_t h) {
    const float h_us = h.value();
    const float p = static_cast<float>(hw.pole_pairs);
    const float g = hw.gear_ratio;
    const float inertia = env.inertia.value();
    const float psi = hw.flux_linkage.value() * milli;
    const float ld = calc_effective_ld().value();
    const float lq = hw.lq.value();

    torque = 1.5f * p * (psi + (ld - lq) * micro * id) * iq;
    float load = torque * g + env.external_load.value();
    float beyond_brake = std::fabs(load) - env.brake_torque.value();
    if (beyond_brake < 0.0f) beyond_brake = 0.0f;
    load = load < 0.0f ? -beyond_brake : beyond_brake;

    // Compensated: a plain float sum of steps of a fraction of a radian loses
    // a few millionths of each, which adds up to turns over a day.
    compensated_add(e_angle, e_angle_compensation, e_speed * h_us * micro);
    update_phasor();

    if (std::fabs(load) <= env.stiction_torque.value() && std::fabs(motor_speed) <= 0.01f) {
        motor_speed = 0.0f;
        e_speed = 0.0f;
    } else {
        const float friction = env.friction.value();
        if (friction != 0.0f) motor_speed *= std::exp(-friction * h_us * 300.0f / (utils::pi_f * inertia));
        motor_speed += load * h_us / (g * inertia) * rpm_per_nm_us_per_g_cm2;
        e_speed = motor_speed * p * rad_s_per_rpm;
    }

    efficiency = p_mech / p_in;
    p_mech = torque * motor_speed * rad_s_per_rpm;
}

void motor_model_t::calc_phase_values_from_dq() {
    wrap_e_angle();
    const float c = phasor.real();
    const float s = phasor.imag();
    utils::inverse_park(id, iq, c, s, i_alpha, i_beta);
    utils::inverse_park(vd, vq, c, s, v_alpha, v_beta);
    utils::inverse_clarke(i_alpha, i_beta, i_u, i_v, i_w);
    utils::inverse_clarke(v_alpha, v_beta, v_phase_u, v_phase_v, v_phase_w);
    v_bus = env.v_supply.value();
    i_bus = bus_share(i_u, period_duty[0]) + bus_share(i_v, period_duty[1]) + bus_share(i_w, period_duty[2]);
    v_neutral = (v_phase_u + v_phase_v + v_phase_w) / 3.0f;
    p_in = v_bus * i_bus;
}

void motor_model_t::run_thermal(microsecond_t h) {
    // Each phase dissipates R i^2 of its own current, driven or freewheeling.
    p_copper = hw.res.value() * milli * (i_u * i_u + i_v * i_v + i_w * i_w);
    if (std::isnan(p_copper)) p_copper = 0.0f;
    const float loss_to_ambient = hw.heat_transfer.value() * (motor_temp - env.ambient_temp.value());
    const float change = (p_copper - loss_to_ambient) / hw.thermal_capacity.value() * (h.value() * micro);
    // A period's change is a few ulps of the temperature or less: plain sums
    // would round it away.
    compensated_add(motor_temp, motor_temp_compensation, change);
    compensated_add(stator_temp, stator_temp_compensation, 0.9f * change);
}

// --- Switch-level model ------------------------------------------------------------

void motor_model_t::run_switch_level(microsecond_t dt, float u, float v, float w) {
    // The phase currents are this model's state; after the last period they
    // were handed out in bridge order.
    if (!hw.direct_rotation) std::swap(i_v, i_w);
    run_3_phase_pwm_cycle(dt, pwm_counting_down, u, v, w);
    // Nothing else wraps the angle while the bridge stays on.
    wrap_e_angle();
}

void motor_model_t::run_3_phase_pwm_cycle(microsecond_t dt, bool counting_down, float u, float v, float w) {
    struct leg_t {
        float duty;
        std::uint64_t phase;
    };
    std::array<leg_t, 3> legs{{{u, 0}, {v, 1}, {w, 2}}};
    // Ascending by duty; equal duties keep the order U, V, W.
    std::stable_sort(legs.begin(), legs.end(), [](const leg_t& x, const leg_t& y) { return x.duty < y.duty; });
    const float period = dt.value();
    const float t0 = legs[0].duty * period;
    const float t1 = legs[1].duty * period;
    const float t2 = legs[2].duty * period;
    const std::uint64_t p0 = legs[0].phase;
    const std::uint64_t p1 = legs[1].phase;
    const std::uint64_t p2 = legs[2].phase;

    struct interval_t {
        float length;
        SwitchSequence pattern;
        std::uint64_t a, b, c;
    };
    const std::array<interval_t, 4> intervals{{
        {t0, SwitchSequence::ALL_LOW, p0, p1, p2},
        {t1 - t0, SwitchSequence::A_HIGH, p0, p1, p2},
        {t2 - t1, SwitchSequence::A_LOW, p2, p1, p0},
        {period - t2, SwitchSequence::ALL_HIGH, p0, p1, p2},
    }};
    if (counting_down) {
        for (auto it = intervals.rbegin(); it != intervals.rend(); ++it) {
            run_3_phase_sequence(microsecond_t(it->length), it->pattern, it->a, it->b, it->c);
        }
    } else {
        for (const interval_t& interval : intervals) {
            run_3_phase_sequence(microsecond_t(interval.length), interval.pattern, interval.a, interval.b, interval.c);
        }
    }
}

void motor_model_t::run_3_phase_sequence(microsecond_t h, SwitchSequence pattern, std::uint64_t a, std::uint64_t b,
                                         std::uint64_t c) {
    const float h_us = h.value();
    if (!(h_us > 0.0f)) return;
    if (a > 2 || b > 2 || c > 2) return;

    std::array<float*, 3> terminal{&v_term_u, &v_term_v, &v_term_w};
    std::array<float*, 3> current{&i_u, &i_v, &i_w};
    std::array<float*, 3> phase_voltage{&v_phase_u, &v_phase_v, &v_phase_w};
    const std::array<std::uint64_t, 3> phases{a, b, c};

    const float vbus = v_bus;
    std::array<float, 3> drive{0.0f, 0.0f, 0.0f};
    switch (pattern) {
        case SwitchSequence::ALL_LOW:
            *terminal[a] = *terminal[b] = *terminal[c] = 0.0f;
            break;
        case SwitchSequence::A_HIGH:
            *terminal[a] = vbus;
            *terminal[b] = 0.0f;
            *terminal[c] = 0.0f;
            drive = {-2.0f * vbus / 3.0f, vbus / 3.0f, vbus / 3.0f};
            break;
        case SwitchSequence::A_LOW:
            *terminal[a] = 0.0f;
            *terminal[b] = vbus;
            *terminal[c] = vbus;
            drive = {2.0f * vbus / 3.0f, -vbus / 3.0f, -vbus / 3.0f};
            break;
        case SwitchSequence::ALL_HIGH:
            *terminal[a] = *terminal[b] = *terminal[c] = vbus;
            break;
    }

    const float inductance = (hw.ld.value() + hw.lq.value()) / 2.0f;
    const float r = hw.res.value() * milli;
    for (std::size_t n = 0; n < 3; ++n) {
        const std::uint64_t k = phases[n];
        const float e = -bemf * (phasor / phase_axis[k]).imag();
        const float i = *current[k];
        const float di = (drive[n] - r * i - e) * h_us / inductance;
        *phase_voltage[k] = r * i + inductance * di / h_us + e;
        *current[k] = i + di;
    }

    const float cs = phasor.real();
    const float sn = phasor.imag();
    // The plant's own Clarke transform multiplies by 1/3 where the
    // controller's divides by 3: the two round apart, and the plant's trace
    // is pinned with this one.
    i_alpha = 0.33333334f * (2.0f * i_u - i_v - i_w);
    i_beta = utils::one_over_sqrt3 * (i_v - i_w);
    utils::park(i_alpha, i_beta, cs, sn, id, iq);
    v_alpha = 0.33333334f * (2.0f * v_phase_u - v_phase_v - v_phase_w);
    v_beta = utils::one_over_sqrt3 * (v_phase_v - v_phase_w);
    utils::park(v_alpha, v_beta, cs, sn, vd, vq);

    run_mechanics(h);
}

// --- Setters and getters -------------------------------------------------------------

// Taking a turn off an angle just beyond pi is exact (Sterbenz): the
// compensation term of the angle's sum holds on.
void motor_model_t::wrap_e_angle() {
    const float wrapped = utils::normalized_rad(e_angle);
    if (wrapped != e_angle && std::isfinite(e_angle)) {
        e_turns +=
            std::llround((static_cast<double>(e_angle) - static_cast<double>(wrapped)) / (2.0 * std::numbers::pi));
    }
    e_angle = wrapped;
    motor_pos = static_cast<float>(rotor_degrees() * (std::numbers::pi / 180.0));
}

void motor_model_t::set_e_degrees(double degrees) {
    double turns = std::floor((degrees + 180.0) / 360.0);
    // Not a number, or beyond any count a rotor reaches: the wrapping takes it.
    if (!(std::fabs(turns) < 1e18)) turns = 0.0;
    e_turns = static_cast<std::int64_t>(turns);
    e_angle = static_cast<float>((degrees - turns * 360.0) * (std::numbers::pi / 180.0));
    e_angle_compensation = 0.0f;
    // The rounding to a float may land on pi itself.
    wrap_e_angle();
    update_phasor();
}

void motor_model_t::set_motor_position(degree_t angle) {
    // e = p x rotor - offset, in double: a rotor set many turns away lands on
    // the same electrical angle as one set within the first turn.
    set_e_degrees(static_cast<double>(angle.value()) * static_cast<double>(hw.pole_pairs) -
                  static_cast<double>(hw.encoder_e_offset.value()));
}

void motor_model_t::set_phase(radian_t angle) {
    // The inverse of set_motor_position: the rotor follows the electrical
    // angle with the turns it holds.
    set_e_degrees(static_cast<double>(angle.value()) * (180.0 / std::numbers::pi));
}

void motor_model_t::set_motor_speed(rpm_t speed) {
    motor_speed = speed.value();
    e_speed = motor_speed * static_cast<float>(hw.pole_pairs) * rad_s_per_rpm;
}

void motor_model_t::set_e_speed(float e_speed_rad_s) {
    e_speed = e_speed_rad_s;
    motor_speed = e_speed / static_cast<float>(hw.pole_pairs) * rpm_per_rad_s;
}

rpm_t motor_model_t::get_motor_speed() const { return rpm_t(motor_speed); }

rpm_t motor_model_t::get_output_shaft_speed() const { return rpm_t(motor_speed / hw.gear_ratio); }

radian_t motor_model_t::get_phase() const { return radian_t(e_angle); }

rpm_t motor_model_t::get_e_speed() const { return rpm_t(e_speed * rpm_per_rad_s); }

double motor_model_t::rotor_degrees() const {
    const double electrical = static_cast<double>(e_turns) * 360.0 +
                              static_cast<double>(e_angle) * (180.0 / std::numbers::pi) +
                              static_cast<double>(hw.encoder_e_offset.value());
    return electrical / static_cast<double>(hw.pole_pairs);
}

degree_t motor_model_t::get_motor_pos() const { return degree_t(static_cast<float>(rotor_degrees())); }

degree_t motor_model_t::get_output_shaft_pos() const {
    return degree_t(static_cast<float>(rotor_degrees() / static_cast<double>(hw.gear_ratio)));
}

degree_t motor_model_t::get_absolute_angle() const {
    const degree_t angle = hw.encoder_on_rotor ? get_motor_pos() : get_output_shaft_pos();
    return hw.encoder_flipped ? -angle : angle;
}

double motor_model_t::get_absolute_angle_precise() const {
    const double rotor = rotor_degrees();
    const double angle = hw.encoder_on_rotor ? rotor : rotor / static_cast<double>(hw.gear_ratio);
    return hw.encoder_flipped ? -angle : angle;
}

degree_t motor_model_t::get_angle_in_turn() const {
    // The whole turns of the sensor's shaft are taken off in integers, so the
    // angle in the turn is as fine after a day as at the start: the count of
    // electrical turns is reduced modulo the electrical turns of one turn of
    // that shaft (p, or p x gear for a whole gear ratio).
    const double electrical_per_turn =
        static_cast<double>(hw.pole_pairs) * (hw.encoder_on_rotor ? 1.0 : static_cast<double>(hw.gear_ratio));
    std::int64_t turns = e_turns;
    const double whole = std::fabs(electrical_per_turn);
    if (whole == std::trunc(whole) && whole <= 2147483648.0) turns %= static_cast<std::int64_t>(whole);
    const double electrical = static_cast<double>(turns) * 360.0 +
                              static_cast<double>(e_angle) * (180.0 / std::numbers::pi) +
                              static_cast<double>(hw.encoder_e_offset.value());
    const auto angle = static_cast<float>(std::fmod(electrical / electrical_per_turn, 360.0));
    return degree_t(hw.encoder_flipped ? -angle : angle);
}

microhenry_t motor_model_t::calc_effective_ld() const {
    const float s = id < 0.0f ? -1.0f : 1.0f;
    return microhenry_t(hw.ld.value() * (1.0f - s * hw.mag_sat_frac));
}

}  // namespace vorn

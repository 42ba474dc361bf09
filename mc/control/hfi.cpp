// High-frequency injection of vorn::foc_controller_t: voltage pulses added
// to the modulation in the control interrupt, their current responses, the
// inductance profile of one electrical revolution evaluated on
// "control::hfi", and the tracking loops of the 45-degree and dq methods.
#include "mc/control/control_lock.hpp"
#include "mc/control/control_math.hpp"
#include "mc/control/foc_controller.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/sim_log.hpp"

#include <array>
#include <cmath>

namespace vorn {

namespace {

// The inductances ld and lq are held in microhenry and the times dt and t in microseconds; this
// factor brings both to SI units before they meet volts, amperes and hertz.
constexpr float micro = 1e-6f;
constexpr float inv_sqrt2 = 0.70710677f;
// 0.95 of the largest modulation inside the hexagon.
constexpr float max_injected_modulation = 0.8227241f;

// The 32 pulse directions of one electrical revolution.
struct direction_table_t {
    std::array<float, 32> cos{};
    std::array<float, 32> sin{};
    direction_table_t() {
        for (int k = 0; k < 32; ++k) {
            const double angle = 2.0 * 3.14159265358979323846 * k / 32.0;
            cos[k] = static_cast<float>(std::cos(angle));
            sin[k] = static_cast<float>(std::sin(angle));
        }
    }
};
// Built once for the finest setting; the 8 and 16 direction settings read the same table with a
// stride.
const direction_table_t directions;

float angle_distance(float a, float b) { return std::fabs(utils::angle_difference(radian_t(a), radian_t(b)).value()); }

bool is_45deg(mc_hfi_style style) { return style == mc_hfi_style::HFI_45deg || style == mc_hfi_style::HFI_45deg_V0V7; }

bool is_dq(mc_hfi_style style) {
    return style == mc_hfi_style::HFI_dqCoupling || style == mc_hfi_style::HFI_dqCoupling_V0V7;
}

}  // namespace

// A setting outside 0 to 2 falls back to _32, because the result is used as a shift count and must
// keep the stride a whole number.
int64_t foc_controller_t::hfi_setting_of(hfi_sample_t setting) {
    const auto index = static_cast<int64_t>(setting);
    return index < 0 || index > 2 ? static_cast<int64_t>(hfi_sample_t::_32) : index;
}

// Taken under the lock because the control interrupt works on the same fields. Everything measured
// so far is dropped, since an index stands for another direction once the count changes.
void foc_controller_t::update_hfi_samples(hfi_sample_t setting) {
    control_lock_t lock;
    const int64_t index = hfi_setting_of(setting);
    hfi_setting = index;
    // Settings 0, 1 and 2 give 8, 16 and 32 directions, with strides of 4, 2 and 1 through the
    // table.
    hfi_samples_n = uint64_t{8} << index;
    hfi_stride = 32 / hfi_samples_n;
    hfi_inductance.fill(0.0f);
    hfi_delta.fill(0.0f);
    hfi_index = 0;
    hfi_toggle = true;
    hfi_polarity = 1;
    hfi_dir_alpha = 0.0f;
    hfi_dir_beta = 0.0f;
    hfi_reference = std::numeric_limits<float>::quiet_NaN();
    hfi_angle = 0.0f;
    hfi_speed = 0.0f;
    hfi_count = 0;
    hfi_obs_time = 0.0f;
    hfi_votes = 0;
    hfi_pair_open = false;
}

// hfi_count rises once per evaluated revolution, not per pulse. With hfi_start_samples at zero the
// estimation counts as done from the start.
bool foc_controller_t::is_hfi_estimation_done() const { return hfi_count >= conf->hfi_start_samples; }

// The NaN reference marks that no pulse has been measured, so the next call makes no correction
// from a stale current. The toggle and hfi_pair_open decide in which half each method begins.
void foc_controller_t::start_new_pulse_pairs() {
    hfi_reference = std::numeric_limits<float>::quiet_NaN();
    hfi_toggle = true;
    hfi_pair_open = false;
}

// Leaves hfi_count and hfi_votes alone, so a finished start estimation stays finished unless
// reset_hfi_start_counters is called too.
void foc_controller_t::reset_hfi_detector() {
    hfi_last_inductance = std::numeric_limits<float>::quiet_NaN();
    hfi_response = std::numeric_limits<float>::quiet_NaN();
    start_new_pulse_pairs();
    hfi_index = 0;
    return_to_loop_freq();
}

void foc_controller_t::switch_to_hfi_start_freq() {
    const float start_freq = conf->hfi_freq_start.value() * 1000.0f;
    if (start_freq == loop_freq) return;
    if (update_freq(start_freq)) at_hfi_start_freq = true;
}

void foc_controller_t::return_to_loop_freq() {
    if (at_hfi_start_freq) update_freq(loop_freq);
}

// The two belong together: the votes are compared with half the number of counted revolutions.
void foc_controller_t::reset_hfi_start_counters() {
    hfi_count = 0;
    hfi_votes = 0;
}

float foc_controller_t::calc_hfi_voltage(float i) const {
    float v = conf->hfi_voltage_start.value();
    if (is_hfi_estimation_done()) {
        // The voltage grows with the current from the run value to the maximum. The lower end just
        // below zero keeps the input range from having no width, even with a phase_current_max of
        // zero.
        v = utils::linear_interp(std::fabs(i), -0.01f, conf->phase_current_max.value(), conf->hfi_voltage_run.value(),
                                 conf->hfi_voltage_max.value());
    }
    // What the modulation leaves of the voltage hexagon.
    const float limit = (1.0f - std::fabs(output_dutycycle)) * v_supply * utils::sqrt3_over_2 * 0.6666667f * 0.95f;
    // At 24 V and a duty cycle of 0.5 the limit is 0.5 x 24 x 0.5485, about 6.58 V.
    utils::truncate_number_abs(v, limit);
    return v;
}

// The chosen method adds its pulse to mod_alpha_next and mod_beta_next. With run_control_in_v7
// that sum is handed back at once; otherwise it is deferred, and the caller gets the plain
// modulation, or the one with the first pulse of a pair.
void foc_controller_t::apply_hfi_modulation(float dt, float& m_alpha, float& m_beta) {
    const float v = calc_hfi_voltage(iq_filter);
    // Volts to modulation: 2 V at a 24 V supply become 0.125.
    const float scale = 1.5f / v_supply;
    const float f_sw = get_switching_frequency_now();
    mod_alpha_next = m_alpha;
    mod_beta_next = m_beta;

    const mc_hfi_style style = conf->hfi_flavor;
    const bool done = is_hfi_estimation_done();
    bool keep_toggle = false;
    float out_alpha = m_alpha;
    float out_beta = m_beta;
    // The tracking methods only correct a known angle, so until the start estimation is done the
    // rotating pulses run instead. With an encoder the dq method need not wait.
    if (is_45deg(style) && done) {
        run_45deg_method(dt, v, scale, f_sw, keep_toggle);
    } else if (is_dq(style) && (done || conf->e_angle_sensor_mode == sensor_mode_t::ENCODER)) {
        run_dq_method(dt, v, scale, f_sw, keep_toggle);
    } else {
        run_rotating_pulses(v, scale, f_sw);
    }
    if (keep_toggle) {
        // The pair completes within this period: the outputs carry the first
        // pulse, the deferred half period the second.
        out_alpha += hfi_dir_out_alpha;
        out_beta += hfi_dir_out_beta;
    }

    utils::saturate_vector_2d(mod_alpha_next, mod_beta_next, max_injected_modulation);
    // A method that fits both pulses into one period must find the same half again on the next
    // call, so its toggle stays.
    if (!keep_toggle) hfi_toggle = !hfi_toggle;
    if (conf->run_control_in_v7) {
        m_alpha = mod_alpha_next;
        m_beta = mod_beta_next;
        return;
    }
    deferred_modulation = true;
    if (style == mc_hfi_style::HFI_45deg || style == mc_hfi_style::HFI_dqCoupling) {
        utils::saturate_vector_2d(out_alpha, out_beta, max_injected_modulation);
    }
    m_alpha = out_alpha;
    m_beta = out_beta;
}

// Two calls measure one direction. The call with the toggle off stores the current before the
// positive pulse acts and queues the negative one; the next call takes the response, moves on a
// direction and queues its positive pulse.
void foc_controller_t::run_rotating_pulses(float v, float scale, float f_sw) {
    const auto direction = [this](uint64_t j) {
        // With 8 directions the stride is 4, so j = 3 reads entry 12, which is 135 degrees.
        const uint64_t k = j * hfi_stride;
        return std::array<float, 2>{directions.cos[k], directions.sin[k]};
    };
    const auto inject = [this, scale](float volts, const std::array<float, 2>& u) {
        mod_alpha_next += volts * u[0] * scale;
        mod_beta_next += volts * u[1] * scale;
    };
    std::array<float, 2> u = direction(hfi_index);
    if (!hfi_toggle) {
        hfi_reference = u[0] * i_alpha + u[1] * i_beta;
        inject(-v, u);
        return;
    }
    if (std::isnan(hfi_reference)) {
        // The first pulse after a reset: the start estimation runs at its
        // own switching frequency. A pause that keeps the estimation's count
        // resumes at the loop frequency: nothing would switch it back.
        if (!is_hfi_estimation_done()) switch_to_hfi_start_freq();
        // hfi_index does not advance here: the same direction is measured by the two calls that
        // follow.
        inject(v, u);
        return;
    }
    hfi_cos = u[0];
    hfi_sin = u[1];
    const float delta = u[0] * i_alpha + u[1] * i_beta - hfi_reference;
    hfi_response = delta;
    hfi_delta[hfi_index] = delta;
    if (delta > 0.01f) {
        // A smaller response would give a meaningless inductance: the
        // direction keeps its previous value.
        const float inductance = v / (f_sw * delta) * 1e6f;
        hfi_inductance[hfi_index] = inductance;
        hfi_last_inductance = inductance;
    }
    hfi_index += 1;
    if (hfi_index >= hfi_samples_n) {
        hfi_index = 0;
        signal_hfi_thread();
    }
    // Read again after the index has moved, so the positive pulse goes along the direction that
    // the next two calls project on.
    u = direction(hfi_index);
    inject(v, u);
}

// Pulses lie 45 degrees from the estimated d axis, where the inverse inductance is midway between
// those of d and q. A deviation from that midpoint gives both size and sign of the angle error.
void foc_controller_t::run_45deg_method(float dt, float v, float scale, float f_sw, bool& keep_toggle) {
    const mc_hfi_style style = conf->hfi_flavor;
    // Inside the hysteresis band the last polarity holds, so a torque target near zero does not
    // make the pulse direction jump.
    if (std::fabs(iq_target) > conf->hfi_45deg_hyst.value()) hfi_polarity = iq_target >= 0.0f ? 1 : -1;
    hfi_dir_out_alpha = 0.0f;
    hfi_dir_out_beta = 0.0f;
    if (hfi_toggle) {
        // The reference is the current before this method's own positive
        // pulse: without one, the pair starts in the other half.
        if (!hfi_pair_open) return;
        hfi_reference = hfi_dir_alpha * i_alpha + hfi_dir_beta * i_beta;
        mod_alpha_next -= v * hfi_dir_alpha * scale;
        mod_beta_next -= v * hfi_dir_beta * scale;
        return;
    }
    const float delta = hfi_dir_alpha * i_alpha_early + hfi_dir_beta * i_beta_early - hfi_reference;
    hfi_response = delta;
    if (std::isnan(hfi_reference)) {
        // No pulse of this method measured yet: nothing to correct.
    } else if (using_observer) {
        // The loop is preloaded while the observer leads, so it can take over without a jump. The
        // sign is reversed because hfi_adjust_angle subtracts hfi_speed from the angle.
        hfi_speed = -e_speed_fast;
        hfi_angle = phase_observer;
        phase_hfi = phase_observer;
    } else {
        // Time between two corrections: a pair within one period corrects on each call, a pair
        // spread over two periods on every second call.
        const bool once_per_period = style == mc_hfi_style::HFI_45deg && !conf->run_control_in_v7;
        const float t = once_per_period ? dt : 2.0f * dt;
        const float inv_ld = 1.0f / (ld * micro);
        const float inv_lq = 1.0f / (lq * micro);
        // Equal inductances carry no angle information and would divide by zero; the angle is then
        // left as it is.
        if (inv_lq != inv_ld) {
            // With ld = 100 and lq = 200 the inverses are 10000 and 5000, the midpoint 7500. A
            // measured 8000 at positive polarity gives 500 / -5000 = -0.1, which moves the angle
            // forward, toward the d axis.
            const float error = static_cast<float>(hfi_polarity) *
                                (delta * f_sw / v - (0.5f * inv_ld + 0.5f * inv_lq)) / (inv_lq - inv_ld);
            hfi_adjust_angle(error, t);
        }
    }
    const float c = cos_phase;
    const float s = sin_phase;
    // At phase zero the direction is (0.707, 0.707) for positive polarity and (0.707, -0.707) for
    // negative. It is stored because later calls must project the current on the axis the pulse
    // was sent along.
    if (hfi_polarity > 0) {
        hfi_dir_alpha = (c - s) * inv_sqrt2;
        hfi_dir_beta = (c + s) * inv_sqrt2;
    } else {
        hfi_dir_alpha = (c + s) * inv_sqrt2;
        hfi_dir_beta = (s - c) * inv_sqrt2;
    }
    hfi_pair_open = true;
    if (conf->run_control_in_v7 || style == mc_hfi_style::HFI_45deg_V0V7) {
        mod_alpha_next += v * hfi_dir_alpha * scale;
        mod_beta_next += v * hfi_dir_beta * scale;
        return;
    }
    // Both pulses fall into this period and the other half of the toggle is not run, so the
    // reference for the next call is taken here, from the late sample.
    hfi_reference = hfi_dir_alpha * i_alpha_late + hfi_dir_beta * i_beta_late;
    hfi_dir_out_alpha = v * hfi_dir_alpha * scale;
    hfi_dir_out_beta = v * hfi_dir_beta * scale;
    mod_alpha_next -= v * hfi_dir_alpha * scale;
    mod_beta_next -= v * hfi_dir_beta * scale;
    late_sample_valid = true;
    keep_toggle = true;
}

// Pulses go along the estimated d axis and the response is read on q: with the right angle a d
// pulse leaves the q current alone, so the coupling measures the error. Unlike the 45-degree
// method, the positive pulse belongs to the half with the toggle on.
void foc_controller_t::run_dq_method(float dt, float v, float scale, float f_sw, bool& keep_toggle) {
    const mc_hfi_style style = conf->hfi_flavor;
    const float c = cos_phase;
    const float s = sin_phase;
    const auto q_of = [c, s](float a, float b) { return utils::park_q(a, b, c, s); };
    hfi_dir_out_alpha = 0.0f;
    hfi_dir_out_beta = 0.0f;
    if (!hfi_toggle) {
        hfi_reference = q_of(i_alpha, i_beta);
        mod_alpha_next -= v * c * scale;
        mod_beta_next -= v * s * scale;
        return;
    }
    const float delta = q_of(i_alpha_early, i_beta_early) - hfi_reference;
    hfi_response = delta;
    if (std::isnan(hfi_reference)) {
        // No pulse of this method measured yet: nothing to correct.
    } else if (using_observer) {
        hfi_speed = -e_speed_fast;
        hfi_angle = phase_observer;
    } else {
        const bool once_per_period = style == mc_hfi_style::HFI_dqCoupling && !conf->run_control_in_v7;
        const float t = once_per_period ? dt : 2.0f * dt;
        const float inv_ld = 1.0f / (ld * micro);
        const float inv_lq = 1.0f / (lq * micro);
        if (inv_lq != inv_ld) {
            // With ld = 100, lq = 200, 5 V and 20 kHz, a q response of 0.1 A gives 2000 / -25000 =
            // -0.08.
            const float error = delta * f_sw / (v * (inv_lq - inv_ld));
            hfi_adjust_angle(error, t);
        }
    }
    if (conf->run_control_in_v7 || style == mc_hfi_style::HFI_dqCoupling_V0V7) {
        mod_alpha_next += v * c * scale;
        mod_beta_next += v * s * scale;
        return;
    }
    hfi_reference = q_of(i_alpha_late, i_beta_late);
    hfi_dir_out_alpha = v * c * scale;
    hfi_dir_out_beta = v * s * scale;
    mod_alpha_next -= v * c * scale;
    mod_beta_next -= v * s * scale;
    late_sample_valid = true;
    keep_toggle = true;
}

// A proportional-integral loop with hfi_speed as its integral. From hfi_speed = 0, a gain of 0.3,
// an error of -0.1 and t = 50 make the integral -0.3 and the proportional part -120, so the angle
// rises by 120.3 x 50e-6, about 0.006 rad.
void foc_controller_t::hfi_adjust_angle(float error, float t) {
    const float g = conf->hfi_gain.value();
    hfi_speed += 10.0f * g * error;
    // The integral may not exceed the estimated speed; at standstill only the proportional part
    // moves the angle.
    utils::truncate_number_abs(hfi_speed, std::fabs(e_speed_fast));
    hfi_angle = utils::normalized_rad(hfi_angle - (4000.0f * g * error + hfi_speed) * (t * micro));
    phase_hfi = hfi_angle;
    // An encoder phase of 100 degrees, an offset of 20 and an injected angle of 90 give a new
    // offset of 30: it grows by what the encoder was ahead.
    if (conf->e_angle_sensor_mode == sensor_mode_t::ENCODER) {
        // The encoder offset follows the angle the injection finds.
        encoder_e_offset = utils::normalized_angle(::degree_t(phase_encoder * utils::deg_per_rad + encoder_e_offset -
                                                              phase_hfi * utils::deg_per_rad))
                               .value();
    }
}

void foc_controller_t::signal_hfi_thread() {
    thread_t* thread = hfi_thread_handle();
    if (thread == nullptr) return;
    // chEvtSignalI is an I-class call of ChibiOS, which must be made with the system locked.
    control_lock_t lock;
    chEvtSignalI(thread, hfi_event);
}

// Evaluates one full inductance profile. The second harmonic gives the axis, the previous angle
// picks one of its two ends, and during the start estimation the first harmonic votes on whether
// that end is the right one.
void foc_controller_t::hfi_thread_run_inside_loop() {
    const mc_hfi_style style = conf->hfi_flavor;
    // Once started, the tracking styles correct the angle in the interrupt; only HFI_ab goes on
    // taking it from the profile.
    if (style != mc_hfi_style::HFI_ab && is_hfi_estimation_done()) return;

    const auto bin = [this](int m, float& re, float& im) {
        const float* x = hfi_inductance.data();
        switch (hfi_samples_n) {
            case 8:
                m == 1 ? utils::fft8_bin1(x, re, im) : utils::fft8_bin2(x, re, im);
                break;
            case 16:
                m == 1 ? utils::fft16_bin1(x, re, im) : utils::fft16_bin2(x, re, im);
                break;
            default:
                m == 1 ? utils::fft32_bin1(x, re, im) : utils::fft32_bin2(x, re, im);
                break;
        }
    };
    float re2 = 0.0f, im2 = 0.0f;
    bin(2, re2, im2);
    // The second harmonic's minimum is the d axis, up to half a turn.
    hfi_angle_bin2 = -std::atan2(im2, re2) / 2.0f;
    float theta = hfi_angle_bin2 + utils::half_pi_f;
    // Staying at the end nearer to the last angle also keeps the votes comparable: they all judge
    // the same end as long as the rotor turns less than a quarter electrical turn between runs.
    if (angle_distance(theta + utils::pi_f, hfi_angle) < angle_distance(theta, hfi_angle)) theta += utils::pi_f;

    if (!is_hfi_estimation_done()) {
        hfi_count += 1;
        // The first harmonic, from the magnet's saturation, tells the north
        // pole from the south pole.
        float re1 = 0.0f, im1 = 0.0f;
        bin(1, re1, im1);
        hfi_angle_bin1 = -std::atan2(im1, re1);
        if (angle_distance(theta, hfi_angle_bin1) < angle_distance(theta + utils::pi_f, hfi_angle_bin1)) hfi_votes += 1;
        // Reached once per estimation, because the count passes this value only on the run that
        // completes it.
        if (hfi_count == conf->hfi_start_samples) {
            const uint16_t samples = conf->hfi_start_samples;
            if (::mock::log::enabled()) {
                ::mock::log::line("Estimation done from", ::degree_t(theta * 180.0f / utils::pi_f),
                                  "flip count:", hfi_votes, "/", samples, "@", ::mock::log::now());
            }
            const float start_freq = conf->hfi_freq_start.value() * 1000.0f;
            if (loop_freq != start_freq) update_freq(loop_freq);
            // With 10 samples, 5 votes are enough to turn the angle by half a turn. This must come
            // before the observer is seeded below.
            if (hfi_votes >= samples / 2u) theta += utils::pi_f;
            // The last pulses were rotating ones: a tracking method that
            // takes over starts its own pairs.
            if (style != mc_hfi_style::HFI_ab) start_new_pulse_pairs();
        }
    }
    if (is_hfi_estimation_done() && conf->e_angle_sensor_mode == sensor_mode_t::HFI_START) {
        // Hand-over to the observer.
        const float flux = conf->motor_flux_linkage.value();
        // The observer state is set to the magnet flux vector at the angle found, so it starts on
        // the rotor's angle.
        obs_x1 = flux * std::cos(theta);
        obs_x2 = flux * std::sin(theta);
    }
    hfi_angle = utils::normalized_rad(theta);
    phase_hfi = theta;
    report_inductances();
}

// hfi_plot_stride selects the mode: 0 sends nothing, a positive value every s-th direction, -1 one
// direction per run, and lower values the whole profile for a limited number of runs.
void foc_controller_t::report_inductances() {
    const int32_t s = hfi_plot_stride;
    const auto n = static_cast<uint8_t>(hfi_samples_n);
    if (s == 0) return;
    if (s >= 1) {
        // The moving offset fills the gaps over successive runs: with a stride of 4, offset 1
        // sends 1, 5, 9 and so on.
        for (uint64_t j = hfi_plot_offset % static_cast<uint64_t>(s); j < hfi_samples_n;
             j += static_cast<uint64_t>(s)) {
            owner().send_hfi_L(static_cast<uint8_t>(j), hfi_inductance[j]);
        }
        hfi_plot_offset = static_cast<uint8_t>(hfi_plot_offset + 1);
        return;
    }
    if (s == -1) {
        // The other modes raise the offset without regard to n, so it is brought back into the
        // table before it is used as an index.
        if (hfi_plot_offset >= n) hfi_plot_offset = 0;
        owner().send_hfi_L(hfi_plot_offset, hfi_inductance[hfi_plot_offset]);
        hfi_plot_offset = static_cast<uint8_t>(hfi_plot_offset + 1);
        return;
    }
    for (uint8_t j = 0; j < n; ++j) {
        owner().send_hfi_L(j, hfi_inductance[j]);
    }
    // The countdown ends at 0 and skips -1, which would go on sending single directions. Starting
    // from -5 the profile is sent four times.
    if (s == -2) {
        hfi_plot_stride = 0;
    } else {
        hfi_plot_stride = s + 1;
        // An idle motor makes no pulses, so the remaining profiles need the tracking mode, begun
        // with a fresh start estimation.
        if (control_mode == ControlMode::None) {
            reset_hfi_detector();
            reset_hfi_start_counters();
            control_mode = ControlMode::TrackHFI;
        }
    }
    hfi_plot_offset = static_cast<uint8_t>(hfi_plot_offset + 1);
}

}  // namespace vorn

// Alignment of the position sensor with the rotor: how many electrical turns
// make one encoder turn (the ratio), where the encoder's zero lies against
// the rotor's electrical zero (the offset), and the offset seen by
// high-frequency injection.
//
// The two rotation measurements impose a current vector at an angle of their
// own (`angle_override`) and let it pull the rotor along while they watch the
// encoder. They run on the firmware thread that executes a text command and
// sleep between their steps while the control interrupt follows the angle
// they write. On every exit the bridge stops, the angle is free again and
// the controller runs on its configuration of before, which then holds a zero
// encoder offset (and, after the ratio, a zero Lq - Ld) until the caller
// stores what it measured.
#include "mc/control/control_math.hpp"
#include "mc/control/foc_controller.hpp"
#include "mc/threads/printer.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include "app_utils/reflexio_view.hpp"

#include <array>
#include <cmath>

namespace vorn {

namespace {

using utils::deg_per_rad;
constexpr float third_turn = utils::two_pi_f / 3.0f;
// A full electrical turn in 500 steps of 1 ms.
constexpr float sync_step = utils::two_pi_f / 500.0f;
constexpr std::array<float, 2> directions{1.0f, -1.0f};
// A mean encoder turn per phase step below this (a ratio above 1200) is an
// encoder that did not follow the field, not a ratio.
constexpr float min_turn_per_step_deg = 0.1f;

double deg(float rad) { return static_cast<double>(rad * deg_per_rad); }

float wrapped_2pi(float a) {
    a = std::fmod(a, utils::two_pi_f);
    return a < 0.0f ? a + utils::two_pi_f : a;
}

float wrapped_difference(float a, float b) { return utils::angle_difference(radian_t(a), radian_t(b)).value(); }

// The common preparation of the rotation measurements and its undoing: the
// current `current` along the imposed angle 0, the device on a copy of the
// configuration with a zero encoder offset.
class imposed_field_t {
public:
    imposed_field_t(foc_controller_t& controller, vorn_mc_t& device, float current, bool zero_lq_ld_diff)
        : c_(controller), previous_(controller.conf), copy_(*controller.conf) {
        c_.angle_override = true;
        c_.override_angle = 0.0f;
        c_.iq_setpoint = 0.0f;
        c_.id_setpoint = current;
        c_.control_mode = ControlMode::Current;
        copy_.encoder_e_offset = ::degree_t(0.0f);
        if (zero_lq_ld_diff) copy_.motor_phase_lq_ld_diff = millihenry_t(0.0f);
        // Applied while the controller still runs on the live record, so that
        // it sees the offset change; the live record becomes the copy's twin.
        device.set_configuration(reflexio::reflexio_view<const vorn_mc_conf_t>(copy_));
        c_.conf = &copy_;
    }
    ~imposed_field_t() noexcept(false) {
        c_.apply_configuration(*previous_);
        c_.conf = previous_;
        c_.id_setpoint = 0.0f;
        c_.iq_setpoint = 0.0f;
        c_.angle_override = false;
        c_.stop_pwm();
    }
    imposed_field_t(const imposed_field_t&) = delete;
    imposed_field_t& operator=(const imposed_field_t&) = delete;

private:
    foc_controller_t& c_;
    const vorn_mc_conf_t* previous_;
    vorn_mc_conf_t copy_;
};

// One electrical turn of the imposed angle from 0, half a second long.
void turn_field_once(foc_controller_t& c) {
    for (int k = 1; k <= 500; ++k) {
        c.override_angle = wrapped_2pi(static_cast<float>(k) * sync_step);
        chThdSleepMilliseconds(1);
    }
}

void sync_rotation(foc_controller_t& c, bool verbose) {
    if (verbose) {
        vorn::comm::printf("position before sync rotation: encoder %.2f deg, phase %.2f deg", deg(c.phase_encoder),
                           deg(c.override_angle));
    }
    turn_field_once(c);
    if (verbose) {
        vorn::comm::printf("position after sync rotation: encoder %.2f deg, phase %.2f deg", deg(c.phase_encoder),
                           deg(c.override_angle));
    }
}

void print_direction_header(float direction) {
    vorn::comm::printf("------ rotating phase in iterations of %.2f deg", static_cast<double>(120.0f * direction));
}

}  // namespace

bool foc_controller_t::encoder_detect_ratio(float current, bool verbose, float& ratio) {
    vorn_mc_t::InputLock lock(owner());
    imposed_field_t field(*this, owner(), current, true);
    // The encoder's own angle: with the configured ratio the steps would
    // measure the true ratio divided by the configured one.
    encoder_e_ratio = 1.0f;

    int turns = 0;
    while (!owner().encoder().index_found()) {
        if (turns == 31) {
            if (verbose) vorn::comm::printf("Couldn't find index");
            return false;
        }
        turn_field_once(*this);
        ++turns;
    }
    if (verbose) vorn::comm::printf("Index found in %d steps", turns);
    sync_rotation(*this, verbose);
    chThdSleepMilliseconds(500);
    owner().stateSampler().start_sampling(SamplingMode::Immediate, 0, 50, SampleSendMode::NoSend, false);

    float sum_sin = 0.0f;
    float sum_cos = 0.0f;
    for (const float d : directions) {
        const float start = phase_encoder;
        print_direction_header(d);
        for (int i = 0; i < 10; ++i) {
            const float from = override_angle;
            const float encoder_from = phase_encoder;
            float moved = 0.0f;
            while (moved < third_turn) {
                moved = std::fmin(moved + sync_step, third_turn);
                override_angle = wrapped_2pi(from + d * moved);
                chThdSleepMilliseconds(1);
            }
            chThdSleepMilliseconds(300);
            const float turned = wrapped_difference(phase_encoder, encoder_from);
            // The first three steps of a direction only settle the rotor.
            if (i >= 3) {
                sum_sin += std::sin(d * turned);
                sum_cos += std::cos(d * turned);
            }
            if (verbose) {
                vorn::comm::printf("iteration %d encoder rotated %.2f deg (from %3.2f deg) - encoder %.2f deg", i,
                                   deg(turned), deg(encoder_from), deg(phase_encoder));
            }
            if (i >= 4 && std::fabs(wrapped_difference(phase_encoder, start)) < std::fabs(turned) / 2.0f) break;
        }
    }

    const float mean_deg = std::atan2(sum_sin, sum_cos) * deg_per_rad;
    if (!(std::fabs(mean_deg) >= min_turn_per_step_deg)) {
        vorn::comm::printf("Encoder did not follow the field: %.3f deg per phase step", static_cast<double>(mean_deg));
        return false;
    }
    ratio = std::round(120.0f / mean_deg);
    if (verbose) vorn::comm::printf("Detected ratio: %.2f", static_cast<double>(ratio));
    return true;
}

bool foc_controller_t::encoder_detect_offset(float current, bool verbose, float& offset, float ratio,
                                             uint64_t settle_ms, uint64_t steps) {
    if (steps == 0) {
        // N phase steps of 120 degrees make |ratio| electrical turns: one
        // encoder turn, whichever way the encoder counts.
        const float n = 3.0f * std::fabs(ratio);
        if (!(n >= 1.0f && n <= static_cast<float>(max_measurement_samples))) {
            vorn::comm::printf("Offset detection needs a finite encoder ratio of at least 1/3: %.2f",
                               static_cast<double>(ratio));
            return false;
        }
        steps = static_cast<uint64_t>(n);
    }

    // The detection outlasts the host's heartbeat: no host packet reaches the
    // device while it runs on the thread that would process them.
    vorn_mc_t::InputLock lock(owner());
    imposed_field_t field(*this, owner(), current, false);
    sync_rotation(*this, verbose);
    chThdSleepMilliseconds(static_cast<int64_t>(settle_ms));

    const float approach_step = third_turn / 100.0f;
    float sum_sin = 0.0f;
    float sum_cos = 0.0f;
    for (const float d : directions) {
        print_direction_header(d);
        for (uint64_t i = 0; i < steps; ++i) {
            const uint64_t k = d > 0.0f ? i : steps - i;
            const float target = static_cast<float>(k) * third_turn;
            while (!utils::step_towards(override_angle, target, approach_step)) {
                chThdSleepMilliseconds(4);
            }
            chThdSleepMilliseconds(static_cast<int64_t>(settle_ms));
            // A geared actuator turns for minutes: each step counts as a pulse.
            owner().heartbeat.reset();
            const float difference = wrapped_difference(phase_encoder, override_angle);
            sum_sin += std::sin(difference);
            sum_cos += std::cos(difference);
            if (verbose) {
                vorn::comm::printf("Ovr: %.2f deg/%.2f deg Diff: %.2f deg ph.over: %.2f ph.enc: %.2f", deg(target),
                                   static_cast<double>(static_cast<float>(steps) * 120.0f), deg(difference),
                                   deg(override_angle), deg(phase_encoder));
            }
        }
    }

    const float average = std::atan2(sum_sin, sum_cos) * deg_per_rad;
    if (verbose) vorn::comm::printf("Avg: %.2f", static_cast<double>(average));
    offset = utils::normalized_angle(::degree_t(average)).value();
    if (verbose) vorn::comm::printf("Offset detected: %.2f deg", static_cast<double>(offset));
    return true;
}

bool foc_controller_t::set_track_hfi(uint64_t samples, bool set) {
    hfi_tracking = !hfi_tracking;
    id_setpoint = 0.0f;
    iq_setpoint = 0.0f;
    owner().heartbeat.reset();

    if (samples == 0) {
        if (control_mode == ControlMode::None) {
            control_mode = ControlMode::TrackHFI;
            reset_hfi_detector();
            reset_hfi_start_counters();
        } else if (control_mode == ControlMode::TrackHFI && !hfi_tracking) {
            stop_pwm();
        }
        return true;
    }

    control_mode = ControlMode::TrackHFI;
    reset_hfi_detector();
    reset_hfi_start_counters();
    if (!hfi_tracking) return true;

    owner().stateSampler().start_sampling(SamplingMode::Immediate, 0, 0, SampleSendMode::NoSend, false);
    // The start estimation: hfi_start_samples revolutions of pulse pairs at
    // the start frequency.
    const float start_ms = static_cast<float>(conf->hfi_start_samples) * static_cast<float>(hfi_samples_n) * 2.0f /
                           conf->hfi_freq_start.value();
    chThdSleepMilliseconds(static_cast<int64_t>(start_ms) + 2);
    if (!is_hfi_estimation_done()) {
        vorn::comm::printf("HFI initial estimation timeout %d/%d cycles", static_cast<int>(hfi_count),
                           static_cast<int>(conf->hfi_start_samples));
        stop_pwm();
        hfi_tracking = false;
        return false;
    }

    owner().heartbeat.reset();
    const float kept_offset = encoder_e_offset;
    encoder_e_offset = 0.0f;
    float hfi_sin = 0.0f, hfi_cos = 0.0f;
    float enc_sin = 0.0f, enc_cos = 0.0f;
    float diff_sin = 0.0f, diff_cos = 0.0f;
    for (uint64_t k = 0; k < samples; ++k) {
        chThdSleepMilliseconds(1);
        owner().heartbeat.reset();
        hfi_sin += std::sin(hfi_angle);
        hfi_cos += std::cos(hfi_angle);
        enc_sin += std::sin(phase_encoder);
        enc_cos += std::cos(phase_encoder);
        diff_sin += std::sin(phase_encoder - hfi_angle);
        diff_cos += std::cos(phase_encoder - hfi_angle);
    }
    stop_pwm();
    hfi_tracking = false;

    const auto mean_deg = [](float s, float c) {
        return utils::normalized_angle(::degree_t(utils::fast_atan2(s, c) * deg_per_rad)).value();
    };
    const float offset = mean_deg(diff_sin, diff_cos);
    const float encoder_mean = mean_deg(enc_sin, enc_cos);
    const float hfi_mean = mean_deg(hfi_sin, hfi_cos);
    vorn::comm::printf("%s encoder offset: %.2f (flips: %d/%d); enc avg: %.2f; hfi avg: %.2f from %d samples",
                       set ? "Set" : "Detected", static_cast<double>(offset), static_cast<int>(hfi_votes),
                       static_cast<int>(hfi_count), static_cast<double>(encoder_mean), static_cast<double>(hfi_mean),
                       static_cast<int>(samples));
    encoder_e_offset = set ? offset : kept_offset;
    return true;
}

}  // namespace vorn

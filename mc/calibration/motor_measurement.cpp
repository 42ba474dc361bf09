// Measurement of the motor's electrical parameters by the field-oriented
// controller: phase resistance from the voltage that holds a standing
// current, inductance and its d/q difference from the response to rotating
// high-frequency pulses, and the controller's state dump.
//
// The routines run on the firmware thread that executes a text command and
// block it for their whole length; the control interrupt and the control
// threads keep running between their 1 to 10 ms sleeps. They take the
// device's input lock, so that no setpoint interferes and the heartbeat waits
// a minute, and leave the bridge stopped, the angle free and both set-points
// at 0 on every exit. Nothing is stored: the caller decides what to keep.
#include "mc/control/control_math.hpp"
#include "mc/control/foc_controller.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/threads/printer.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include "app_utils/enumatic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn {

namespace {

constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();

// Prints the device's fault, when it holds one, and says so.
bool fault_found(vorn_mc_t& device) {
    const FaultType fault = device.get_fault();
    if (fault == FaultType::NoFault) return false;
    device.printer().print("fault found: ", enumatic::to_string(fault));
    return true;
}

// Bin m (0 or 2) of the DFT of the first n samples of a revolution.
void revolution_bin(const std::array<float, 32>& x, uint64_t n, int m, float& re, float& im) {
    switch (n) {
        case 8:
            m == 0 ? utils::fft8_bin0(x.data(), re, im) : utils::fft8_bin2(x.data(), re, im);
            break;
        case 16:
            m == 0 ? utils::fft16_bin0(x.data(), re, im) : utils::fft16_bin2(x.data(), re, im);
            break;
        default:
            m == 0 ? utils::fft32_bin0(x.data(), re, im) : utils::fft32_bin2(x.data(), re, im);
            break;
    }
}

// Leaves the motor free on every exit of a measurement: set-points 0, angle
// free, bridge stopped.
class free_motor_on_exit_t {
public:
    explicit free_motor_on_exit_t(foc_controller_t& controller) : c_(controller) {}
    ~free_motor_on_exit_t() noexcept(false) {
        c_.id_setpoint = 0.0f;
        c_.iq_setpoint = 0.0f;
        c_.angle_override = false;
        c_.stop_pwm();
    }
    free_motor_on_exit_t(const free_motor_on_exit_t&) = delete;
    free_motor_on_exit_t& operator=(const free_motor_on_exit_t&) = delete;

private:
    foc_controller_t& c_;
};

}  // namespace

float foc_controller_t::measure_resistance(float current, uint64_t samples) {
    vorn_mc_t::InputLock lock(owner());
    free_motor_on_exit_t free_motor(*this);

    // The d-axis current pulls the rotor to electrical angle 0 and holds it
    // there: no torque, no motion, only the resistive drop remains.
    angle_override = true;
    override_angle = 0.0f;
    id_setpoint = 0.0f;
    iq_setpoint = 0.0f;
    control_mode = ControlMode::Current;
    owner().stateSampler().start_sampling(SamplingMode::Immediate, 0, 10, SampleSendMode::NoSend, false);

    const float ramp_step = std::fabs(current) / 100.0f;
    while (std::fabs(id_setpoint - current) > 0.001f) {
        utils::step_towards(id_setpoint, current, ramp_step);
        if (fault_found(owner())) return not_a_number;
        chThdSleepMilliseconds(1);
    }
    chThdSleepMilliseconds(500);
    if (std::fabs(id_setpoint - id) > 0.1f) {
        vorn::comm::printf("failed ramping current to %.2f A: %.2f A", static_cast<double>(id_setpoint),
                           static_cast<double>(id));
        return not_a_number;
    }

    {
        utils::sys_lock_scope_t scope;
        run_ticks = 0;
        i_abs_sum = 0.0f;
        v_abs_sum = 0.0f;
    }
    for (uint64_t waited = 0; run_ticks < samples && waited <= samples; ++waited) {
        chThdSleepMilliseconds(1);
        if (fault_found(owner())) return not_a_number;
    }

    print_state();
    vorn::comm::printf("duty cycle  %.2f", static_cast<double>(owner().get_output_dutycycle()));
    vorn::comm::printf("current set %.2f A", static_cast<double>(current));
    stop_pwm();
    id_setpoint = 0.0f;
    iq_setpoint = 0.0f;
    angle_override = false;

    if (run_ticks < samples) {
        vorn::comm::printf("failed to collect samples: %d < %d", static_cast<int>(run_ticks),
                           static_cast<int>(samples));
        return not_a_number;
    }
    const float ticks = static_cast<float>(run_ticks);
    const float current_avg = i_abs_sum / ticks;
    const float voltage_avg = v_abs_sum / ticks;
    vorn::comm::printf("current_avg %.3f A", static_cast<double>(current_avg));
    vorn::comm::printf("voltage_avg %.3f V", static_cast<double>(voltage_avg));
    const float resistance = voltage_avg / current_avg;
    vorn::comm::printf("Measured R: %.3f Ohm (I=%.3f A, %d samples)\n", static_cast<double>(resistance),
                       static_cast<double>(current), static_cast<int>(run_ticks));
    return resistance;
}

float foc_controller_t::measure_inductance(float duty, uint64_t rounds, float* ripple, float* lq_ld_diff) {
    // The injection runs on a private copy of the configuration; the one the
    // controller ran on comes back, applied again, on every exit.
    const vorn_mc_conf_t* const previous = conf;
    vorn_mc_conf_t copy = *previous;
    conf = &copy;
    struct restore_t {
        foc_controller_t& c;
        const vorn_mc_conf_t* previous;
        ~restore_t() noexcept(false) {
            c.conf = previous;
            c.apply_configuration(*previous);
        }
    } restore{*this, previous};

    vorn_mc_t::InputLock lock(owner());
    free_motor_on_exit_t free_motor(*this);
    stop_pwm();
    // The pulses measure the motor where it stands.
    override_angle = get_phase();
    angle_override = true;
    id_setpoint = 0.0f;
    iq_setpoint = 0.0f;
    control_mode = ControlMode::Current;

    // One pulse amplitude from the start on: duty x Vin / sqrt(3).
    const float amplitude = duty * owner().get_input_voltage_filtered() * (2.0f / 3.0f) * utils::sqrt3_over_2;
    copy.e_angle_sensor_mode = sensor_mode_t::HFI;
    copy.hfi_flavor = mc_hfi_style::HFI_ab;
    copy.hfi_voltage_start = volt_t(amplitude);
    copy.hfi_voltage_run = volt_t(amplitude);
    copy.hfi_voltage_max = volt_t(amplitude);
    copy.hfi_speed_threshold = rpm_t(20000.0f);
    copy.foc_loop_freq = hertz_t(std::fmin(copy.foc_loop_freq.value(), 30000.0f));
    copy.hfi_freq_start = kilohertz_t(copy.foc_loop_freq.value() / 1000.0f);
    copy.hfi_samples = hfi_sample_t::_32;
    apply_configuration(copy);
    chThdSleepMilliseconds(1);
    control_mode = ControlMode::TrackHFI;
    reset_hfi_detector();
    reset_hfi_start_counters();

    for (int waited = 0; hfi_count == 0; ++waited) {
        if (waited > 100) {
            vorn::comm::printf("failed HFI init");
            return not_a_number;
        }
        chThdSleepMilliseconds(1);
    }

    float inductance_sum = 0.0f;
    float ripple_sum = 0.0f;
    float difference_sum = 0.0f;
    for (uint64_t k = 0; k < rounds; ++k) {
        if (owner().get_fault() != FaultType::NoFault) return not_a_number;
        chThdSleepMilliseconds(10);
        float re = 0.0f, im = 0.0f;
        revolution_bin(hfi_inductance, hfi_samples_n, 0, re, im);
        inductance_sum += re;
        revolution_bin(hfi_delta, hfi_samples_n, 0, re, im);
        ripple_sum += re;
        // The second harmonic over an electrical turn swings by (Lq - Ld) / 4.
        revolution_bin(hfi_inductance, hfi_samples_n, 2, re, im);
        difference_sum += 4.0f * std::sqrt(re * re + im * im);
    }
    stop_pwm();
    const float n = static_cast<float>(rounds);
    if (ripple != nullptr) *ripple = ripple_sum / n;
    if (lq_ld_diff != nullptr) *lq_ld_diff = difference_sum / n;
    return inductance_sum / n;
}

float foc_controller_t::measure_inductance_current(float ripple, uint64_t rounds, float* lq_ld_diff) {
    // The smallest duty of 0.02 x 1.5^k below 0.5 whose ripple reaches the
    // target; the last probe when none does.
    float duty = 0.02f;
    float chosen = 0.0f;
    while (duty < 0.5f) {
        float measured = 0.0f;
        measure_inductance(duty, 1, &measured, nullptr);
        chosen = duty;
        if (measured >= ripple) break;
        duty *= 1.5f;
    }
    return measure_inductance(chosen, rounds, nullptr, lq_ld_diff);
}

bool foc_controller_t::measure_res_ind(float& resistance, float& inductance, float* lq_ld_diff, uint64_t samples) {
    // The measurements run on the current-loop gains the device controls the
    // motor with. Gains of 0.001 ohm and 1 ohm/s would leave a loop whose time
    // constant is R / ki (0.7 s for a 0.7 ohm motor): the current would not
    // settle within the resistance measurement's half second, and every
    // probe would fail.
    const float half_max = conf->phase_current_max.value() / 2.0f;

    // The test current: the first of 0.5 A x 1.5^k that drops more than 1 V,
    // half the phase maximum when none below it does.
    float current = 0.5f;
    while (current < half_max) {
        const float r = measure_resistance(current, 20);
        if (current * r > 1.0f) break;
        current *= 1.5f;
    }
    if (!(current < half_max)) current = 0.0f;
    if (current < 0.01f) current = half_max;

    resistance = measure_resistance(current, samples);
    vorn::comm::printf("measured resistance: %.3f Ohm", static_cast<double>(resistance));
    inductance = measure_inductance_current(current, std::max<uint64_t>(1, samples / 10), lq_ld_diff);
    vorn::comm::printf("measured inductance: %.3f uH", static_cast<double>(inductance));
    return true;
}

void foc_controller_t::print_state() const {
    const auto line = [](const char* format, float value) { vorn::comm::printf(format, static_cast<double>(value)); };
    line("mod d:        %.2f", mod_d);
    line("mod q:        %.2f", mod_q);
    line("duty:         %.2f", output_dutycycle);
    line("vd:           %.2f", vd);
    line("vq:           %.2f", vq);
    line("e-angle:      %.2f", phase);
    line("v_alpha:      %.2f", v_alpha);
    line("v_beta:       %.2f", v_beta);
    line("id:           %.2f", id);
    line("iq:           %.2f", iq);
    line("id_filter:    %.2f", id_filter);
    line("iq_filter:    %.2f", iq_filter);
    line("id_target:    %.2f", id_target);
    line("iq_target:    %.2f", iq_target);
    line("i_abs:        %.2f", i_abs);
    line("i_abs_filter: %.2f", i_abs_filter);
    line("obs_x1:       %.2f", obs_x1);
    line("obs_x2:       %.2f", obs_x2);
    line("vd_int:       %.2f", vd_int);
    line("vq_int:       %.2f\n", vq_int);
}

}  // namespace vorn

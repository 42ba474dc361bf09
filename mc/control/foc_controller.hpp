// vorn::foc_controller_t: the field-oriented motor controller of one
// actuator.
//
// Its work runs in four contexts of the device:
// - the control interrupt (the regular ADC handler, once per PWM period with
//   `run_control_in_v7`, else on the counting-down half only): phase currents
//   and voltages, the encoder's electrical angle, the current references and
//   current loop of foc_core_t while running, gate pre-charging and observer
//   tracking while stopped, the speed estimates, then the device core's hook;
// - "control::foc", every 1 ms: the automatic stop of the current modes, the
//   sensorless open-loop start, run-time sums and the observer gain schedule;
// - "control::pid", at the PID rate: the speed and position loops
//   (speed_position_control.cpp);
// - "control::hfi", woken each revolution of injected pulses: the inductance
//   evaluation of high-frequency injection (hfi.cpp).
//
// Units as in foc_core_t: electrical angles in radians within [-pi, pi),
// electrical speeds in rad/s (e-rpm at the getters), inductances in uH, the
// control period in us, modulation dimensionless. Output speeds are rpm and
// output positions degrees of the output shaft, as vorn_mc_t reports them.
//
// The loop frequency the PWM timer runs at is kept by the controller: a
// configured frequency the timer cannot run at (0, negative, above the timer
// clock, or so low that the period does not fit the timer) is refused with a
// console line, and the previous frequency stays, as does the PID period.
//
// Threads: one controller per device, a member of its components. Set-points
// are plain stores from the firmware threads (command handling, injected
// tasks); the interrupt reads them. `init`, `stop_pwm` and
// `update_hfi_samples` take the system lock; `stop_pwm_isr` is for callers
// that hold it or run in interrupt context. All contexts are fibers of the
// device's sim thread, which switch only where they block.
#pragma once

#include "comm/records/vorn_mc_conf.hpp"
#include "comm/vorn_enums.hpp"
#include "mc/control/foc_core.hpp"
#include "mc/hw/chrono_timer.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include <array>
#include <cstdint>
#include <limits>

struct current_limits_t;

namespace vorn {

class vorn_mc_t;

class foc_controller_t : public foc_core_t<foc_controller_t> {
public:
    static constexpr uint32_t gate_charge_steps = 19;
    static constexpr int64_t foc_thread_period_us = 1000;
    static constexpr uint8_t hfi_event = 1;
    // The most samples, rounds or steps a measurement takes: beyond 2^24 its
    // single-precision sums stop counting.
    static constexpr uint64_t max_measurement_samples = uint64_t{1} << 24;

    // `owner` is the device core the controller serves: its ADC and encoder
    // adapters, current limits and filtered readings are the controller's
    // inputs, its output-shaft conventions turn the outer loops' set-points
    // into electrical ones, and it takes the control interrupt's hook, the
    // measurements' input lock and the HFI reports.
    explicit foc_controller_t(vorn_mc_t& owner) : owner_(&owner) {}

    // --- Life cycle ---
    void init(const vorn_mc_conf_t* configuration);
    void deinit();
    // Called with the new record before it replaces the live one.
    void apply_configuration(const vorn_mc_conf_t& new_conf);
    void apply_pid_control_freq(const vorn_mc_conf_t& configuration);
    // The console text of a configuration whose loop or PID frequency the
    // controller refuses, else null.
    static const char* frequency_error(const vorn_mc_conf_t& configuration);
    // The PWM timer's top at `f` Hz, 0 when the timer cannot run at it.
    static uint32_t timer_top(float f);

    // --- Set-points ---
    void set_dutycycle(float duty);
    void set_speed_target(float rpm);
    void set_position_target(float degrees);
    void set_current(float iq, float id);
    void set_brake_current(float i);
    void set_lockbrake(float i);
    void set_openloop(float i, float rpm);
    void set_openloop_phase(float i, float degrees);
    void set_openloop_duty(float duty, float rpm);
    void set_openloop_duty_phase(float duty, float degrees);

    // --- PWM ---
    void start_pwm();
    void stop_pwm();
    void stop_pwm_isr();
    void update_gates_charging();
    // Switches the PWM timer to `f` Hz; false (and nothing changes) when the
    // timer cannot run at it.
    bool update_freq(float f);

    // --- Interrupt handlers and thread bodies ---
    void adc_interrupt_handler();
    void tim_sample_interrupt_handler();
    void timer_thread_run_inside_loop();
    void pid_thread_run_inside_loop();
    void hfi_thread_run_inside_loop();
    void signal_hfi_thread();

    // --- Speed and position loops ---
    void run_pid_control_speed(float dt);
    void run_pid_control_pos(float dt);

    // --- High-frequency injection ---
    void update_hfi_samples(hfi_sample_t setting);
    // The samples setting the injection uses for a configured one: a value
    // outside the table would index past the 32 directions and is taken as
    // "32".
    static int64_t hfi_setting_of(hfi_sample_t setting);
    float calc_hfi_voltage(float i) const;
    void apply_hfi_modulation(float dt, float& m_alpha, float& m_beta);
    void hfi_adjust_angle(float error, float t);
    bool is_hfi_estimation_done() const;
    void reset_hfi_detector();
    void reset_hfi_start_counters();

    // --- Measurements of the motor and of the encoder's alignment
    // (mc/calibration/). Each runs on the firmware thread that executes a
    // text command and blocks it, sleeping while the control interrupt and
    // the control threads go on; they report through vorn::comm::printf. ---
    // Phase resistance (ohm) from the voltage that holds `current` on the d
    // axis at electrical angle 0, averaged over `samples` 1 ms passes; NaN on
    // failure.
    float measure_resistance(float current, uint64_t samples);
    // Mean phase inductance (uH) from rotating HFI pulses at `duty` of the
    // supply, over `rounds` rounds of 10 ms; NaN on failure. Optional
    // outputs: the mean current ripple (A) and Lq - Ld (uH).
    float measure_inductance(float duty, uint64_t rounds, float* ripple, float* lq_ld_diff);
    // The inductance, measured at the smallest probed duty whose ripple
    // reaches `ripple` (A).
    float measure_inductance_current(float ripple, uint64_t rounds, float* lq_ld_diff);
    // Resistance at a test current that drops at least 1 V, then inductance;
    // a failed step leaves NaN in its output. Always true.
    bool measure_res_ind(float& resistance, float& inductance, float* lq_ld_diff, uint64_t samples);
    // 20 lines of the controller's state.
    void print_state() const;
    // Electrical turns per encoder turn, from the encoder's turn for phase
    // steps of 120 degrees in both directions; false without an index or
    // when the encoder did not follow the field.
    bool encoder_detect_ratio(float current, bool verbose, float& ratio);
    // Electrical offset of the encoder (degrees, [0, 360)) over `steps` phase
    // steps of 120 degrees each way (0: one encoder turn of `ratio`).
    bool encoder_detect_offset(float current, bool verbose, float& offset, float ratio, uint64_t settle_ms,
                               uint64_t steps);
    // HFI tracking: `samples` 0 toggles continuous tracking; otherwise
    // compares the HFI angle with the encoder's over `samples` 1 ms readings
    // and, with `set`, takes the difference as the run-time encoder offset.
    bool set_track_hfi(uint64_t samples, bool set);

    // --- What foc_core_t takes from the controller ---
    const current_limits_t& current_limits() const;
    float motor_temp_filtered() const;
    bool is_running() const { return control_mode != ControlMode::None && !is_charging_gates(); }
    float get_switching_frequency_now() const;
    uint32_t pwm_top() const;
    void update_duty(uint32_t a, uint32_t b, uint32_t c);
    int32_t phase_voltage_counts(std::size_t k) const;

    // --- Getters ---
    ControlMode get_control_mode() const { return control_mode; }
    const std::array<float, 3>& get_phase_currents() const { return phase_currents; }
    float get_output_dutycycle() const { return output_dutycycle; }
    float get_position_target() const { return position_target; }
    float get_speed_target() const { return speed_target; }
    float get_e_speed() const { return e_speed * utils::rpm_per_rad_s; }
    float get_e_speed_fast() const { return e_speed_fast * utils::rpm_per_rad_s; }
    float get_e_speed_faster() const { return e_speed_faster * utils::rpm_per_rad_s; }
    bool is_using_observer() const { return using_observer; }
    float get_abs_motor_current() const { return i_abs; }
    float get_abs_motor_current_filtered() const { return i_abs_filter; }
    float get_abs_motor_current_unbalance() const;
    float get_abs_motor_voltage() const;
    float get_tot_current_directional() const { return iq; }
    float get_tot_current_directional_filtered() const { return iq_filter; }
    float get_iq() const { return iq; }
    float get_id() const { return id; }
    float get_vd() const { return vd; }
    float get_vq() const { return vq; }
    float get_tot_current_in() const { return tot_current_in; }
    float get_tot_current_in_filtered() const { return tot_current_in; }
    float get_tot_current() const { return vq < 0.0f ? -iq : iq; }
    float get_tot_current_filtered() const { return vq < 0.0f ? -iq_filter : iq_filter; }
    float get_phase() const;
    float get_phase_observer() const;
    float get_phase_encoder() const;
    float get_phase_hfi() const;
    float get_last_adc_meas_duration() const { return last_adc_meas_duration; }
    float get_last_adc_isr_duration() const { return last_adc_isr_duration; }
    float get_last_tim_update_duration() const { return last_tim_update_duration; }
    bool is_charging_gates() const { return gate_charge_count < gate_charge_steps; }
    float get_sampling_period() const;
    float get_sampling_frequency_now() const;
    float get_floored_v_supply() const;
    // The loop frequency asked of the PWM timer, Hz: the configured
    // foc_loop_freq, or, when the timer refused that, the one asked before
    // (30 kHz at first). The timer runs at the frequency of its whole count,
    // at or just above this one (30.002 kHz for 30 kHz), and at
    // hfi_freq_start while the HFI start estimation injects;
    // get_switching_frequency_now reads what it runs at.
    float get_loop_frequency() const { return loop_freq; }
    int64_t get_pid_period() const { return pid_period_us; }

    // --- State (foc_core_t holds the rest) ---
    float pll_phase = 0.0f;
    float hfi_angle_bin1 = 0.0f;
    float hfi_angle_bin2 = 0.0f;
    float hfi_cos = std::numeric_limits<float>::quiet_NaN();
    float hfi_sin = std::numeric_limits<float>::quiet_NaN();
    float hfi_last_inductance = std::numeric_limits<float>::quiet_NaN();  ///< uH
    float hfi_response = std::numeric_limits<float>::quiet_NaN();         ///< A
    float current_sum = 0.0f;
    float mod_alpha_next = 0.0f;
    float mod_beta_next = 0.0f;
    uint64_t run_ticks = 0;
    float i_abs_sum = 0.0f;
    float v_abs_sum = 0.0f;
    float last_phase = 0.0f;
    float e_speed_raw = 0.0f;
    float e_speed_faster = 0.0f;
    float speed_target = 0.0f;      ///< rpm
    float encoder_e_offset = 0.0f;  ///< degrees

    // Speed and position loops.
    float speed_p = 0.0f;
    float speed_i = 0.0f;
    float speed_d = 0.0f;
    float speed_prev_error = 0.0f;  ///< rpm
    float speed_d_filtered = 0.0f;
    float position_target = 0.0f;  ///< degrees
    float position_p = 0.0f;
    float position_i = 0.0f;
    float position_d = 0.0f;
    float position_prev_error = 0.0f;  ///< degrees
    float position_d_filtered = 0.0f;
    /// degrees; in double like the position it keeps, whose float would step
    /// by more than the loop resolves after many turns
    double position_prev = 0.0;
    float error_hold_time = 0.0f;     ///< us
    float position_hold_time = 0.0f;  ///< us
    float position_dp_filtered = 0.0f;

    float encoder_e_ratio = 1.0f;

    // High-frequency injection: reset as one block by update_hfi_samples.
    int64_t hfi_setting = static_cast<int64_t>(hfi_sample_t::_32);
    uint64_t hfi_samples_n = 32;
    uint64_t hfi_stride = 1;
    std::array<float, 32> hfi_inductance{};  ///< uH
    std::array<float, 32> hfi_delta{};       ///< A
    uint64_t hfi_index = 0;
    bool hfi_toggle = true;
    int32_t hfi_polarity = 1;
    float hfi_dir_alpha = 0.0f;
    float hfi_dir_beta = 0.0f;
    float hfi_reference = std::numeric_limits<float>::quiet_NaN();  ///< A
    float hfi_angle = 0.0f;
    float hfi_speed = 0.0f;
    uint64_t hfi_count = 0;
    float hfi_obs_time = 0.0f;  ///< us
    uint64_t hfi_votes = 0;

    bool deferred_modulation = false;
    uint8_t hfi_plot_offset = 0;
    int32_t hfi_plot_stride = 0;
    float last_adc_meas_duration = 0.0f;  ///< us
    float last_tim_update_duration = 0.0f;
    float last_adc_isr_duration = 0.0f;
    uint32_t gate_charge_count = 0;
    chrono_timer::StopWatch pid_stopwatch;

    // The phase currents of this interrupt from the ADC, saturated phases
    // rebuilt when model_current_extrap is set.
    void read_current_measurements(float dt);

private:
    void calc_expected_currents(float dt, std::array<float, 3>& expected) const;
    void track_while_stopped(float dt, bool counting_up);
    void update_speed_estimates(float dt);
    void run_rotating_pulses(float v, float scale, float f_sw);
    void run_45deg_method(float dt, float v, float scale, float f_sw, bool& keep_toggle);
    void run_dq_method(float dt, float v, float scale, float f_sw, bool& keep_toggle);
    void report_inductances();
    // The next injected pulse begins a new pair: no reference measured yet.
    void start_new_pulse_pairs();
    // The start estimation injects at hfi_freq_start; the PWM timer returns
    // to the loop frequency when the estimation ends and whenever the
    // injection pauses.
    void switch_to_hfi_start_freq();
    void return_to_loop_freq();
    void start_threads();
    static thread_t* hfi_thread_handle();
    vorn_mc_t& owner() const { return *owner_; }

    vorn_mc_t* owner_;

    // The first pulse of a 45-degree or dq pair when both pulses fall in one
    // control period: added to the outputs.
    float hfi_dir_out_alpha = 0.0f;
    float hfi_dir_out_beta = 0.0f;
    // The 45-degree method injected its positive pulse: the next half may
    // take the pair's reference.
    bool hfi_pair_open = false;
    // The loop frequency in effect and the PID period in effect.
    float loop_freq = 30000.0f;
    // The PWM timer runs at hfi_freq_start for the start estimation.
    bool at_hfi_start_freq = false;
    int64_t pid_period_us = foc_thread_period_us;
};

}  // namespace vorn

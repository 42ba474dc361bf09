// vorn::vorn_mc_t: the central object of the actuator firmware, and the
// device components it refers to.
//
// It owns the live configuration, the state-feed snapshot (with the filtered
// analog readings), the fault state with its countdown and history, the
// effective current limits, the host heartbeat and the charge and energy
// counters. It starts the device (`init`), is called from the controller's
// control interrupt on every control period (`on_adc_interrupt`), applies and
// stores configurations, and couples the firmware to its own plant copy when
// the simulation asks for it. Faults, limits and the 1 ms checks are in
// faults.cpp; setpoints, heartbeat and the state feed in control_modes.cpp.
//
// Conventions between the motor's electrical frame and the output shaft,
// all from the live configuration: `gear_ratio` is rotor turns per output turn
// (negative when the gear stage reverses the rotation); `invert_direction`
// reverses the user's rotation convention; the encoder sits on the rotor when
// `encoder_on_rotor` is not 0, else on the output shaft, and counts the other
// way round when `encoder_flipped`.
//
// Threads: everything here belongs to one simulated device and lives in
// thread-local storage of its sim thread (`vorn::vorn_mc`, its components and
// its thread objects, built together on first use). The control interrupt,
// the firmware threads ("control::checks", "control::feed", the transports'
// processing threads) and injected tasks are fibers of that thread that switch
// only where they block. `on_adc_interrupt` runs in interrupt context and
// uses only `fault_stop_isr`; thread code raises faults with `fault_stop`,
// which takes the system lock. The fault members are plain bytes and floats
// written under the system lock or from the interrupt.
#pragma once

#include "comm/device/can_adapter.hpp"
#include "comm/device/uart_adapter.hpp"
#include "comm/device/usb_adapter.hpp"
#include "comm/records/fault_context.hpp"
#include "comm/records/feed_state.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "mc/commands/commands_handler.hpp"
#include "mc/control/foc_controller.hpp"
#include "mc/control/motor_model.hpp"
#include "mc/drivers/encoder_adapter.hpp"
#include "mc/hw/adc_adapter.hpp"
#include "mc/state_sampler.hpp"
#include "mc/threads/looping_thread.hpp"
#include "mc/threads/printer.hpp"
#include "mock/ChibiOS/ch_time.hpp"

#include "app_utils/reflexio_view.hpp"
#include "app_utils/thread_local_address.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

// The effective current windows, in amperes: the phase-current window handed
// to the controller, the supply-current window, and the scale of relative
// current set-points.
struct current_limits_t {
    float phase_max = 0.0f;
    float phase_min = 0.0f;
    float supply_max = 0.0f;
    float supply_min = 0.0f;
    float rel_max = 0.0f;
    float rel_min = 0.0f;
};

namespace vorn {

class vorn_mc_t;

// The host heartbeat: while the controller runs, a setpoint or heartbeat
// packet must arrive at least every `timeout` (0 disables the watchdog).
class heartbeat_t {
public:
    void configure(std::chrono::milliseconds ms) { timeout = ms; }
    void reset() { last_pulse = chVTGetSystemTime(); }
    std::chrono::milliseconds get_timeout() const { return timeout; }
    // Valid while the ticks since the last pulse do not exceed the time-out.
    bool is_valid() const;

    std::chrono::milliseconds timeout{1000};
    systime_t last_pulse = 0;
};

// A float sum of many tiny increments, kept exact by Kahan's compensation.
struct compensated_sum_t {
    float sum = 0.0f;
    float compensation = 0.0f;

    void add(float x) {
        const float y = x - compensation;
        const float t = sum + y;
        compensation = (t - sum) - y;
        sum = t;
    }
    void clear() {
        sum = 0.0f;
        compensation = 0.0f;
    }
};

// The parts of one actuator, built member by member in this order: the
// command handler first, since the transports and the printer keep it as
// their packet processor and sender.
struct vorn_components_t {
    static constexpr size_t can_rx_frame_count = 64;

    explicit vorn_components_t(vorn_mc_t& mc);
    vorn_components_t(const vorn_components_t&) = delete;
    vorn_components_t& operator=(const vorn_components_t&) = delete;

    CommandsHandler commands;
    ::comm::usb::USBAdapter usb;
    ::comm::uart::UARTAdapter uart;
    std::array<::comm::can::rx_can_frame_t, can_rx_frame_count> can_rx_frames{};
    std::array<::comm::can::multi_frame_rx_buffer_t, 1> can_rx_buffers{};
    ::comm::can::CANAdapter can;
    ::comm::Printer printer;
    ADCAdapter adc;
    EncoderAdapter encoder;
    foc_controller_t controller;
    // The firmware's own plant copy, driven only while connected.
    motor_model_t motor_model;
    StateSampler sampler;
};

// "control::feed": refreshes and uploads the state feed at its rate, and
// sends the fault notifications.
class control_feed_thread_t final : public HybridThread {
public:
    control_feed_thread_t() : HybridThread("control::feed", HybridThread::no_period) {}
    void run_inside_loop() override;
    vorn_mc_t* device = nullptr;
};

// "control::checks": heartbeat, receive time-outs, temperatures, limits,
// fault countdown and the unbalance detector, every millisecond.
class control_check_thread_t final : public PeriodicThread {
public:
    static constexpr int64_t period_us = 1000;
    control_check_thread_t() : PeriodicThread("control::checks", period_us) {}
    void run_inside_loop() override;
    vorn_mc_t* device = nullptr;
};

class vorn_mc_t {
public:
    static constexpr size_t fault_history_size = 25;
    static constexpr uint64_t fault_history_counter_limit = 49;
    // The faults the checks clear once their countdown is over.
    static constexpr uint32_t auto_clear_faults = 0x3076;
    static constexpr std::chrono::milliseconds locked_heartbeat_timeout{60000};
    static constexpr uint32_t adc_offset_calibration_samples = 4000;

    explicit vorn_mc_t(vorn_components_t& parts);
    vorn_mc_t(const vorn_mc_t&) = delete;
    vorn_mc_t& operator=(const vorn_mc_t&) = delete;

    // --- Life cycle ---
    void init(bool read_stored, bool use_stored_offsets);
    void deinit();
    // Starts the device's links: USB, CAN at its configured identity, and
    // UART when a rate is configured.
    void start_transports();
    bool is_init_done() const { return init_done; }
    // The control-interrupt hook, once per control period of `dt` us, in
    // interrupt context.
    void on_adc_interrupt(float dt);
    void reboot();

    // --- Configuration ---
    // Applies the view's record whole (the mask is not consulted).
    void set_configuration(reflexio::reflexio_view<const vorn_mc_conf_t> view);
    // Stores `conf`, or the live configuration when null, under the input
    // lock; a failure raises EEPROMWrite.
    bool store_configuration(const vorn_mc_conf_t* conf);
    bool read_configuration(vorn_mc_conf_t& conf);
    const vorn_mc_conf_t& get_configuration() const { return configuration; }
    // The configured name, or "vorn_mc-" and the MCU's unique id in hex.
    static std::string_view get_name(const vorn_mc_conf_t& conf);
    // The current windows of a configuration before any derating.
    static current_limits_t configured_current_limits(const vorn_mc_conf_t& conf);
    void set_reply_sender(PacketSender& sender);

    // --- Readings ---
    float get_uptime() const;
    float read_input_voltage() const;
    float read_fet_temperature() const;
    float temp_fet_filtered() const { return feed.board_temp.value(); }
    float temp_mcu_filtered() const { return feed.mcu_temp.value(); }
    float temp_motor_filtered() const { return feed.motor_temp.value(); }
    float get_input_voltage_filtered() const { return feed.input_voltage.value(); }
    // Averages of the control interrupt since the last read; each read
    // starts the average again.
    float read_reset_avg_motor_current();
    float read_reset_avg_input_current();
    float read_reset_avg_id();
    float read_reset_avg_iq();
    float get_charge_drawn(bool reset) { return read_sum(charge_drawn, reset); }
    float get_charge_regened(bool reset) { return read_sum(charge_regened, reset); }
    float get_energy_drawn(bool reset) { return read_sum(energy_drawn, reset); }
    float get_energy_regened(bool reset) { return read_sum(energy_regened, reset); }

    // --- Forwarded to the controller ---
    float get_phase() const { return components.controller.get_phase(); }
    bool is_running() const { return components.controller.is_running(); }
    float get_sampling_frequency_now() const { return components.controller.get_sampling_frequency_now(); }
    float get_tot_current() const { return components.controller.get_tot_current(); }
    float get_tot_current_filtered() const { return components.controller.get_tot_current_filtered(); }
    float get_tot_current_in() const { return components.controller.get_tot_current_in(); }
    float get_tot_current_in_filtered() const { return components.controller.get_tot_current_in_filtered(); }
    float get_abs_motor_current_unbalance() const { return components.controller.get_abs_motor_current_unbalance(); }
    // Timing of the last control interrupt, us.
    float get_last_adc_meas_duration() const { return components.controller.get_last_adc_meas_duration(); }
    float get_last_tim_update_duration() const { return components.controller.get_last_tim_update_duration(); }
    float get_last_adc_isr_duration() const { return components.controller.get_last_adc_isr_duration(); }
    float get_phase_from_encoder() const { return components.controller.get_phase_encoder(); }
    void stop_pwm_isr() { components.controller.stop_pwm_isr(); }

    // --- Sign and gear conventions, output-side readings ---
    // -1 when the gear stage and the user's convention together reverse the
    // rotation, else +1: output-side duty and q-current set-points and duty
    // readings are multiplied by it.
    float e_to_m_sign() const;
    // Electrical revolutions per encoder revolution.
    static float encoder_e_ratio(const vorn_mc_conf_t& conf);
    float encoder_e_ratio() const { return encoder_e_ratio(configuration); }
    // The controller's electrical speed in e-rpm, in the user's convention.
    float get_e_speed() const;
    // Output shaft rpm.
    float get_output_speed() const;
    // Output shaft degrees, with turns when multi-turn positions are on, else
    // within [0, 360); with `with_user_zero` from the user's zero.
    float get_output_position(bool with_user_zero) const;
    // The same in double precision, which the position loop holds: a float
    // of the output position steps by a degree from 2^24 degrees on (46,603
    // turns), by 64 degrees after a day at a motor's top speed.
    double get_output_position_precise(bool with_user_zero) const;
    // Output shaft rpm from the encoder's speed.
    float get_output_speed_from_encoder() const;
    float get_dutycycle_target() const;
    float get_output_dutycycle() const;
    float get_tot_current_directional() const;
    float get_tot_current_directional_filtered() const;

    // --- Setpoints (applied as given; the command layer checks
    // is_input_allowed first) ---
    void set_current(float iq, float id);
    void set_current_rel(float fraction);
    void set_speed_target(float output_rpm);
    void set_e_speed_target(float e_rpm);
    void set_position_target(float degrees);
    void set_dutycycle(float duty);
    void brake_now();
    void set_brake_current(float amperes);
    void set_brake_current_rel(float fraction);
    void set_lockbrake(float amperes);
    void set_lockbrake_rel(float fraction);
    void release_motor();
    // False when the motor still runs after `timeout_s`.
    bool wait_for_motor_release(float timeout_s);
    bool set_output_position_zero(bool store);
    bool set_output_position_zero(float degrees, bool store);

    // --- State feed ---
    void set_state_feed_freq(float hertz);
    void refresh_mc_state();
    void upload_state_once();
    uint32_t state_feed_period_ticks() const;

    // --- Faults, limits, checks ---
    FaultType get_fault() const { return fault; }
    const std::array<fault_context_t, fault_history_size>& get_fault_history() const { return fault_history; }
    bool set_fault_state(FaultType f);
    void record_fault(FaultType f);
    void notify_fault_state_change();
    void fault_stop(FaultType f);
    void fault_stop_isr(FaultType f);
    void clear_fault_state();
    void reset_encoder_fault();
    // Sets `input_seen`. False during a fault countdown, while the input lock
    // is held (unless overridden once), before start-up has finished and
    // while the controller could not be initialised.
    bool is_input_allowed();
    // Lets the next `is_input_allowed` pass the input lock that is held; the
    // override ends with that use or with the lock.
    void lock_override_once() { lock_override = true; }
    FaultType update_current_limits(current_limits_t& lim) const;
    void check_heartbeat();
    void periodic_checks_update(float dt_us);
    // With a negative configured encoder offset: HFI tracking finds the
    // encoder's offset (the controller's, not the configuration's) over
    // |offset| ms; true when it did. Blocks the calling thread meanwhile.
    bool run_encoder_offset_detection();

    // --- Plant coupling (simulation only) ---
    void motor_model_connect();
    void motor_model_disconnect();
    void update_motor_model_params(const vorn_mc_conf_t& conf);
    void update_motor_model();
    void update_adc_mock();
    void on_motor_model_interrupt();
    void setup_motor_model_handlers();

    // --- Reports ---
    void print_comm_state();
    void print_control_state();
    void send_hfi_L(uint8_t index, float inductance_uh) { components.commands.send_hfi_L(index, inductance_uh); }
    void say_bip(float /*hertz*/, float /*ms*/, float /*duty*/) {}

    // --- Components ---
    foc_controller_t& foc_instance() { return components.controller; }
    foc_controller_t& get_controller() { return components.controller; }
    const foc_controller_t& get_controller() const { return components.controller; }
    ADCAdapter& adcAdapter() { return components.adc; }
    const ADCAdapter& adcAdapter() const { return components.adc; }
    EncoderAdapter& encoder() { return components.encoder; }
    const EncoderAdapter& encoder() const { return components.encoder; }
    ::comm::Printer& printer() { return components.printer; }
    motor_model_t& motor_model() { return components.motor_model; }
    StateSampler& stateSampler() { return components.sampler; }
    CommandsHandler& commandsHandler() { return components.commands; }
    ::comm::can::CANAdapter& canAdapter() { return components.can; }
    ::comm::uart::UARTAdapter& uartAdapter() { return components.uart; }
    ::comm::usb::USBAdapter& usbAdapter() { return components.usb; }

    // Holds the input lock: setpoints are refused and the heartbeat waits a
    // minute, for stores and measurements.
    class InputLock {
    public:
        explicit InputLock(vorn_mc_t& mc);
        ~InputLock();
        InputLock(const InputLock&) = delete;
        InputLock& operator=(const InputLock&) = delete;

    private:
        vorn_mc_t& mc_;
        std::chrono::milliseconds saved_timeout_;
    };

    vorn_components_t& components;
    feed_state_t feed;
    // Bit i set: member i of the feed is left out of uploads.
    uint64_t upload_mask;
    bool fault_changed = false;
    bool fault_feed_enabled = true;
    bool fault_notify_pending = false;
    vorn_mc_conf_t configuration;
    uint32_t cycles_running = 0;
    int32_t voltage_fault_samples = 0;
    float avg_motor_current_sum = 0.0f;
    float avg_input_current_sum = 0.0f;
    float avg_motor_current_count = 0.0f;
    float avg_input_current_count = 0.0f;
    float avg_id_sum = 0.0f;
    float avg_iq_sum = 0.0f;
    float avg_id_count = 0.0f;
    float avg_iq_count = 0.0f;
    compensated_sum_t charge_drawn;  // Ah
    compensated_sum_t charge_regened;
    compensated_sum_t energy_drawn;  // Wh
    compensated_sum_t energy_regened;
    float current_unbalance = 0.0f;
    float unbalance_indicator = 0.0f;
    bool input_seen = false;
    std::array<fault_context_t, fault_history_size> fault_history;
    uint64_t fault_history_counter = 0;
    current_limits_t current_limits;
    bool init_done = false;
    bool input_locked = false;
    bool lock_override = false;
    bool encoder_offset_pending = true;
    FaultType fault = FaultType::NoFault;
    float fault_stop_countdown = 0.0f;  // ms
    hw::adc::handler_t saved_regular_handler = nullptr;
    hw::adc::handler_t saved_injected_handler = nullptr;
    // The plant copy drives the ADC values instead of the simulated hardware.
    bool motor_model_connected = false;
    heartbeat_t heartbeat;
    bool volatile_changes = false;
    // The controller was initialised by the latest start-up: setpoints for
    // an uninitialised controller are refused.
    bool controller_ready = false;

private:
    static float read_sum(compensated_sum_t& s, bool reset);
    void start_control_threads();
    void seed_filtered_readings();
    void set_phase_adc_offsets(bool use_stored);
};

// The firmware core of the calling sim thread's device.
APP_MODULE_LOCAL extern thread_local vorn_mc_t vorn_mc;

// The device's control threads.
control_feed_thread_t& state_feed_thread();
control_check_thread_t& checks_thread();

// The start-up after the system lock: GPIO, LED PWM, the core, the LEDs.
void mc_init();

}  // namespace vorn

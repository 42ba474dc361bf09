/*
 * Brings one actuator's firmware up and does the work of each control period. Start-up loads the
 * configuration, opens the links, prepares sampling, encoder and controller, and then starts the
 * threads. After that the control interrupt filters the supply voltage, checks for faults, adds up
 * averages and charge, and feeds the sampler. Configuration changes are compared with the live
 * record, applied to the parts they affect and then copied over it. A simulated motor can be put
 * in front of the ADC handlers, so that the firmware reads the model's values.
 */
#include "mc/vorn_mc.hpp"

#include "comm/device/registered_handlers.hpp"
#include "mc/control/control_math.hpp"
#include "mc/hw/board.hpp"
#include "mc/hw/chrono_timer.hpp"
#include "mc/hw/hw.adc.common.hpp"
#include "mc/hw/ledpwm.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/hw/unique_id.hpp"
#include "mc/storage/bootlink_device.hpp"
#include "mc/storage/conf_store.hpp"
#include "mc/threads/leds_thread.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/ChibiOS/ch_time.hpp"
#include "mock/firmware.hpp"
#include "mock/mc/hw.gpio.hpp"
#include "mock/mc/hw.tim.hpp"
#include "mock/mc/mcu_identity.hpp"
#include "mock/mc/reset.hpp"
#include "mock/mc/watchdog.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/thread_local_address.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace vorn {

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// The thread-locals of one device are built together on first use, in the
// order of their definitions below: the components (which refer to the core
// by address only), the core, the control threads, the start-up flag and the
// LED thread. The components with the sample ring (some 60 KB) live on the
// heap, owned by the device's thread and freed when it ends: in the
// thread-local block they would be allocated and cleared for every thread of
// the process that touches the firmware's thread-locals.
APP_MODULE_LOCAL_TLS thread_local const std::unique_ptr<vorn_components_t> device_components =
    std::make_unique<vorn_components_t>(vorn_mc);

}  // namespace

APP_MODULE_LOCAL thread_local vorn_mc_t vorn_mc(*device_components);
// What the simulation may use of it (mock/firmware.hpp).
static_assert(actuator_firmware<vorn_mc_t>);

namespace {

APP_MODULE_LOCAL thread_local control_feed_thread_t feed_thread;
APP_MODULE_LOCAL thread_local control_check_thread_t check_thread;
APP_MODULE_LOCAL thread_local bool m_init_sequence_done = false;

// The CAN fault text is fetched only while a fault is present; otherwise the field keeps its
// default.
led_status_t led_status() {
    led_status_t status;
    status.controller_running = vorn_mc.is_running();
    status.fault = vorn_mc.get_fault();
    status.can_fault = vorn_mc.canAdapter().has_fault();
    if (status.can_fault) status.can_fault_text = vorn_mc.canAdapter().get_can_fault();
    return status;
}

APP_MODULE_LOCAL thread_local leds_thread_t leds_thread(device_components->printer, &led_status);

// Sum and count restart together, so each read covers only the samples since the previous one.
// Without a sample in between, 0/0 gives NaN rather than a stale average.
float read_reset(float& sum, float& count) {
    const float average = sum / count;
    sum = 0.0f;
    count = 0.0f;
    return average;
}

// The handler is registered as a plain function without an object argument, so it finds its device
// through the thread-local core.
void motor_model_interrupt() { vorn_mc.on_motor_model_interrupt(); }

}  // namespace

control_feed_thread_t& state_feed_thread() { return feed_thread; }

control_check_thread_t& checks_thread() { return check_thread; }

// The core is not constructed yet at this point, so the parts may keep its address but must not
// use it. Members are built in the order of their declaration: the receive arrays must stay
// declared before the CAN adapter, and the ADC before the sampler that refers to it.
vorn_components_t::vorn_components_t(vorn_mc_t& mc)
    : commands(mc),
      usb(commands),
      uart(commands),
      can(commands, can_rx_frames, can_rx_buffers),
      printer(commands),
      controller(mc),
      sampler(adc) {}

vorn_mc_t::vorn_mc_t(vorn_components_t& parts)
    : components(parts), upload_mask(default_state_upload_mask().to_ullong()) {
    feed.fault = FaultType::NoFault;
    feed.control_mode = ControlMode::None;
    feed.timestamp = 0;
    // An entry that was never written has a NaN time, which equals no real time, not even zero.
    for (fault_context_t& entry : fault_history) {
        entry.time = second_t(nan_f);
    }
    ::vorn::comm::set_console_printer(&components.printer);
}

// --- Life cycle ---

current_limits_t vorn_mc_t::configured_current_limits(const vorn_mc_conf_t& conf) {
    // The scales narrow only the phase window; relative set-points keep the full configured
    // current as their base. With 100 A and a scale of 0.5, phase_max is 50 A and rel_max stays
    // 100 A.
    current_limits_t limits;
    limits.phase_max = conf.phase_current_max.value() * conf.current_scale_max;
    limits.phase_min = conf.phase_current_min.value() * conf.current_scale_min;
    limits.supply_max = conf.supply_current_max.value();
    limits.supply_min = conf.supply_current_min.value();
    limits.rel_max = conf.phase_current_max.value();
    limits.rel_min = conf.phase_current_min.value();
    return limits;
}

// Also used to restart after the motor model is disconnected. With read_stored false the live
// configuration is kept and the controller is always initialised.
void vorn_mc_t::init(bool read_stored, bool use_stored_offsets) {
    // Setpoints are refused while this is false, so packets that arrive once the links are open
    // cannot drive a controller that is still being set up.
    init_done = false;
    avg_motor_current_sum = avg_input_current_sum = avg_id_sum = avg_iq_sum = 0.0f;
    avg_motor_current_count = avg_input_current_count = avg_id_count = avg_iq_count = 0.0f;
    cycles_running = 0;
    voltage_fault_samples = 0;
    charge_drawn.clear();
    charge_regened.clear();
    energy_drawn.clear();
    energy_regened.clear();
    current_unbalance = 0.0f;
    unbalance_indicator = 0.0f;

    if (watchdog::had_reset()) {
        watchdog::clear_reset();
        record_fault(FaultType::Watchdog);
    }

    // Starts out pessimistic: when the storage itself fails to open, no read takes place and this
    // stays true. The links and threads still start, so a host can reach the device and see the
    // fault, but the controller stays uninitialised.
    bool skip_controller = read_stored;
    if (read_stored) {
        if (conf_store::init()) {
            skip_controller = !read_configuration(configuration);
        } else {
            set_fault_state(FaultType::EEPROMStorage);
        }
    }

    current_limits = configured_current_limits(configuration);
    // The stored rate goes in before the links take packets: a host that sets the
    // feed as soon as the device answers (right after a reset) keeps its rate,
    // instead of seeing the stored one overwrite it once the start-up ends.
    set_state_feed_freq(configuration.state_feed_freq.value());

    power_stage::init();
    chrono_timer::init();
    start_transports();

    components.sampler.init();

    // A failing encoder does not end the start-up; the fault is recorded and the remaining steps
    // still run.
    if (!components.encoder.init(configuration.position_sensor, configuration.icmu_config)) {
        set_fault_state(FaultType::Encoder);
    }

    if (!skip_controller) {
        components.controller.init(&configuration);
        // Calibration needs both a caller that does not ask for the stored offsets and a
        // configuration that calibrates on boot.
        set_phase_adc_offsets(use_stored_offsets || !configuration.adc_offsets_cal_on_boot);
        controller_ready = true;
    }

    // On a repeated init the threads are already running, and their start returns at once.
    start_control_threads();
    seed_filtered_readings();
    heartbeat.configure(std::chrono::milliseconds(static_cast<int64_t>(configuration.heartbeat_timeout.value())));

    init_done = true;
    // Faults found earlier in the start-up are announced only here, after init_done is set.
    if (fault != FaultType::NoFault) notify_fault_state_change();

    // A negative offset asks for detection, which is left to the checks thread. The countdown
    // lasts 16 sampling periods, in milliseconds: at 20 kHz, 16 / 20000 * 1000 = 0.8 ms. Input is
    // refused while it runs.
    if (configuration.encoder_e_offset.value() < 0.0f) {
        fault_stop_countdown = 16.0f / get_sampling_frequency_now() * 1000.0f;
        encoder_offset_pending = true;
    }
}

void vorn_mc_t::start_transports() {
    // The device's links: USB always, CAN at the configured identity, UART
    // only at a configured rate.
    components.usb.init();
    components.can.set_baudrate(configuration.can_baudrate);
    components.can.init(configuration.can_bus_id, true);
    if (configuration.uart_baudrate != 0) components.uart.init(configuration.uart_baudrate);
}

void vorn_mc_t::set_phase_adc_offsets(bool use_stored) {
    phase_adc_offsets_t& offsets = components.adc.current_offsets;
    if (use_stored) {
        offsets.reset();
        // The configuration holds wider integers than the ADC offsets, so only the low 16 bits are
        // used: 67584 (0x10800) becomes 2048.
        offsets.offset_u = static_cast<uint16_t>(configuration.phase_adc_offsets[0] & 0xFFFF);
        offsets.offset_v = static_cast<uint16_t>(configuration.phase_adc_offsets[1] & 0xFFFF);
        offsets.offset_w = static_cast<uint16_t>(configuration.phase_adc_offsets[2] & 0xFFFF);
        return;
    }
    // The measured offsets are copied into the live configuration only; they reach storage when
    // that record is stored.
    components.adc.calibrate_phase_adc_offsets(adc_offset_calibration_samples);
    configuration.phase_adc_offsets[0] = offsets.offset_u;
    configuration.phase_adc_offsets[1] = offsets.offset_v;
    configuration.phase_adc_offsets[2] = offsets.offset_w;
}

void vorn_mc_t::start_control_threads() {
    // The device pointer is set before the start, because the checks thread's body throws when it
    // finds none.
    feed_thread.device = this;
    feed_thread.start(NORMALPRIO);
    check_thread.device = this;
    check_thread.start(NORMALPRIO);
}

// Gives the filtered readings a measured starting value, so that their filters do not have to
// climb from an unrelated one. No motor sensor is read here; the motor temperature starts from the
// transistor temperature.
void vorn_mc_t::seed_filtered_readings() {
    feed.input_voltage = volt_t(read_input_voltage());
    feed.mcu_temp = components.adc.read_MCU_temperature();
    const float fet = read_fet_temperature();
    feed.board_temp = celsius_t(fet);
    feed.motor_temp = celsius_t(fet);
}

void vorn_mc_t::deinit() { components.controller.deinit(); }

void vorn_mc_t::reboot() { NVIC_SystemReset(); }

// --- Control interrupt ---

void vorn_mc_t::on_adc_interrupt(float dt) {
    ledpwm::update_pwm();

    const float v = read_input_voltage();
    // A low-pass filter that closes 2 % of the gap in each period: from 48 V with a reading of 50
    // V it moves to 48.04 V.
    feed.input_voltage = volt_t(feed.input_voltage.value() - 0.02f * (feed.input_voltage.value() - v));

    // The check uses the raw reading, since the filtered one would lag behind a fast change. It
    // takes eight bad samples in a row to stop the motor; a single good one starts the count
    // again.
    if (v < configuration.supply_voltage_min.value() || v > configuration.supply_voltage_max.value()) {
        voltage_fault_samples += 1;
        if (voltage_fault_samples > 7) {
            fault_stop_isr(v < configuration.supply_voltage_min.value() ? FaultType::UnderVoltage
                                                                        : FaultType::OverVoltage);
        }
    } else {
        voltage_fault_samples = 0;
    }

    foc_controller_t& controller = components.controller;
    cycles_running = controller.is_running() ? cycles_running + 1 : 0;

    avg_motor_current_sum += controller.get_tot_current_filtered();
    avg_input_current_sum += controller.get_tot_current_in_filtered();
    avg_id_sum += controller.get_id();
    avg_iq_sum += controller.get_iq();
    // Each average has its own count because each is read and reset separately; a shared count
    // would spoil the others on the first read.
    avg_motor_current_count += 1.0f;
    avg_input_current_count += 1.0f;
    avg_id_count += 1.0f;
    avg_iq_count += 1.0f;

    const float i_abs = configuration.filter_max_current ? controller.get_abs_motor_current_filtered()
                                                         : controller.get_abs_motor_current();
    if (std::fabs(i_abs) > configuration.phase_current_fault.value()) fault_stop_isr(FaultType::OverCurrent);

    // While the gates are charging, the driver's fault signal is ignored, but a standing
    // PowerStage fault is not cleared either. Clearing waits until the signal itself is gone.
    if (hw::has_gates_driver_fault()) {
        if (!controller.is_charging_gates()) fault_stop_isr(FaultType::PowerStage);
    } else if (fault == FaultType::PowerStage) {
        clear_fault_state();
    }

    // With the Sensorless setting an encoder fault never stops the motor, and a standing Encoder
    // fault is cleared on the next pass. The same branch clears one set during start-up once the
    // encoder reports no fault.
    if (components.encoder.has_encoder_fault() && configuration.position_sensor != sensor_port_mode::Sensorless) {
        fault_stop_isr(FaultType::Encoder);
    } else if (fault == FaultType::Encoder) {
        clear_fault_state();
    }

    // Small currents are left out, so a measurement offset at standstill does not add up in the
    // counters over hours.
    if (std::fabs(controller.get_tot_current_filtered()) > 0.16504028f) {
        const float i_in = controller.get_tot_current_in_filtered();
        // 10 A over 50 us is about 1.4e-7 Ah. From 4 Ah on, neighbouring floats are about 4.8e-7
        // apart, so a plain addition would drop every such step; the compensated sums carry the
        // remainder along.
        const float q = i_in * dt / 3.6e9f;  // us -> hours
        const float e = q * v;
        if (i_in > 0.0f) {
            charge_drawn.add(q);
            energy_drawn.add(e);
        } else {
            // The regenerated amounts are negated, so all four counters grow upwards.
            charge_regened.add(-q);
            energy_regened.add(-e);
        }
    }

    StateSampler& sampler = components.sampler;
    if (sampler.update_sampling_status(controller.is_running(), fault_changed, input_seen)) {
        // The period in microseconds is turned into a rate: 50 us gives 20000 Hz.
        sampler.store_sample(1e6f / dt, *this);
    }
    // Both flags are cleared only after the sampler has seen them. Clearing them earlier in the
    // pass would hide the event from its trigger.
    input_seen = false;
    fault_changed = false;
}

// --- Analog readings ---

float vorn_mc_t::read_input_voltage() const {
    const float raw = static_cast<float>(components.adc.group(1)[2]);
    return hw::board::divided_volts(raw);
}

float vorn_mc_t::read_fet_temperature() const {
    const float raw = static_cast<float>(components.adc.group(0)[3]);
    // Solves the voltage divider for the sensor's resistance: at half scale it equals the divider
    // resistor.
    const float r = hw::board::ntc_divider_ohm * raw / (hw::board::adc_full_scale - raw);
    // The beta equation for a thermistor, in kelvin. At the nominal resistance the logarithm is 0
    // and the result is 25 degrees C. A raw value of 0 makes the logarithm minus infinity, and the
    // function then returns absolute zero.
    const float inverse_t =
        std::log(r / hw::board::ntc_ohm_at_25c) / hw::board::ntc_beta_kelvin + 1.0f / hw::board::kelvin_at_25c;
    return 1.0f / inverse_t - hw::board::kelvin_at_0c;
}

float vorn_mc_t::get_uptime() const {
    systimestamp_t stamp;
    {
        utils::sys_lock_scope_t lock;
        stamp = chVTGetTimeStampI();
    }
    // A float counts single ticks exactly only up to 2^24. At 10 kHz that is reached after about
    // 28 minutes, and the result gets coarser from there on.
    return static_cast<float>(stamp) / static_cast<float>(CH_CFG_ST_FREQUENCY);
}

float vorn_mc_t::read_reset_avg_motor_current() { return read_reset(avg_motor_current_sum, avg_motor_current_count); }

float vorn_mc_t::read_reset_avg_input_current() { return read_reset(avg_input_current_sum, avg_input_current_count); }

float vorn_mc_t::read_reset_avg_id() { return read_reset(avg_id_sum, avg_id_count); }

float vorn_mc_t::read_reset_avg_iq() {
    const float average = read_reset(avg_iq_sum, avg_iq_count);
    // The controller's sign is turned into the user's direction; the sum itself stays in the
    // controller's frame.
    return configuration.invert_direction ? -average : average;
}

float vorn_mc_t::read_sum(compensated_sum_t& s, bool reset) {
    const float value = s.sum;
    if (reset) s.clear();
    return value;
}

// --- Configuration ---

bool vorn_mc_t::read_configuration(vorn_mc_conf_t& conf) {
    if (conf_store::read_configuration(conf)) {
        const auto non_finite = reflexio::find_non_finite_value(conf);
        if (!non_finite) return true;
        // Stored before pushes were checked for it: a member that is no number
        // turns off the loop or the protection that compares with it. Such a
        // record is as unusable as one that cannot be read.
        ::vorn::comm::printf("stored configuration refused: %s is not a finite number", non_finite->member.c_str());
        // Falls back to the defaults, so that the rest of the start-up computes limits, rates and
        // time-outs from finite numbers.
        conf = vorn_mc_conf_t{};
    }
    // Reached both by a failed read and by a refused record. The false result makes init leave the
    // controller uninitialised.
    set_fault_state(FaultType::EEPROMRead);
    return false;
}

// Each part is restarted only when its own settings differ. All comparisons are against the live
// record, so they must come before the copy; after it nothing would differ.
void vorn_mc_t::set_configuration(reflexio::reflexio_view<const vorn_mc_conf_t> view) {
    const vorn_mc_conf_t& next = *view.data;

    bool encoder_changed = next.position_sensor != configuration.position_sensor;
    if (!encoder_changed) {
        for (const auto* member : icmu_calib_configuration::s_member_var_register) {
            if (member->values_differ(&next.icmu_config, &configuration.icmu_config)) {
                encoder_changed = true;
                break;
            }
        }
    }

    if (next.can_bus_id != configuration.can_bus_id) components.can.set_node_id(next.can_bus_id);
    // The hardware is taken down before the rate changes and brought up again afterwards, so the
    // bus never runs on a half-applied setting.
    if (next.can_baudrate != configuration.can_baudrate) {
        components.can.deinit_hw();
        components.can.set_baudrate(next.can_baudrate);
        components.can.init_hw(true);
    }
    if (next.uart_baudrate != configuration.uart_baudrate) {
        components.uart.stop();
        components.uart.init(next.uart_baudrate);
    }

    if (!units::equal(next.heartbeat_timeout, configuration.heartbeat_timeout) ||
        !units::equal(next.heartbeat_brake_current, configuration.heartbeat_brake_current)) {
        heartbeat.configure(std::chrono::milliseconds(static_cast<int64_t>(next.heartbeat_timeout.value())));
    }

    // Starts again from the new record's full windows, because update_current_limits below works
    // on them in place. Without this, reductions made under the old record would carry over.
    current_limits = configured_current_limits(next);

    if (!units::equal(next.state_feed_freq, configuration.state_feed_freq)) {
        set_state_feed_freq(next.state_feed_freq.value());
    }

    update_current_limits(current_limits);
    components.controller.apply_configuration(next);
    // A bytewise copy of the whole record: a member that owns memory or refers to itself would
    // break it.
    std::memcpy(static_cast<void*>(&configuration), &next, sizeof(vorn_mc_conf_t));

    // The encoder starts once its record is the live one: what reads the live
    // configuration while it starts (the encoder port, the checks of the
    // control interrupt) sees the sensor that is being started.
    if (encoder_changed) {
        components.encoder.deinit();
        components.encoder.init(configuration.position_sensor, configuration.icmu_config);
        // The offset detection of a new encoder runs on the checks thread, as
        // at start-up: it takes the start estimation and |offset| ms, for
        // which the command that applied the record would hold its transport.
        encoder_offset_pending = true;
    }
    // Stays set until the live configuration has been stored.
    volatile_changes = true;
}

bool vorn_mc_t::store_configuration(const vorn_mc_conf_t* conf) {
    // The motor is released before the lock is taken, so it is not left running on its last
    // setpoint while the host is refused.
    if (is_running()) release_motor();
    bool stored;
    {
        InputLock lock(*this);
        stored = conf_store::store_configuration(conf != nullptr ? *conf : configuration);
        if (!stored) {
            set_fault_state(FaultType::EEPROMWrite);
        } else if (conf == nullptr) {
            // Storing a record passed in by the caller leaves the flag alone, since the live
            // configuration may still differ from what is stored.
            volatile_changes = false;
        }
    }
    return stored;
}

// The old time-out is saved in the initialiser list, before the body replaces it. Locks must not
// be nested: the inner one's end would clear input_locked while the outer one still counts on it.
vorn_mc_t::InputLock::InputLock(vorn_mc_t& mc) : mc_(mc), saved_timeout_(mc.heartbeat.get_timeout()) {
    mc_.heartbeat.configure(locked_heartbeat_timeout);
    mc_.input_locked = true;
}

vorn_mc_t::InputLock::~InputLock() {
    mc_.input_locked = false;
    // An override left unused belongs to this lock, not to the next one.
    mc_.lock_override = false;
    // The pulse is renewed along with the return to the short time-out. After a 5 s lock and with
    // a 1000 ms time-out, the old pulse would count as expired at once.
    mc_.heartbeat.reset();
    mc_.heartbeat.configure(saved_timeout_);
}

// The view points either into conf or into a buffer of this thread that later calls reuse, so it
// must not outlive conf.
std::string_view vorn_mc_t::get_name(const vorn_mc_conf_t& conf) {
    thread_local std::array<char, 32> generated{};
    const vorn_name_t& name = conf.vorn_name;
    // The length is bounded because a name may fill its array without a terminator.
    const size_t length = strnlen(name.data(), name.size());
    if (length > 0) return std::string_view(name.data(), length);
    static constexpr char prefix[] = "vorn_mc-";
    std::memcpy(generated.data(), prefix, sizeof(prefix) - 1);
    const auto uid = hw::uid_text();
    // The prefix takes 8 of the 32 characters, which leaves 24 for the id; a longer id text would
    // need a larger buffer.
    std::memcpy(generated.data() + sizeof(prefix) - 1, uid.data(), uid.size());
    return std::string_view(generated.data(), sizeof(prefix) - 1 + uid.size());
}

void vorn_mc_t::set_reply_sender(PacketSender& sender) { components.commands.set_sender(&sender); }

// --- Plant coupling ---

void vorn_mc_t::update_motor_model_params(const vorn_mc_conf_t& conf) {
    // Starts from the model's present parameters, so those the configuration does not supply keep
    // their values.
    motor_hw_params_t params = components.motor_model.get_hw_params();
    params.pole_pairs = conf.pole_pairs;
    params.res = milliohm_t(conf.motor_phase_r.value() * 1000.0f);
    params.flux_linkage = milliweber_t(conf.motor_flux_linkage.value() * 1000.0f);
    const float l = conf.motor_phase_l.value() * 1000.0f;  // uH
    const float d = conf.motor_phase_lq_ld_diff.value() * 1000.0f;
    // The difference is split evenly around the mean: l = 100 uH and d = 20 uH give ld = 90 and lq
    // = 110. A zero or negative difference gives both axes the same inductance.
    if (d > 0.0f) {
        params.ld = microhenry_t(l - d / 2.0f);
        params.lq = microhenry_t(l + d / 2.0f);
    } else {
        params.ld = microhenry_t(l);
        params.lq = microhenry_t(l);
    }
    components.motor_model.set_hw_params(params);
}

// Must run before the model's interrupt is installed, since the handlers saved here are the ones
// that interrupt calls.
void vorn_mc_t::setup_motor_model_handlers() {
    saved_regular_handler = hw::adc::m_adc_regular_handler;
    saved_injected_handler = hw::adc::m_adc_injected_handler;
}

void vorn_mc_t::motor_model_connect() {
    // A second connect would save the model's own interrupt as the regular handler, which would
    // then call itself without end.
    if (motor_model_connected) return;
    release_motor();
    update_motor_model_params(configuration);
    setup_motor_model_handlers();
    // The timer is stopped during the exchange, so no control period begins while the handlers are
    // being replaced.
    hw::timer::stop();
    hw::adc::set_adc_interrupt_handlers(&motor_model_interrupt, saved_injected_handler);
    hw::timer::start();
    // The model's rotor starts at the controller's present angle, so the controller sees no jump
    // in phase.
    components.motor_model.set_phase(radian_t(components.controller.get_phase()));
    if (configuration.position_sensor == sensor_port_mode::iCMU_SPI) components.encoder.deinit();
    update_adc_mock();
    motor_model_connected = true;
}

// Undoes the connection in the opposite direction: the motor is released first, then the original
// handlers return with the timer stopped. The init keeps the live configuration and its phase
// offsets instead of calibrating, and starts the encoder that connecting may have shut down.
void vorn_mc_t::motor_model_disconnect() {
    release_motor();
    motor_model_connected = false;
    hw::timer::stop();
    hw::adc::set_adc_interrupt_handlers(saved_regular_handler, saved_injected_handler);
    init(false, true);
}

// Advances the model by one PWM period with the bridge states the firmware has set, then publishes
// the resulting currents and voltages as ADC values.
void vorn_mc_t::update_motor_model() {
    motor_model_t& model = components.motor_model;
    model.bridge_u = hw::timer::get_bridge_state_U();
    model.bridge_v = hw::timer::get_bridge_state_V();
    model.bridge_w = hw::timer::get_bridge_state_W();
    model.run_motor_simulation(microsecond_t(hw::timer::get_pwm_period()));
    update_adc_mock();
}

void vorn_mc_t::update_adc_mock() {
    const motor_model_t& m = components.motor_model;
    hw::adc::update_mock_values(
        components.adc,
        {{m.i_u, m.i_v, m.i_w}, {m.v_term_u, m.v_term_v, m.v_term_w}, m.v_bus, m.motor_temp, m.env.mcu_temp.value()});
}

// The model moves first, so that the firmware's handlers work on this period's measurements and
// not on those of the last one.
void vorn_mc_t::on_motor_model_interrupt() {
    update_motor_model();
    if (saved_regular_handler != nullptr) saved_regular_handler();
    if (saved_injected_handler != nullptr) saved_injected_handler();
}

// --- Reports ---

void vorn_mc_t::print_comm_state() {
    // Links that have not registered a handler are skipped.
    if (::comm::registered_handlers.usb != nullptr) ::comm::registered_handlers.usb->print_status(&comm::printf);
    if (::comm::registered_handlers.uart != nullptr) ::comm::registered_handlers.uart->print_status(&comm::printf);
    CommandsHandler& commands = components.commands;
    commands.printf("CAN rx_frame_drop_count: %d", static_cast<int>(components.can.rx_frame_drop_count()));
    commands.printf("CAN rx_invalid_crc_count: %d", static_cast<int>(components.can.rx_invalid_crc_count()));
    commands.printf("CAN rx_multi_frame_drop_count: %d", static_cast<int>(components.can.rx_multi_frame_drop_count()));
}

void vorn_mc_t::print_control_state() { components.controller.print_state(); }

// --- Thread bodies ---

void control_check_thread_t::run_inside_loop() {
    if (device == nullptr) APP_THROW(app_utils::Exception, "_vorn_mc not set");
    device->check_heartbeat();
    ::comm::tick_registered_handlers();
    // Passes the nominal 1000 us and not a measured time. The thread sleeps after each pass, so
    // the time the body itself takes is not counted.
    device->periodic_checks_update(static_cast<float>(period));
}

// --- Start-up ---

void mc_init() {
    // The lock comes first because later steps may take it. The LED thread starts after the core
    // whose state it shows, and the flag is set last, so it is true only when everything above has
    // finished.
    utils::sys_lock_scope_t::init();
    hw::init_gpio();
    ledpwm::init();
    vorn_mc.init(true, false);
    leds_thread.start(NORMALPRIO);
    m_init_sequence_done = true;
}

bool init_sequence_done() { return m_init_sequence_done; }

}  // namespace vorn

int vorn_mc_main() {
    vorn::mc_init();
    bootlink::set_boot_arg(0);
    for (;;) {
        // 1000 ticks are 100 ms at 10 kHz. The lock is taken after the sleep and released at the
        // end of each pass, so the thread never sleeps while holding it.
        chThdSleep(1000);
        utils::sys_lock_scope_t lock;
        // The result is not needed. ChibiOS extends the system time to a longer time stamp inside
        // this call and relies on it being made at least once per wrap of the system time.
        chVTGetTimeStampI();
    }
}

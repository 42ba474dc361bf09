#include "mock/mc/mc_simulation.hpp"

#include "mc/configuration_utils.hpp"
#include "mc/hw/hw.adc.common.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/devices/stored_image.hpp"
#include "mock/firmware.hpp"
#include "mock/mc/hw.adc.hpp"
#include "mock/mc/motor_model_port.hpp"
#include "mock/mc/plant_checks.hpp"
#include "mock/mc/watchdog.hpp"
#include "mock/thread_sim.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/thread_local_address.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>

namespace vorn {

// The firmware core is used only through what mock/firmware.hpp lists.
static_assert(actuator_firmware<vorn_mc_t>);

namespace {

constexpr std::byte ascii_protocol_id{21};
constexpr std::string_view default_name = "vorn_mc";

APP_MODULE_LOCAL thread_local MCSimulation* m_instance_ptr = nullptr;

std::string name_of(const vorn_mc_conf_t& conf) {
    return std::string(conf.vorn_name.data(), strnlen(conf.vorn_name.data(), conf.vorn_name.size()));
}

vorn_mc_conf_t model_configuration(VornModel model) {
    vorn_mc_conf_t conf;
    set_defaults(conf, model, {});
    return conf;
}

motor_hw_params_t model_hardware(VornModel model) {
    motor_hw_params_t hardware;
    set_defaults(hardware, model);
    return hardware;
}

second_t seconds_of(std::chrono::microseconds t) { return second_t(std::chrono::duration<float>(t).count()); }

// The packet path refuses the same: a setpoint that is no number would stay in
// the firmware's control loops after any later command.
template <class V>
void check_setpoint(std::string_view command, std::string_view name, const V& value) {
    if (!std::isfinite(value.value()))
        throw std::invalid_argument(app_utils::make_string(command, ':', name, "must be a finite number, not", value));
}

// Whether every value is finite, in one pass with no branch per value (it runs
// at every step): an infinity or a NaN has all exponent bits set, and one more
// in the exponent carries into the sign bit.
template <class... Floats>
bool all_finite(Floats... x) {
    const uint32_t carries = (((std::bit_cast<uint32_t>(x) & 0x7f800000u) + 0x00800000u) | ...);
    return (carries & 0x80000000u) == 0;
}

// Whether the model can still follow the rotor: what it carries from one
// period to the next is finite, and the rotor turns less than half an
// electrical turn per PWM period (`period_us`, 0 while the timer has none),
// beyond which neither the model's steps nor the firmware's samples can tell
// one turn from the next.
bool model_follows_rotor(const motor_model_t& model, float period_us) {
    if (!all_finite(model.id, model.iq, model.i_u, model.i_v, model.i_w, model.e_angle, model.e_speed, model.motor_pos,
                    model.motor_speed, model.motor_temp, model.stator_temp, model.v_alpha_in, model.v_beta_in)) {
        return false;
    }
    return !(std::fabs(model.e_speed) * period_us * 1e-6f > std::numbers::pi_v<float>);
}

// Where a rotor brought to rest stands: where it stood, unless a runaway
// carried the angle so far that a float no longer resolves an electrical
// degree there (the rotor could not be commutated, nor seen to move again);
// then at the same angle within the first turn of the output shaft.
float rest_position_degrees(const motor_model_t& model) {
    const float position = model.get_motor_pos().value();
    const motor_hw_params_t& hw = model.get_hw_params();
    // A float's step reaches one electrical degree (1 / pole pairs of a
    // degree) at 2^23 electrical degrees.
    const float resolved = 8388608.0f / static_cast<float>(hw.pole_pairs);
    if (std::fabs(position) <= resolved) return position;
    if (!std::isfinite(position)) return 0.0f;
    return std::fmod(position, 360.0f * std::fabs(hw.gear_ratio));
}

// The rotor at rest, without current, at the ambient temperature: the
// currents of a runaway heat the windings beyond any meaning before the state
// leaves the numbers. The inputs the timer writes and the environment stay as
// they are.
void bring_to_rest(motor_model_t& model) {
    initial_state_t at_rest;
    at_rest.init_pos = degree_t(rest_position_degrees(model));
    at_rest.init_speed = rpm_t(0.0f);
    const float ambient = model.env.ambient_temp.value();
    at_rest.init_temp = std::isfinite(ambient) ? celsius_t(ambient) : initial_state_t{}.init_temp;
    motor_model_t rest;
    rest.init(model.get_hw_params(), at_rest, model.env);
    rest.env = model.env;
    rest.bridge_u = model.bridge_u;
    rest.bridge_v = model.bridge_v;
    rest.bridge_w = model.bridge_w;
    rest.enable_u = model.enable_u;
    rest.enable_v = model.enable_v;
    rest.enable_w = model.enable_w;
    rest.pwm_counting_down = model.pwm_counting_down;
    rest.substeps = model.substeps;
    rest.use_average_model = model.use_average_model;
    model = rest;
}

}  // namespace

// --- mock::ReplySender --------------------------------------------------------------------------

bool mock::ReplySender::send_packet(const std::byte* data, size_t size) {
    if (size != 0 && data[0] == ascii_protocol_id) {
        std::cout << "[vorn sends:] " << std::string(reinterpret_cast<const char*>(data + 1), size - 1) << std::endl;
    }
    return true;
}

// --- construction --------------------------------------------------------------------------------

MCSimulation::MCSimulation(const motor_hw_params_t& hardware, const initial_state_t& physics,
                           const vorn_mc_conf_t* conf, const std::function<void()>& entry, std::string_view name)
    : CommSimController(entry ? entry : std::function<void()>([] { vorn_mc_main(); }), name) {
    initial_sim_state.hardware = hardware;
    initial_sim_state.environment = env_state_t{};
    initial_sim_state.physics = physics;
    initial_sim_state.had_watchdog_reset = false;
    if (conf != nullptr) conf_copy_ = *conf;
}

MCSimulation::MCSimulation(std::string_view name)
    : MCSimulation(motor_hw_params_t{}, initial_state_t{}, nullptr, {}, name) {}

MCSimulation::MCSimulation(std::string_view name, const motor_hw_params_t& hardware, const vorn_mc_conf_t& conf)
    : MCSimulation(hardware, initial_state_t{}, &conf, {}, name) {}

MCSimulation::MCSimulation(std::string_view name, VornModel model)
    : MCSimulation(name, model_hardware(model), model_configuration(model)) {}

MCSimulation::MCSimulation(const std::function<void()>& entry)
    : MCSimulation(motor_hw_params_t{}, initial_state_t{}, nullptr, entry, "") {}

MCSimulation::MCSimulation(const motor_hw_params_t& hardware)
    : MCSimulation(hardware, initial_state_t{}, nullptr, {}, default_name) {}

MCSimulation::MCSimulation(const initial_state_t& physics)
    : MCSimulation(motor_hw_params_t{}, physics, nullptr, {}, default_name) {}

MCSimulation::MCSimulation(const vorn_mc_conf_t& conf, const std::function<void()>& entry)
    : MCSimulation(motor_hw_params_t{}, initial_state_t{}, &conf, entry, name_of(conf)) {}

MCSimulation::MCSimulation(const vorn_mc_conf_t& conf, const initial_state_t& physics,
                           const std::function<void()>& entry)
    : MCSimulation(motor_hw_params_t{}, physics, &conf, entry, name_of(conf)) {}

MCSimulation::MCSimulation(const vorn_mc_conf_t& conf, const motor_hw_params_t& hardware,
                           const std::function<void()>& entry)
    : MCSimulation(hardware, initial_state_t{}, &conf, entry, name_of(conf)) {}

MCSimulation::MCSimulation(const vorn_mc_conf_t& conf, const motor_hw_params_t& hardware,
                           const initial_state_t& physics, const std::function<void()>& entry)
    : MCSimulation(hardware, physics, &conf, entry, name_of(conf)) {}

MCSimulation::~MCSimulation() { stop_and_log_error(); }

// --- host commands -------------------------------------------------------------------------------

void MCSimulation::inject_command(std::function<void(vorn_mc_t&)> fn) {
    inject_custom_task([this, fn = std::move(fn)] { fn(*get_vorn_mc()); }, run_now_value);
}

void MCSimulation::set_current(ampere_t q, ampere_t d) {
    check_setpoint("set_current", "q", q);
    check_setpoint("set_current", "d", d);
    inject_command([q, d](vorn_mc_t& mc) { mc.set_current(q.value(), d.value()); });
}

void MCSimulation::set_dutycycle(dutycycle_t duty) {
    check_setpoint("set_dutycycle", "duty", duty);
    inject_command([duty](vorn_mc_t& mc) { mc.set_dutycycle(duty.value()); });
}

void MCSimulation::set_speed(rpm_t speed) {
    check_setpoint("set_speed", "speed", speed);
    inject_command([speed](vorn_mc_t& mc) { mc.set_speed_target(speed.value()); });
}

void MCSimulation::set_position(degree_t position) {
    check_setpoint("set_position", "position", position);
    inject_command([position](vorn_mc_t& mc) { mc.set_position_target(position.value()); });
}

void MCSimulation::release_motor() {
    inject_command([](vorn_mc_t& mc) { mc.release_motor(); });
}

void MCSimulation::force_fault(FaultType fault) {
    // A value outside the table would stop the motor in a fault nobody can name.
    if (Enumatic<FaultType>::to_string(fault) == enumatic::kInvalidEnumValue) {
        APP_THROW(app_utils::Exception, "force_fault:", static_cast<int>(fault), "is no FaultType value - choose",
                  static_cast<int>(Enumatic<FaultType>::enum_values.front()), "to",
                  static_cast<int>(Enumatic<FaultType>::enum_values.back()));
    }
    if (fault == FaultType::Watchdog) {
        inject_custom_task([] { watchdog::mock::trigger_watchdog(); }, run_now_value);
        return;
    }
    inject_command([fault](vorn_mc_t& mc) { mc.fault_stop(fault); });
}

void MCSimulation::set_configuration(const vorn_mc_conf_t& conf, bool store) {
    // Neither the firmware nor the copy for later starts takes a member that is no number.
    check_finite_configuration("set_configuration", conf);
    const bool running = vorn_mc_ptr_.load() != nullptr;
    // Without a firmware and without `store` nothing changes: nor does the
    // replay of an earlier configuration.
    if (!running && !store) return;
    const uint64_t number = configurations_set_.fetch_add(1) + 1;
    if (running) {
        auto copy = std::make_shared<const vorn_mc_conf_t>(conf);
        const uint64_t run = resets_.load();
        run_custom_task(
            "Set Conf",
            [this, copy, store, number, run] {
                vorn_mc_t& mc = *get_vorn_mc();
                if (run != resets_.load() && !configuration_replay_applies(number, mc)) return;
                mc.set_configuration(reflexio::reflexio_view<const vorn_mc_conf_t>(*copy));
                if (store && !mc.store_configuration(nullptr)) APP_THROW(app_utils::Exception, "failed storing conf");
            },
            true, true);
    }
    if (store) conf_copy_ = conf;
}

bool MCSimulation::configuration_replay_applies(uint64_t number, const vorn_mc_t& mc) const {
    if (number != configurations_set_.load()) return false;
    // The firmware tells no one that the host pushed a configuration: a live
    // one that differs from the run's start shows it, and the replay would
    // undo it (a push of the start configuration itself goes unseen). A run
    // whose start is unknown replays as before.
    return !run_start_conf_ || mc.get_configuration() == *run_start_conf_;
}

const feed_state_t& MCSimulation::refresh_latest_state() {
    run_custom_task(
        "", [this] { get_vorn_mc()->refresh_mc_state(); }, true, true);
    return get_latest_state();
}

const feed_state_t& MCSimulation::get_latest_state() const { return get_vorn_mc()->feed; }

const vorn_mc_conf_t& MCSimulation::get_mc_configuration() const {
    if (const vorn_mc_t* mc = vorn_mc_ptr_.load()) return mc->get_configuration();
    if (!conf_copy_) {
        APP_THROW(app_utils::Exception, name,
                  "has no configuration before its firmware starts: it was built without one");
    }
    return *conf_copy_;
}

vorn_mc_t* MCSimulation::get_vorn_mc() const {
    vorn_mc_t* mc = vorn_mc_ptr_.load();
    if (mc == nullptr) APP_THROW(app_utils::Exception, "vorn_mc is not set - was the simulation started?");
    return mc;
}

ADCAdapter& MCSimulation::get_adc_adapter() const { return get_vorn_mc()->adcAdapter(); }

env_state_t& MCSimulation::get_env_input() {
    if (!motor_model_) APP_THROW(app_utils::Exception, "motor model is not set - was the simulation started?");
    return motor_model_->env;
}

std::shared_ptr<env_state_t> MCSimulation::share_env_input() {
    env_state_t& env = get_env_input();
    return std::shared_ptr<env_state_t>(motor_model_, &env);
}

MCSimulation* MCSimulation::get_tls_sim_handle() {
    if (m_instance_ptr == nullptr) APP_THROW(app_utils::Exception, "instance ptr not initialized");
    return m_instance_ptr;
}

// --- sampling ------------------------------------------------------------------------------------

void MCSimulation::start_sampling(size_t count) {
    constexpr size_t most = std::numeric_limits<int32_t>::max();
    remaining_samples_.store(count == 0 ? -1 : static_cast<int32_t>(std::min(count, most)));
}

void MCSimulation::reset_sampling_buffer(size_t capacity) {
    if (capacity == 0) {
        APP_THROW(app_utils::Exception, "a sample buffer needs room for at least one sample: capacity 0 refused");
    }
    samples_.reset(capacity);
}

void MCSimulation::clear_samples() {
    sampled_faults_.clear();
    samples_.clear();
}

bool MCSimulation::should_sample_now() const {
    return remaining_samples_.load(std::memory_order_relaxed) != 0 && (!sync_sampling_with_isr_ || sample_ready_);
}

void MCSimulation::take_sample(microseconds now) {
    if (!should_sample_now()) return;
    sample_ready_ = false;
    int32_t left = remaining_samples_.load(std::memory_order_relaxed);
    while (left > 0 && !remaining_samples_.compare_exchange_weak(left, left - 1)) {
    }
    vorn_mc_t& mc = *vorn_mc_ptr_.load(std::memory_order_relaxed);
    const second_t t = seconds_of(now);
    const foc_state_t& controller = mc.foc_instance();
    samples_.emplace_back(t, static_cast<const motor_model_state_t&>(*motor_model_), controller);
    const FaultType fault = mc.get_fault();
    if (fault != FaultType::NoFault && fault != last_sampled_fault_) sampled_faults_.push_back({t, fault});
    last_sampled_fault_ = fault;
    sampled_currents_.push_back(controller.phase_currents);
}

// --- the plant -----------------------------------------------------------------------------------

void MCSimulation::update_world(microseconds now, microseconds dt) {
    motor_model_t& model = *motor_model_;
    // Read once: the plant's steps leave the timer's registers as they are.
    const float period_us = mock::current_pwm_period_us();
    mock::advance_in_pwm_periods(dt, period_us,
                                 [&model](float piece) { model.run_motor_simulation(microsecond_t(piece)); });
    // A state that left the numbers (an environment written behind the
    // checks, a load that drives the rotor beyond what the integration can
    // follow) would stay NaN, or at an angle no float resolves, for good: the
    // firmware would read a motor that never turns again. Caught before any
    // interrupt reads the plant.
    if (!model_follows_rotor(model, period_us)) recover_plant(now + dt);
}

void MCSimulation::recover_plant(microseconds at) {
    bring_to_rest(*motor_model_);
    plant_recoveries_.fetch_add(1, std::memory_order_relaxed);
    // One line per second of simulated time at most: an input that stays bad
    // brings the rotor to rest at every step.
    if (last_recovery_warning_.count() >= 0 && at < last_recovery_warning_ + std::chrono::seconds(1)) return;
    last_recovery_warning_ = at;
    app_utils::BlockIndent(
        app_utils::make_string('[', name, ']', "WARNING: the motor model could not follow the rotor at", at,
                               "(a state that is no number, or more than half an electrical",
                               "turn per PWM period); the rotor is brought to rest"),
        false);
}

mock::plant_port_t& MCSimulation::plant() { return *plant_port_; }

sensor_port_mode MCSimulation::position_sensor() const {
    return vorn_mc_ptr_.load(std::memory_order_relaxed)->get_configuration().position_sensor;
}

void MCSimulation::refresh_adc_readings() {
    hw::adc::update_mock_values(vorn_mc_ptr_.load(std::memory_order_relaxed)->adcAdapter(),
                                mock::analog_inputs_of(*plant_port_));
}

// --- CommSimController ---------------------------------------------------------------------------

void MCSimulation::run_until_init_done() {
    run_while([] { return !init_sequence_done(); });
}

const std::string& MCSimulation::usb_vid_pid() const {
    static const std::string text = make_serial_id(0xF055, 0xF033, 0x200);
    return text;
}

bool MCSimulation::has_can() const {
    std::lock_guard lock(firmware_mutex_);
    vorn_mc_t* mc = vorn_mc_ptr_.load();
    return mc != nullptr && mc->canAdapter().is_configured();
}

bool MCSimulation::has_usb() const {
    std::lock_guard lock(firmware_mutex_);
    vorn_mc_t* mc = vorn_mc_ptr_.load();
    return mc != nullptr && mc->usbAdapter().is_active();
}

bool MCSimulation::has_uart() const {
    std::lock_guard lock(firmware_mutex_);
    vorn_mc_t* mc = vorn_mc_ptr_.load();
    return mc != nullptr && mc->uartAdapter().is_active();
}

void MCSimulation::wait_messages_processed() {
    run_until_input_processed([this] {
        vorn_mc_t* mc = vorn_mc_ptr_.load();
        return mc != nullptr && mc->usbAdapter().process_done() && mc->uartAdapter().process_done();
    });
}

std::string MCSimulation::description() const { return "vorn_mc: " + name; }

void MCSimulation::process_impl(const std::byte* data, size_t size) {
    CommSimController::process_impl(data, size);
    if (size != 0 && data[0] == ascii_protocol_id) {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        app_utils::BlockIndent(app_utils::make_string("onboard log>>", text), false);
    }
}

void MCSimulation::on_reboot_exception(const reboot_exception_t& error) {
    if (watchdog::had_reset()) pending_watchdog_reset_ = true;
    CommSimController::on_reboot_exception(error);
}

// --- kernel hooks --------------------------------------------------------------------------------

void MCSimulation::reset() {
    if (is_running()) {
        APP_THROW(app_utils::Exception, name,
                  "is running: stop it before reset (its firmware still drives the plant a reset drops)");
    }
    CommSimController::reset();
    clear_flash();
    clear_samples();
    plant_port_.reset();
    motor_model_.reset();
    run_start_conf_.reset();
    resets_.fetch_add(1);
}

void MCSimulation::set_device_clock_start(std::chrono::nanoseconds start) {
    if (start.count() < 0 || start.count() > (int64_t{1} << 62)) {
        throw std::invalid_argument(app_utils::make_string(
            "set_device_clock_start:", name, "takes a start from 0 to 2^62 ns, not", start.count(), "ns"));
    }
    if (is_running()) {
        throw std::invalid_argument(
            app_utils::make_string("set_device_clock_start:", name, "is running: stop it first"));
    }
    device_clock_start_.store(start);
}

void MCSimulation::sim_thread_local_init_hook() {
    m_instance_ptr = this;
    ::mock::threads::ThreadSimulationContext::instance()->set_device_clock_start(device_clock_start_.load());
    mock::actuator_port = this;
    mock::device_identity = &identity_;
    sync_sampling_with_isr_ = false;
    sample_ready_ = false;
    if (!motor_model_) {
        check_initial_sim_state(initial_sim_state, "initial_sim_state");
        auto model = std::make_unique<motor_model_t>();
        model->init(initial_sim_state.hardware, initial_sim_state.physics, initial_sim_state.environment);
        plant_port_ = std::make_unique<motor_model_port_t>(*model);
        motor_model_ = std::move(model);
        pending_watchdog_reset_ = initial_sim_state.had_watchdog_reset;
    }
    FlashSimInterface::sim_thread_local_init_hook();
    if (pending_watchdog_reset_) {
        watchdog::mock::set_was_triggered();
        pending_watchdog_reset_ = false;
    }
    const bool blank_flash = in_uninitialized_flash_state();
    if (blank_flash && conf_copy_) mock::write_stored_image(*conf_copy_);
    CommSimController::sim_thread_local_init_hook();
    vorn_mc_ptr_.store(&vorn_mc);
    // The firmware starts from the image, or from its own record when blank
    // flash holds none. A flash put back by hand holds what only the firmware
    // reads: such a run's start stays unknown.
    if (!run_start_conf_ && blank_flash) run_start_conf_ = conf_copy_ ? *conf_copy_ : vorn_mc.get_configuration();
    mock::external_environment = &motor_model_->env;
    vorn_mc.set_reply_sender(reply_sender_);
}

void MCSimulation::sim_thread_local_deinit_hook() {
    {
        std::lock_guard lock(firmware_mutex_);
        vorn_mc_ptr_.store(nullptr);
    }
    CommSimController::sim_thread_local_deinit_hook();
    if (motor_model_) {
        const float off = std::numeric_limits<float>::quiet_NaN();
        motor_model_->bridge_u = off;
        motor_model_->bridge_v = off;
        motor_model_->bridge_w = off;
    }
}

}  // namespace vorn

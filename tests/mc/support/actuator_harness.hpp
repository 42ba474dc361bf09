// A simulated actuator for the controller's tests and benchmark: the
// firmware's controller, encoder and ADC on a motor model, in simulated time.
//
// The device simulation owns the plant (a vorn::motor_model_t) and serves
// the simulated peripherals through the plant port: the PWM timer writes the
// bridges into it, the ADC and the encoder SPI read it, and the world update
// advances it once per PWM period of elapsed time. Its firmware starts the
// way the firmware core does (configuration, current limits, chrono timer,
// encoder, controller), runs the test's script, then idles.
//
// Threads: set the public set-up fields before the first run; `script` and
// `probe` run on the sim thread; `mc` and `model` may be read by the test
// while the simulation is paused. `on_device` runs a function on the sim
// thread (as an injected task) and returns when it has run.
#pragma once

#include "comm/records/sim_setup.hpp"
#include "mc/configuration_utils.hpp"
#include "mc/control/motor_model.hpp"
#include "mc/hw/chrono_timer.hpp"
#include "mc/hw/hw.adc.common.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/hw.adc.hpp"
#include "mock/mc/hw.tim.hpp"
#include "mock/mc/motor_model_port.hpp"
#include "mock/mc/plant_port.hpp"
#include "mock/reboot_exception.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"
#include "tests/support/helpers.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace vorn::testing {

// The plant of a test's simulated actuator and its set-up, and the simulated
// peripherals' port over them: what every actuator harness below keeps.
class actuator_plant_t : public mock::actuator_port_t {
public:
    explicit actuator_plant_t(VornModel type)
        : configuration(get_default_configuration(type)), hw(get_defaults(type)) {}

    // --- set-up, before the first run ---
    vorn_mc_conf_t configuration;
    motor_hw_params_t hw;
    env_state_t env;
    initial_state_t initial;

    motor_model_t model;  // the plant

    // --- the peripherals' port ---
    mock::plant_port_t& plant() override { return port; }
    sensor_port_mode position_sensor() const override { return vorn_mc.get_configuration().position_sensor; }
    void refresh_adc_readings() override {
        hw::adc::update_mock_values(vorn_mc.adcAdapter(), mock::analog_inputs_of(port));
    }
    void set_sample_ready() override {}
    bool allows_sync_sampling() const override { return false; }
    void set_sync_sampling_with_isr(bool) override {}

protected:
    ~actuator_plant_t() = default;

    // In the start-up hook, on the sim thread: serves this thread's
    // peripherals; the plant is built at the first start and kept across
    // reboots.
    void bind_plant() {
        mock::actuator_port = this;
        mock::external_environment = &model.env;
        if (!plant_ready) {
            model.init(hw, initial, env);
            plant_ready = true;
        }
    }

    motor_model_port_t port{model};

private:
    bool plant_ready = false;
};

class ActuatorHarness : public SimulationController, public actuator_plant_t {
public:
    using script_t = std::function<void(vorn_mc_t&)>;
    using probe_t = std::function<void(double t_us, const motor_model_t& model, vorn_mc_t& mc)>;

    explicit ActuatorHarness(VornModel type = VornModel::VORN_K_140, std::string_view name = "actuator")
        : SimulationController([this] { firmware(); }, name), actuator_plant_t(type) {}
    ~ActuatorHarness() override {
        try {
            stop();
        } catch (...) {
        }
    }

    // --- set-up, before the first run (and those of the plant) ---
    script_t script;
    probe_t probe;
    // Called after every control interrupt, in interrupt context.
    script_t after_interrupt;
    // Host time spent in the control interrupt and in the plant, for the
    // benchmark's split; measured only when set before the first run.
    bool profile = false;
    std::chrono::nanoseconds control_time{0};
    std::chrono::nanoseconds plant_time{0};

    // --- state ---
    vorn_mc_t* mc = nullptr;  // the firmware core, once started

    // Runs the device until its firmware has started the controller (the
    // iC-MU configuration alone takes 20 ms).
    void boot() {
        run_while([this] { return mc == nullptr; });
        rethrow_if_errored();
    }

    // Runs `fn` on the sim thread at the next step and returns after it ran.
    void on_device(std::function<void(vorn_mc_t&)> fn) {
        run_custom_task(
            "test", [this, fn = std::move(fn)] { fn(vorn_mc); }, true, true);
    }

    // --- the device simulation's hooks ---
    void sim_thread_local_init_hook() override { bind_plant(); }
    void update_world(microseconds now, microseconds dt) override {
        const auto start = profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        double t = static_cast<double>(now.count());
        mock::advance_in_pwm_periods(dt, [&](float piece) {
            model.run_motor_simulation(microsecond_t(piece));
            t += piece;
            if (probe && mc != nullptr) probe(t, model, *mc);
        });
        if (profile) plant_time += std::chrono::steady_clock::now() - start;
    }

private:
    static void observed_interrupt() {
        auto& self = static_cast<ActuatorHarness&>(*SimulationController::get_tls_instance());
        const auto start = self.profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        vorn_mc.foc_instance().adc_interrupt_handler();
        if (self.profile) self.control_time += std::chrono::steady_clock::now() - start;
        if (self.after_interrupt) self.after_interrupt(vorn_mc);
    }

    void firmware() {
        vorn_mc_t& core = vorn_mc;
        core.configuration = configuration;
        core.current_limits = vorn_mc_t::configured_current_limits(core.configuration);
        chrono_timer::init();
        core.encoder().init(core.configuration.position_sensor, core.configuration.icmu_config);
        core.foc_instance().init(&core.configuration);
        if (after_interrupt || profile) {
            // The handlers change only while the timer stands.
            hw::timer::stop();
            hw::adc::set_adc_interrupt_handlers(&observed_interrupt, nullptr);
            hw::timer::start();
        }
        mc = &core;
        if (script) script(core);
        for (;;) {
            chThdSleepMilliseconds(100);
        }
    }
};

}  // namespace vorn::testing

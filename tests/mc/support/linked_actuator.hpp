// A simulated actuator behind its links, for the tests that reach the
// firmware the way a host does: the complete firmware (`vorn_mc_main`) on a
// motor model, with its own flash and MCU identity, as a CommSimController
// with USB, UART and CAN. A host client opens it through a mock port
// (register_mock_instance), a test frames packets into its pipes or publishes
// frames on its bus.
//
// Test-only and small: the simulated actuator of the module (its Python
// class, faults and set-points from Python, sample history) is another
// piece's work.
//
// Threads: set the set-up fields before the first run; `on_device` runs a
// function on the sim thread and returns once it has run; `model` belongs to
// the sim thread.
#pragma once

// First: it names ::comm::can as `comm::can` inside namespace vorn, which the
// firmware's vorn::comm would hide.
#include "mock/devices/comm_simulation_controller.hpp"

#include "comm/records/sim_setup.hpp"
#include "mc/configuration_utils.hpp"
#include "mc/control/motor_model.hpp"
#include "mc/hw/hw.adc.common.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mc/storage/eeprom.hpp"
#include "mc/storage/eeprom_tables.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/devices/flash_sim.hpp"
#include "mock/firmware.hpp"
#include "mock/mc/hw.adc.hpp"
#include "mock/mc/mcu_identity.hpp"
#include "mock/mc/plant_port.hpp"
#include "tests/mc/support/actuator_harness.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::testing {

class LinkedActuator : public CommSimController, public FlashSimInterface, public mock::actuator_port_t {
public:
    explicit LinkedActuator(std::string_view name, VornModel type = VornModel::VORN_K_140)
        : CommSimController([] { vorn_mc_main(); }, name),
          configuration(get_default_configuration(type)),
          hw(get_defaults(type)) {}
    ~LinkedActuator() override { stop_and_log_error(); }

    // --- set-up, before the first run: written into the fresh flash ---
    vorn_mc_conf_t configuration;
    motor_hw_params_t hw;
    env_state_t env;
    initial_state_t initial;

    motor_model_t model;

    // --- the device simulation ---
    void run_until_init_done() override {
        run_while([] { return !init_sequence_done(); });
    }
    const std::string& usb_vid_pid() const override { return vid_pid_; }
    bool has_can() const override { return true; }
    bool has_usb() const override { return true; }
    bool has_uart() const override { return true; }
    void wait_messages_processed() override {
        run_until_input_processed(
            [] { return vorn_mc.usbAdapter().process_done() && vorn_mc.uartAdapter().process_done(); });
    }

    // A simulation that was running (a host client's device) runs on
    // afterwards.
    void on_device(std::function<void(vorn_mc_t&)> fn) {
        const bool was_running = !is_paused();
        run_custom_task(
            "test", [fn = std::move(fn)] { fn(vorn_mc); }, true, true);
        if (was_running) resume(true);
    }

    void sim_thread_local_init_hook() override {
        CommSimController::sim_thread_local_init_hook();
        FlashSimInterface::sim_thread_local_init_hook();
        mock::actuator_port = this;
        mock::external_environment = &model.env;
        mock::device_identity = &identity_;
        if (!plant_ready_) {
            model.init(hw, initial, env);
            plant_ready_ = true;
        }
        if (in_uninitialized_flash_state()) write_configuration();
    }
    void update_world(microseconds, microseconds dt) override {
        mock::advance_in_pwm_periods(dt, [&](float piece) { model.run_motor_simulation(microsecond_t(piece)); });
    }

    // --- the peripherals' port ---
    mock::plant_port_t& plant() override { return port_; }
    sensor_port_mode position_sensor() const override { return vorn_mc.get_configuration().position_sensor; }
    void refresh_adc_readings() override { hw::adc::update_mock_values(vorn_mc.adcAdapter(), port_); }
    void set_sample_ready() override {}
    bool allows_sync_sampling() const override { return false; }
    void set_sync_sampling_with_isr(bool) override {}

private:
    void write_configuration() {
        const auto& table = eeprom::EEPromFlashEmulator<vorn_mc_conf_t>::VirtAddVarTab;
        if (eeprom::Init(table) != eeprom::RetCode::success) {
            APP_THROW(app_utils::Exception, "error while initializing eeprom emulator");
        }
        eeprom::write_bytes(std::as_bytes(std::span(&configuration, 1)), eeprom::stored_record_vaddr, table,
                            std::chrono::milliseconds(0));
    }

    const std::string vid_pid_ = "USB VID:PID=F055:F0A1";
    motor_model_port_t port_{model};
    mock::mcu_identity_t identity_;
    bool plant_ready_ = false;
};

}  // namespace vorn::testing

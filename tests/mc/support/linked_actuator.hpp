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

#include "mc/control/motor_model.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/devices/flash_sim.hpp"
#include "mock/devices/stored_image.hpp"
#include "mock/firmware.hpp"
#include "mock/mc/mcu_identity.hpp"
#include "mock/mc/plant_port.hpp"
#include "tests/mc/support/actuator_harness.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::testing {

class LinkedActuator : public CommSimController, public FlashSimInterface, public actuator_plant_t {
public:
    explicit LinkedActuator(std::string_view name, VornModel type = VornModel::VORN_K_140)
        : CommSimController([] { vorn_mc_main(); }, name), actuator_plant_t(type) {}
    ~LinkedActuator() override { stop_and_log_error(); }

    // The plant's `configuration` is written into the fresh flash.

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
        bind_plant();
        mock::device_identity = &identity_;
        if (in_uninitialized_flash_state()) mock::write_stored_image(configuration);
    }
    void update_world(microseconds, microseconds dt) override {
        mock::advance_in_pwm_periods(dt, [&](float piece) { model.run_motor_simulation(microsecond_t(piece)); });
    }

private:
    const std::string vid_pid_ = "USB VID:PID=F055:F0A1";
    mock::mcu_identity_t identity_;
};

}  // namespace vorn::testing

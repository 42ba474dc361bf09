// A simulated actuator that runs the complete firmware (`vorn_mc_main`) on a
// motor model, in simulated time, with its own flash and MCU identity, for
// the firmware core's tests and benchmark.
//
// The device simulation owns the plant and serves the simulated peripherals
// through the plant port, as ActuatorHarness does; in addition it keeps the
// flash across reboots (a reboot restarts `vorn_mc_main` on a fresh sim
// thread), writes the set-up configuration into a fresh flash at the first
// start, and records every packet the firmware sends to the host.
//
// Threads: set the public set-up fields before the first run; `on_device`
// runs a function on the sim thread (as an injected task) and returns when it
// has run; `packets` is written on the sim thread and read by the test while
// the simulation is paused.
#pragma once

#include "mc/control/motor_model.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/devices/flash_sim.hpp"
#include "mock/devices/stored_image.hpp"
#include "mock/firmware.hpp"
#include "mock/mc/mcu_identity.hpp"
#include "mock/mc/plant_port.hpp"
#include "mock/reboot_exception.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"
#include "tests/mc/support/actuator_harness.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::testing {

// What the firmware sends to the host, packet by packet.
class PacketRecorder final : public PacketSender {
public:
    bool send_packet(const std::byte* data, size_t size) override {
        packets.emplace_back(data, data + size);
        return true;
    }
    // The packets whose first byte is `id`.
    std::vector<std::vector<std::byte>> with_id(uint8_t id) const {
        std::vector<std::vector<std::byte>> found;
        for (const auto& packet : packets) {
            if (!packet.empty() && packet[0] == std::byte{id}) found.push_back(packet);
        }
        return found;
    }
    std::vector<std::vector<std::byte>> packets;
};

class FirmwareHarness : public SimulationController, public FlashSimInterface, public actuator_plant_t {
public:
    explicit FirmwareHarness(VornModel type = VornModel::VORN_K_140, std::string_view name = "actuator")
        : SimulationController([] { vorn_mc_main(); }, name), actuator_plant_t(type) {}
    ~FirmwareHarness() override {
        try {
            stop();
        } catch (...) {
        }
    }

    // --- set-up, before the first run (and those of the plant) ---
    // `configuration` is written into the flash at the first start; else the
    // flash stays empty and the firmware starts from the declared defaults.
    bool store_configuration = true;

    // --- state ---
    PacketRecorder host;
    int reboots = 0;

    // Runs the device until its start-up has finished.
    void boot() {
        run_while([] { return !init_sequence_done(); });
        rethrow_if_errored();
    }

    void on_device(std::function<void(vorn_mc_t&)> fn) {
        run_custom_task(
            "test", [fn = std::move(fn)] { fn(vorn_mc); }, true, true);
    }

    // --- the device simulation's hooks ---
    void sim_thread_local_init_hook() override {
        FlashSimInterface::sim_thread_local_init_hook();
        bind_plant();
        mock::device_identity = &identity_;
        if (in_uninitialized_flash_state() && store_configuration) mock::write_stored_image(configuration);
        vorn_mc.set_reply_sender(host);
    }
    bool filter_out_error(const std::exception_ptr& error) override {
        if (!error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const reboot_exception_t&) {
            ++reboots;
            return true;
        } catch (...) {
            return false;
        }
    }
    void update_world(microseconds, microseconds dt) override {
        mock::advance_in_pwm_periods(dt, [&](float piece) { model.run_motor_simulation(microsecond_t(piece)); });
    }

private:
    mock::mcu_identity_t identity_;
};

}  // namespace vorn::testing

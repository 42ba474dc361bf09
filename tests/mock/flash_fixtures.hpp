// Fixtures of the tests that use a device's flash: the flash used from a
// fresh host thread (for firmware code that needs no fibers), and a simulated
// device that owns flash, reboots on a reset and runs a test firmware in
// simulated time.
#pragma once

#include "tests/mock/sim_fixtures.hpp"

#include "mock/devices/flash_sim.hpp"
#include "mock/mc/flash.hpp"
#include "mock/mc/reset.hpp"
#include "mock/simulation_controller.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::testing {

// The flash of one device, without a simulation.
struct TestFlash : FlashSimInterface {};

// Runs `f` on a new host thread bound to `flash`, so that every case starts
// with the thread-local state of a new firmware run (flash lock, system lock,
// swap counter). What `f` raises is raised again here.
template <class F>
void on_device_thread(FlashSimInterface& flash, F f) {
    std::exception_ptr error;
    std::thread([&] {
        try {
            flash.sim_thread_local_init_hook();
            f();
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    if (error) {
        std::rethrow_exception(error);
    }
}

// A simulated device with flash: a reset (vorn::reboot_exception_t, also a
// power cut) restarts its firmware, and a reset of the simulation clears its
// flash, as for the real device simulations.
class FlashDevice : public SimulationController, public FlashSimInterface {
public:
    FlashDevice(std::function<void()> main, std::string_view name) : SimulationController(std::move(main), name) {}
    ~FlashDevice() override {
        try {
            stop();
        } catch (...) {
        }
    }

    void sim_thread_local_init_hook() override { FlashSimInterface::sim_thread_local_init_hook(); }
    bool filter_out_error(const std::exception_ptr& error) override {
        try {
            std::rethrow_exception(error);
        } catch (const reboot_exception_t&) {
            reboots.fetch_add(1);
            return true;
        } catch (...) {
        }
        return false;
    }
    void reset() override {
        SimulationController::reset();
        clear_flash();
    }

    std::atomic<int> reboots{0};
};

inline std::vector<std::byte> bytes_of(std::span<const std::byte> span) { return {span.begin(), span.end()}; }

inline bool all_erased(std::span<const std::byte> bytes) {
    for (std::byte b : bytes) {
        if (b != std::byte{0xFF}) {
            return false;
        }
    }
    return true;
}

}  // namespace vorn::testing

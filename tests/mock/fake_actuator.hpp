// A simulated actuator for the peripheral tests: a fake plant that turns at a
// fixed speed with currents and voltages the test sets, and a device
// simulation that serves the peripherals' port, advances the plant once per
// PWM period of elapsed time and reboots on vorn::reboot_exception_t.
#pragma once

#include "tests/mock/sim_fixtures.hpp"

#include "comm/records/sim_setup.hpp"
#include "mc/hw/adc_adapter.hpp"
#include "mc/hw/hw.adc.common.hpp"
#include "mock/mc/hw.adc.hpp"
#include "mock/mc/mcu_identity.hpp"
#include "mock/mc/plant_port.hpp"
#include "mock/mc/reset.hpp"
#include "mock/mc/watchdog.hpp"
#include "mock/simulation_controller.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>

namespace vorn::testing {

// A plant that turns at a constant speed; its electrical outputs are whatever
// the test sets. Angles in degrees, speeds in rpm.
class FakePlant : public mock::plant_port_t {
public:
    static constexpr float nan = std::numeric_limits<float>::quiet_NaN();

    void set_bridge(int phase, float duty) override { bridges[phase] = duty; }
    float bridge(int phase) const override { return bridges[phase]; }
    void set_enable(int phase, float value) override { enables[phase] = value; }
    float enable(int phase) const override { return enables[phase]; }
    void set_pwm_counting_down(bool down) override { counting_down = down; }

    float phase_current(int phase) const override { return currents[phase]; }
    float terminal_voltage(int phase) const override { return v_term[phase]; }
    float v_bus() const override { return bus_voltage; }
    float motor_temp() const override { return winding_temp; }
    float mcu_temp() const override { return board_mcu_temp; }

    float get_absolute_angle() const override {
        const float angle = static_cast<float>(on_rotor ? motor_pos : motor_pos / gear_ratio);
        return flipped ? -angle : angle;
    }
    float get_motor_speed() const override { return motor_speed; }
    float get_output_shaft_speed() const override { return motor_speed / gear_ratio; }
    float encoder_latency() const override { return latency_us; }
    bool encoder_on_rotor() const override { return on_rotor; }
    bool encoder_flipped() const override { return flipped; }

    // One step of `dt_us`: the rotor turns at its speed.
    void advance(float dt_us) {
        motor_pos += static_cast<double>(motor_speed) * 360.0 / 60e6 * dt_us;
        steps += 1;
    }

    std::array<float, 3> bridges{nan, nan, nan};
    std::array<float, 3> enables{0.0f, 0.0f, 0.0f};
    bool counting_down = false;
    std::array<float, 3> currents{0.0f, 0.0f, 0.0f};
    std::array<float, 3> v_term{0.0f, 0.0f, 0.0f};
    float bus_voltage = 48.0f;
    float winding_temp = 25.0f;
    float board_mcu_temp = 40.0f;
    double motor_pos = 0.0;  // continuous over turns
    float motor_speed = 0.0f;
    float gear_ratio = 1.0f;
    float latency_us = 0.0f;
    bool on_rotor = true;
    bool flipped = false;
    uint64_t steps = 0;
};

// The device simulation of a test actuator. The fields are set before the
// run or from its firmware; counters are read by the test after a run.
class FakeActuator : public SimulationController, public mock::actuator_port_t {
public:
    FakeActuator(std::function<void()> main_function, std::string_view name)
        : SimulationController(std::move(main_function), name) {}
    ~FakeActuator() override {
        try {
            stop();
        } catch (...) {
        }
    }

    // The device of the calling sim thread.
    static FakeActuator& current() { return static_cast<FakeActuator&>(*SimulationController::get_tls_instance()); }

    // --- the device simulation's hooks ---
    void sim_thread_local_init_hook() override {
        mock::actuator_port = this;
        mock::device_identity = &identity;
        mock::external_environment = &environment;
        adc = nullptr;
        if (watchdog_reboot) {
            watchdog::mock::set_was_triggered();
            watchdog_reboot = false;
        }
        boots.fetch_add(1);
    }
    bool filter_out_error(const std::exception_ptr& error) override {
        try {
            std::rethrow_exception(error);
        } catch (const reboot_exception_t&) {
            watchdog_reboot = watchdog::had_reset();
            return true;
        } catch (...) {
        }
        return false;
    }
    void update_world(microseconds /*now*/, microseconds dt) override {
        mock::advance_in_pwm_periods(dt, [this](float piece) {
            model.advance(piece);
            longest_piece_us = std::max(longest_piece_us, piece);
        });
    }

    // --- the peripherals' port ---
    mock::plant_port_t& plant() override { return model; }
    sensor_port_mode position_sensor() const override { return sensor; }
    void refresh_adc_readings() override {
        if (adc != nullptr) {
            hw::adc::update_mock_values(*adc, mock::analog_inputs_of(model));
        }
    }
    void set_sample_ready() override { samples_ready.fetch_add(1, std::memory_order_relaxed); }
    bool allows_sync_sampling() const override { return sync_sampling_allowed; }
    void set_sync_sampling_with_isr(bool on) override { sync_sampling = on; }

    FakePlant model;
    env_state_t environment;
    mock::mcu_identity_t identity;
    sensor_port_mode sensor = sensor_port_mode::iCMU_SPI;
    ADCAdapter* adc = nullptr;  // the firmware's adapter, set by the firmware
    bool sync_sampling_allowed = true;
    std::atomic<bool> sync_sampling{false};
    std::atomic<uint64_t> samples_ready{0};
    std::atomic<int> boots{0};
    bool watchdog_reboot = false;
    float longest_piece_us = 0.0f;
};

}  // namespace vorn::testing

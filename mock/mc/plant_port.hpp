// What the simulated MCU peripherals of an actuator need of its device
// simulation: the plant they drive and sense, and a few device services.
//
// The PWM timer writes the bridge duties, enables and count direction into the
// plant; the ADC reads its currents, voltages and temperatures; the encoder SPI
// reads its angle and speeds. The device simulation implements
// `actuator_port_t` over its own plant and firmware, and points this sim
// thread's `actuator_port` at it in its thread-local init hook, before the
// firmware starts (a reboot gives a fresh sim thread, so it does it again).
//
// Threads: everything here is called on the device's sim thread only, from
// firmware fibers, interrupt handlers and the simulation's own step.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "comm/vorn_enums.hpp"
#include "mock/mc/hw.adc.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace vorn::mock {

// Phase indices of the bridge legs and their plant channels: 0 = U, 1 = V, 2 = W.
inline constexpr int phase_count = 3;

// The plant (motor model) as the peripherals see it. Names follow the motor
// model's members: bridge_u/v/w, enable_u/v/w, i_u/v/w, v_term_u/v/w ...
class plant_port_t {
public:
    // Inputs written by the PWM timer: duty 0..1, NaN for a leg that is off;
    // enables 1.0 driven, 0.0 released.
    virtual void set_bridge(int phase, float duty) = 0;
    virtual float bridge(int phase) const = 0;
    virtual void set_enable(int phase, float enable) = 0;
    virtual float enable(int phase) const = 0;
    // The PWM timer's count direction after each simulated interrupt.
    virtual void set_pwm_counting_down(bool down) = 0;

    // Outputs read by the ADC: amperes, volts, degrees Celsius.
    virtual float phase_current(int phase) const = 0;     // i_u, i_v, i_w
    virtual float terminal_voltage(int phase) const = 0;  // v_term_u, v_term_v, v_term_w
    virtual float v_bus() const = 0;
    virtual float motor_temp() const = 0;
    virtual float mcu_temp() const = 0;  // of the plant's environment copy

    // Outputs read by the encoder SPI.
    // Degrees as the encoder sees it, whole turns or not (the encoder keeps
    // the angle in the turn).
    virtual float get_absolute_angle() const = 0;
    virtual float get_motor_speed() const = 0;         // rpm
    virtual float get_output_shaft_speed() const = 0;  // rpm
    // Of the plant's hardware parameters.
    virtual float encoder_latency() const = 0;  // microseconds
    virtual bool encoder_on_rotor() const = 0;
    virtual bool encoder_flipped() const = 0;

protected:
    ~plant_port_t() = default;
};

// The device simulation of an actuator as its peripherals see it.
class actuator_port_t {
public:
    virtual plant_port_t& plant() = 0;
    // `position_sensor` of the firmware's live configuration.
    virtual sensor_port_mode position_sensor() const = 0;
    // Refreshes the firmware's ADC conversion results from the plant
    // (hw::adc::update_mock_values of analog_inputs_of(plant) with the
    // firmware's ADC adapter).
    virtual void refresh_adc_readings() = 0;
    // A state sample may be taken now: called after every simulated interrupt.
    virtual void set_sample_ready() = 0;
    // Interrupt-synchronised sampling: allowed by the simulation's option, and
    // switched on and off by the timer's init and deinit.
    virtual bool allows_sync_sampling() const = 0;
    virtual void set_sync_sampling_with_isr(bool on) = 0;

protected:
    ~actuator_port_t() = default;
};

// What the plant shows the ADC's channels. A template, so that a caller that
// holds its plant by its own (final) type reads it without virtual calls.
template <class Plant>
hw::adc::analog_inputs_t analog_inputs_of(const Plant& plant) {
    return {{plant.phase_current(0), plant.phase_current(1), plant.phase_current(2)},
            {plant.terminal_voltage(0), plant.terminal_voltage(1), plant.terminal_voltage(2)},
            plant.v_bus(),
            plant.motor_temp(),
            plant.mcu_temp()};
}

// The port of the calling sim thread's device; null on any other thread and
// on a device that has no plant.
APP_MODULE_LOCAL extern thread_local constinit actuator_port_t* actuator_port;

[[noreturn]] void no_actuator_port();

// The port of the calling sim thread's device; raises "instance ptr not
// initialized" when none is set. Inline: the PWM timer reaches it in every
// period.
inline actuator_port_t& get_actuator_port() {
    actuator_port_t* port = actuator_port;
    if (port == nullptr) {
        no_actuator_port();
    }
    return *port;
}

// hw::timer::get_pwm_period of the calling sim thread.
float current_pwm_period_us();

// Advances a plant over `dt` of elapsed time in pieces of at most one PWM
// period (the period the PWM timer of the calling sim thread has set), as equal
// pieces: `step(piece)` is called with the piece length in microseconds. Before
// the timer has a period the whole span is one piece. Used by the world update
// of a device simulation: while the timer runs, steps are at most one period
// long anyway; a stopped timer lets a step span many periods. A caller that
// has read the period already passes it as `period`.
template <class Step>
void advance_in_pwm_periods(std::chrono::microseconds dt, float period, Step&& step) {
    if (dt.count() <= 0) {
        return;
    }
    const float span = static_cast<float>(dt.count());
    if (!(period > 0.0f) || span <= period) {
        step(span);
        return;
    }
    const auto pieces = static_cast<int64_t>(std::ceil(static_cast<double>(span) / period));
    const float piece = static_cast<float>(static_cast<double>(span) / static_cast<double>(pieces));
    for (int64_t i = 0; i < pieces; ++i) {
        step(piece);
    }
}

template <class Step>
void advance_in_pwm_periods(std::chrono::microseconds dt, Step&& step) {
    advance_in_pwm_periods(dt, current_pwm_period_us(), step);
}

}  // namespace vorn::mock

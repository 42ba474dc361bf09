// The simulated ADC of the actuator MCU: its initialised mark, its conversion
// handlers and the conversion results of the three regular groups, which the
// timer interrupt emulation refreshes from the plant while the ADC is
// initialised.
//
// Threads: all state is thread-local to the device's sim thread and starts
// clear on every sim thread (a simulated reboot starts with an uninitialised
// ADC and no handlers).
#pragma once

#include "app_utils/thread_local_address.hpp"

#include <array>
#include <cstdint>

namespace vorn {
struct env_state_t;
class ADCAdapter;
}  // namespace vorn

namespace vorn::mock {

// Set by hw::adc::init, read by the timer interrupt emulation.
APP_MODULE_LOCAL extern thread_local constinit bool adc_was_inited;
// The device simulation's environment; the MCU temperature sensor reads its
// mcu_temp. Null until the simulation sets it for its sim thread.
APP_MODULE_LOCAL extern thread_local constinit const env_state_t* external_environment;

}  // namespace vorn::mock

namespace hw::adc {

using handler_t = void (*)();

// What the ADC's channels measure: the phase currents (amperes) and terminal
// voltages (volts) of U, V and W, the bus voltage and the motor's and the
// MCU's temperatures (degrees Celsius). The firmware turns them into
// conversion results (hw::adc::update_mock_values).
struct analog_inputs_t {
    std::array<float, 3> phase_current;
    std::array<float, 3> terminal_voltage;
    float v_bus;
    float motor_temp;
    float mcu_temp;
};

// Installed by set_adc_interrupt_handlers; run by the timer interrupt
// emulation while the ADC is initialised.
APP_MODULE_LOCAL extern thread_local constinit handler_t m_adc_regular_handler;
APP_MODULE_LOCAL extern thread_local constinit handler_t m_adc_injected_handler;

// The conversion results of the regular groups ADC1, ADC2, ADC3, four each.
using group_results_t = std::array<uint16_t, 4>;
using regular_results_t = std::array<group_results_t, 3>;
APP_MODULE_LOCAL extern thread_local constinit regular_results_t regular_results;

// The adapter's channel mapping and the flag are not used by the simulation.
void init(const vorn::ADCAdapter& mapping, bool flag);
// Uninitialised, no handlers.
void deinit();

}  // namespace hw::adc

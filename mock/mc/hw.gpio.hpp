// The simulated GPIO of the actuator MCU: status LEDs and the gate driver's
// pins, and the power stage's gate driver. Nothing reaches the plant from
// here: the bridges are driven by the PWM timer. The LED pins keep their state
// (thread-local, per device) for whoever looks at the simulated board.
#pragma once

#include "app_utils/thread_local_address.hpp"

#include <cstdint>

namespace hw {

void init_gpio();
void turn_on_run_led();
void turn_off_run_led();
void turn_on_fault_led();
void turn_off_fault_led();
void enable_bridge();
void disable_all_gates();
void init_gates_driver_enable_pins();
bool has_gates_driver_fault();

}  // namespace hw

namespace vorn::mock {

// The LED pins as the firmware last set them.
APP_MODULE_LOCAL extern thread_local constinit bool run_led_lit;
APP_MODULE_LOCAL extern thread_local constinit bool fault_led_lit;

}  // namespace vorn::mock

namespace power_stage {

void init();
void calibrate_drv();
void set_up_drv_config();
uint16_t read_fault_register();
bool is_drv_initialized();
void fill_fault_details_async(uint16_t& a, uint16_t& b);

}  // namespace power_stage

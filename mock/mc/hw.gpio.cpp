/*
 * Keeps the two LED pins as thread-local flags; the other calls do nothing or give a fixed answer:
 * driver initialised, no fault, fault register 0.
 */
#include "mock/mc/hw.gpio.hpp"
#include "app_utils/thread_local_address.hpp"

namespace vorn::mock {

// Both LEDs start dark on each new thread.
APP_MODULE_LOCAL constinit thread_local bool run_led_lit = false;
APP_MODULE_LOCAL constinit thread_local bool fault_led_lit = false;

}  // namespace vorn::mock

namespace hw {

void init_gpio() {}
void turn_on_run_led() { vorn::mock::run_led_lit = true; }
void turn_off_run_led() { vorn::mock::run_led_lit = false; }
void turn_on_fault_led() { vorn::mock::fault_led_lit = true; }
void turn_off_fault_led() { vorn::mock::fault_led_lit = false; }
void enable_bridge() {}
void disable_all_gates() {}
void init_gates_driver_enable_pins() {}
bool has_gates_driver_fault() { return false; }

}  // namespace hw

namespace power_stage {

void init() {}
void calibrate_drv() {}
void set_up_drv_config() {}
uint16_t read_fault_register() { return 0; }
bool is_drv_initialized() { return true; }
// Despite the name, both words are zeroed before the return, so no later completion follows.
void fill_fault_details_async(uint16_t& a, uint16_t& b) {
    a = 0;
    b = 0;
}

}  // namespace power_stage

/*
 * Turns one status into LED levels and timed blinks, blocking the caller until the pattern has run
 * once.
 */
#include "mc/threads/leds_thread.hpp"

#include "mc/hw/ledpwm.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

namespace vorn {

void leds_thread_t::show(const led_status_t& status) {
    ledpwm::set_intensity(ledpwm::run_led, status.controller_running ? 1.0f : 0.2f);
    if (status.fault != FaultType::NoFault) {
        // A fault value of 3 gives three blinks of 500 ms each, then a 500 ms pause that sets this
        // count apart from the next pass: 2 s in all.
        const int blinks = static_cast<int>(status.fault);
        for (int i = 0; i < blinks; ++i) {
            ledpwm::set_intensity(ledpwm::fault_led, 1.0f);
            chThdSleepMilliseconds(250);
            ledpwm::led_off(ledpwm::fault_led);
            chThdSleepMilliseconds(250);
        }
        chThdSleepMilliseconds(500);
    } else if (status.can_fault) {
        printer_.print("CAN Fault:", status.can_fault_text);
        ledpwm::set_intensity(ledpwm::fault_led, 0.1f);
        chThdSleepMilliseconds(500);
        ledpwm::led_off(ledpwm::fault_led);
        chThdSleepMilliseconds(500);
    } else {
        ledpwm::led_off(ledpwm::fault_led);
    }
}

}  // namespace vorn

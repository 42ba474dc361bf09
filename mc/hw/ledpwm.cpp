/*
 * Dims two LEDs by comparing a counter that runs from 0 to 199 with a level per LED. init must
 * come first: it fills the gamma table, and until then set_intensity finds only zeros and leaves
 * the LED dark. set_intensity goes through the table, while led_on and led_off write the end
 * levels directly; update_pwm alone drives the pins after init.
 */
#include "mc/hw/ledpwm.hpp"

#include "mock/mc/hw.gpio.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/thread_local_address.hpp"

#include <array>
#include <cmath>

namespace ledpwm {

namespace {

constexpr int steps = 200;

APP_MODULE_LOCAL constinit thread_local std::array<uint8_t, steps + 1> gamma{};
APP_MODULE_LOCAL constinit thread_local std::array<int32_t, 2> levels{};
APP_MODULE_LOCAL constinit thread_local int32_t counter = 0;

int32_t& level_of(LedType led) {
    const auto index = static_cast<size_t>(led);
    if (index >= levels.size()) {
        APP_THROW(app_utils::Exception, "no such LED:", static_cast<int>(index));
    }
    return levels[index];
}

}  // namespace

void init() {
    hw::turn_off_run_led();
    hw::turn_off_fault_led();
    levels = {0, 0};
    for (int i = 0; i <= steps; ++i) {
        // Entries run from 0 to 200, so they fit a byte and serve directly as levels: entry 100 is
        // 0.5^2.22 x 200, rounded to 43, and half intensity lights the LED for 43 of 200 periods.
        gamma[i] = static_cast<uint8_t>(std::round(std::pow(static_cast<float>(i) / 200.0f, 2.2222223f) * 200.0f));
    }
}

void set_intensity(LedType led, float x) {
    int32_t& level = level_of(led);
    int index = 0;
    if (!(x >= 0.0f)) {
        index = 0;  // NaN too
    } else if (x > 1.0f) {
        index = steps;
    } else {
        index = static_cast<int>(x * 200.0f);
    }
    level = gamma[index];
}

void led_on(LedType led) { level_of(led) = steps; }

void led_off(LedType led) { level_of(led) = 0; }

void update_pwm() {
    // Once per control period: the device's counter and levels are looked up
    // once, not again after each LED call.
    int32_t& count = app_utils::keep_address(counter);
    const std::array<int32_t, 2>& level = app_utils::keep_address(levels);
    count = count + 1 > steps - 1 ? 0 : count + 1;
    // The strict comparison makes both ends exact: level 0 is never above the counter, and level
    // 200 is above even 199, so the LED stays on without a gap.
    if (level[0] > count) {
        hw::turn_on_run_led();
    } else {
        hw::turn_off_run_led();
    }
    if (level[1] > count) {
        hw::turn_on_fault_led();
    } else {
        hw::turn_off_fault_led();
    }
}

int32_t level(LedType led) { return level_of(led); }

uint8_t gamma_entry(int index) {
    if (index < 0 || index > steps) {
        APP_THROW(app_utils::Exception, "no such gamma entry:", index);
    }
    return gamma[index];
}

}  // namespace ledpwm

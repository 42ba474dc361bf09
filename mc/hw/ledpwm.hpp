// Software PWM for the two status LEDs: the control interrupt advances a
// 200-step counter (update_pwm) and lights each LED for `level` of every 200
// interrupts; intensities go through a gamma table so that they look linear.
// All state is per device (thread-local).
#pragma once

#include <cstdint>

namespace ledpwm {

enum class LedType : uint8_t {};

inline constexpr LedType run_led{0};
inline constexpr LedType fault_led{1};

void init();
// Raises for an LED other than the two.
void set_intensity(LedType led, float x);
void led_on(LedType led);
void led_off(LedType led);
void update_pwm();

// The state, for whoever inspects it.
int32_t level(LedType led);
uint8_t gamma_entry(int index);

}  // namespace ledpwm

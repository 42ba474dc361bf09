#pragma once
// Driving the motor model the way the PWM timer does: a modulation vector
// through space-vector modulation to three compare values, their ratios to
// the period as bridge duties, and one model step per PWM period. The period
// is the firmware's default: 30 kHz at the 275 MHz timer clock.

#include <cmath>
#include <cstdint>

#include "mc/control/motor_model.hpp"
#include "mc/control/space_vector.hpp"

namespace vorn::testing {

inline constexpr std::uint32_t pwm_top = 9166;            // 2.75e8 / 30000, truncated
inline constexpr float pwm_period_us = pwm_top / 275.0f;  // 33.33 us
inline constexpr double pwm_period_s = pwm_period_us * 1e-6;

/// Writes the bridge duties of the modulation vector (alpha, beta).
inline void set_modulation(motor_model_t& model, float alpha, float beta) {
    std::uint32_t a = 0, b = 0, c = 0, sector = 0;
    space_vector_modulation(alpha, beta, pwm_top, a, b, c, sector);
    model.bridge_u = static_cast<float>(a) / static_cast<float>(pwm_top);
    model.bridge_v = static_cast<float>(b) / static_cast<float>(pwm_top);
    model.bridge_w = static_cast<float>(c) / static_cast<float>(pwm_top);
}

/// One PWM period; the count direction alternates like the centre-aligned timer's.
inline void step(motor_model_t& model) {
    model.pwm_counting_down = !model.pwm_counting_down;
    model.run_motor_simulation(microsecond_t(pwm_period_us));
}

/// The modulation of a voltage vector of `volts` at electrical angle `angle`.
inline void set_voltage(motor_model_t& model, float volts, double angle, float v_bus) {
    const float m = volts * 1.5f / v_bus;
    set_modulation(model, static_cast<float>(m * std::cos(angle)), static_cast<float>(m * std::sin(angle)));
}

}  // namespace vorn::testing

#include "mc/hwconf/motor_profiles.hpp"

#include <array>

#include "app_utils/exception.hpp"

namespace vorn {

namespace {

// Rows in MotorType order: RI50, RI60, RI80, RI100.
constexpr std::array<motor_specs_t, 4> motor_table{{
    {0.58f, 1.67f, 5.3f, 15.25f, 2.281e-6f, 7, 710.0f, 750.0f, 8.204299f},
    {0.57f, 1.63f, 6.7f, 19.2f, 3.3049998e-6f, 14, 450.0f, 438.75f, 3.175858f},
    {1.45f, 4.1f, 10.4f, 29.3f, 1.7667999e-5f, 7, 140.0f, 494.15f, 10.501503f},
    {1.76f, 4.95f, 16.9f, 47.6f, 2.1550999e-5f, 14, 63.0f, 183.35f, 3.899073f},
}};
static_assert(motor_table.size() == Enumatic<MotorType>::size);

/// The simulated rotor carries the load of the gear and encoder as well:
/// five times the bare motor's inertia.
constexpr float rotor_inertia_factor = 5.0f;
constexpr float g_cm2_per_kg_m2 = 1e7f;

}  // namespace

const motor_specs_t& get_motor_specs(MotorType type) {
    const auto index = static_cast<std::size_t>(static_cast<std::uint32_t>(type));
    if (index >= motor_table.size()) APP_THROW(app_utils::Exception, "Unmapped motorType:", type);
    return motor_table[index];
}

void set_motor_defaults(MotorType type, motor_hw_params_t& hw, float saliency) {
    const motor_specs_t& motor = get_motor_specs(type);
    hw.inertia = gram_cm2_t(rotor_inertia_factor * motor.inertia * g_cm2_per_kg_m2);
    hw.pole_pairs = motor.pole_pairs;
    const float difference = saliency * motor.inductance;
    hw.ld = microhenry_t(motor.inductance - difference / 2.0f);
    hw.lq = microhenry_t(motor.inductance + difference / 2.0f);
    hw.res = milliohm_t(motor.resistance);
    hw.flux_linkage = milliweber_t(motor.flux_linkage);
}

}  // namespace vorn

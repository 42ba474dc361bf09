/*
 * Looks up a model's row in a constant table and copies its mechanical part into a hardware
 * record. All lookups end in find_vorn_profile, which answers null for a model without a row;
 * get_motor_for_vorn_type turns that null into the exception the other functions rely on.
 */
#include "mc/hwconf/vorn_profiles.hpp"

#include <array>
#include <cstdint>

#include "app_utils/exception.hpp"
#include "mc/hwconf/motor_profiles.hpp"

namespace vorn {

namespace {

// Rows in VornModel order; the gateway's row is empty.
constexpr std::array<std::optional<vorn_profile_t>, 6> profile_table{{
    /* VORN_K_140 */ vorn_profile_t{MotorType::RI50, 1.0f, true, false, std::nullopt, 8.0f},
    /* VORN_T_140 */ vorn_profile_t{MotorType::RI50, -8.0f, false, true, watt_t(125.0f), 8.0f},
    /* VORN_T_280 */ vorn_profile_t{MotorType::RI80, -8.0f, false, true, watt_t(250.0f), 8.0f},
    /* VORN_K_520 */ vorn_profile_t{MotorType::RI100, 1.0f, true, false, watt_t(450.0f), 16.0f},
    /* VORN_GW    */ std::nullopt,
    /* EVB_G4     */ vorn_profile_t{MotorType::RI80, -9.0f, true, false, std::nullopt, 8.0f},
}};

}  // namespace

const vorn_profile_t* find_vorn_profile(VornModel model) noexcept {
    const auto index = static_cast<std::size_t>(static_cast<std::uint32_t>(model));
    // The range test must come first, since the second test indexes the table.
    if (index >= profile_table.size() || !profile_table[index]) return nullptr;
    return &*profile_table[index];
}

MotorType get_motor_for_vorn_type(VornModel model) {
    const vorn_profile_t* profile = find_vorn_profile(model);
    if (profile == nullptr) APP_THROW(app_utils::Exception, "Unknown motor type for", model);
    return profile->motor;
}

const vorn_profile_t& get_vorn_profile(VornModel model) {
    get_motor_for_vorn_type(model);  // raises for a model without motor
    return *find_vorn_profile(model);
}

// The profile is fetched before the first write, so a raise leaves `hw` as it was. For VORN_T_280
// the motor inductance of 494.15 µH at saliency 0.2 becomes about 444.7 µH (d) and 543.6 µH (q),
// with gear ratio -8. The power limit and current cap are not copied.
void set_defaults(motor_hw_params_t& hw, VornModel model) {
    const vorn_profile_t& profile = get_vorn_profile(model);
    set_motor_defaults(profile.motor, hw, model_saliency);
    hw.gear_ratio = profile.gear_ratio;
    hw.encoder_on_rotor = profile.encoder_on_rotor;
    hw.encoder_flipped = profile.encoder_flipped;
}

motor_hw_params_t get_defaults(VornModel model) {
    motor_hw_params_t hw;
    set_defaults(hw, model);
    return hw;
}

}  // namespace vorn

#pragma once
// The actuator models of the product family: which motor each drives, through
// which gear stage, how its encoder is mounted, and the limits that go with
// it. The gateway (VORN_GW) drives no motor: every operation that takes a
// model raises "Unknown motor type for" for it, before it writes anything.
//
// Constant data and pure functions: any thread.

#include <optional>

#include "comm/records/sim_setup.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

struct vorn_profile_t {
    MotorType motor;
    float gear_ratio;       ///< negative: the gear stage inverts the rotation
    bool encoder_on_rotor;  ///< false: on the output shaft
    bool encoder_flipped;
    std::optional<watt_t> max_power;  ///< motor and regeneration power; none keeps the configuration's
    float current_cap;                ///< A, cap on the current limits derived from the motor's ratings
};

/// Difference between q- and d-axis inductance, as a fraction of the phase
/// inductance, of every model's motor.
inline constexpr float model_saliency = 0.2f;

/// The profile of `model`, or null for a model that drives no motor.
const vorn_profile_t* find_vorn_profile(VornModel model) noexcept;

/// The profile of `model`; raises "Unknown motor type for" for one that drives no motor.
const vorn_profile_t& get_vorn_profile(VornModel model);

/// The motor `model` drives; raises "Unknown motor type for" for one that drives none.
MotorType get_motor_for_vorn_type(VornModel model);

/// The model's motor (at `model_saliency`), gear ratio and encoder mounting
/// written into `hw`; every other member keeps its value.
void set_defaults(motor_hw_params_t& hw, VornModel model);

/// The hardware record of `model`: the record's own defaults with
/// `set_defaults` applied.
motor_hw_params_t get_defaults(VornModel model);

}  // namespace vorn

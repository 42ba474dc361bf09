#pragma once
// The motors of the product family: one constant row of rated values per
// motor type, and the motor's share of a device's hardware record.
//
// Constant data and pure functions: any thread.

#include <cstdint>

#include "comm/records/sim_setup.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

/// Rated values of a bare motor.
struct motor_specs_t {
    float continuous_torque;   ///< N·m (kept for reference; nothing reads it)
    float peak_torque;         ///< N·m (kept for reference; nothing reads it)
    float continuous_current;  ///< A, rated continuous phase current
    float peak_current;        ///< A, rated peak phase current
    float inertia;             ///< kg·m², rotor of the bare motor
    std::uint32_t pole_pairs;
    float resistance;    ///< mΩ, phase resistance
    float inductance;    ///< µH, phase inductance
    float flux_linkage;  ///< mWb, permanent-magnet flux linkage
};

/// The row of `type`; a value outside the table raises "Unmapped motorType:".
const motor_specs_t& get_motor_specs(MotorType type);

/// Writes the motor's part of `hw` (inertia, pole pairs, phase resistance,
/// d- and q-axis inductance, flux linkage); the other members keep their
/// values. `saliency` is the difference between q- and d-axis inductance as
/// a fraction of the phase inductance.
void set_motor_defaults(MotorType type, motor_hw_params_t& hw, float saliency);

}  // namespace vorn

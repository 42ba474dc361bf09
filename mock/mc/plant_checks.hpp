// The inputs of a simulated actuator's plant that the motor model can follow:
// each check raises std::invalid_argument, naming the member (after `owner`,
// the name the caller knows the record by, such as "env_inputs") and why, for
// a number that is not finite or a value no motor and load have. The model
// divides by inertia, inductances and thermal capacity and integrates speed,
// angle and currents from one period to the next: one such value would turn
// its state into NaN for good. Finite values it can follow, however large
// (a load that drives the rotor far beyond its rated speed included), pass.
//
// Refused, besides any number that is not finite:
// - environment: an inertia of 0 or less; a negative brake torque, stiction
//   torque or viscous friction;
// - motor: a pole-pair count of 0; a gear ratio of 0; inductances, flux
//   linkage or thermal capacity of 0 or less; a negative resistance, heat
//   transfer, rotor inertia or encoder latency; a saturation fraction of 1 or
//   more in magnitude (the d-axis inductance with it would not be positive).
//
// Threads: plain functions of their arguments; any thread.
#pragma once

#include "comm/records/sim_setup.hpp"

#include <string_view>

namespace vorn {

void check_environment(const env_state_t& env, std::string_view owner);
void check_hardware(const motor_hw_params_t& hardware, std::string_view owner);
void check_initial_state(const initial_state_t& physics, std::string_view owner);
// The three parts above, as owner.hardware, owner.environment, owner.physics.
void check_initial_sim_state(const initial_sim_state_t& state, std::string_view owner);

}  // namespace vorn

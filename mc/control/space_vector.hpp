#pragma once
// Space-vector modulation between the controller's alpha-beta modulation
// vector and the three PWM compare values, its inverse for three phase duties
// (the plant model turns bridge duties back into a voltage vector with it),
// and the encoder-to-electrical angle conversion.
//
// Modulation is dimensionless: a vector of length 1 stands for Vbus / 1.5
// volts. Pure functions in single precision: any thread, any context.

#include <cstdint>

#include "comm/records/record_types.hpp"

namespace vorn {

/// Turns the modulation vector (alpha, beta) into the compare values a, b, c
/// of a centre-aligned PWM timer with period value `top`, and the sector
/// (1 to 6, counter-clockwise in 60 degree steps from the alpha axis). The
/// vector is not clamped: the caller keeps it inside the hexagon, outside of
/// which the compare values wrap around.
void space_vector_modulation(float alpha, float beta, std::uint32_t top, std::uint32_t& a, std::uint32_t& b,
                             std::uint32_t& c, std::uint32_t& sector);

/// The modulation vector (alpha, beta) and sector that three phase values
/// (duties or compare values of one scale) stand for.
void space_vector_demodulation(float a, float b, float c, std::uint32_t& sector, float& alpha, float& beta);

/// The electrical angle of an encoder position: position x ratio - offset,
/// in radians within [-pi, pi).
radian_t encoder_pos_to_e_angle(degree_t position, float ratio, degree_t offset);

}  // namespace vorn

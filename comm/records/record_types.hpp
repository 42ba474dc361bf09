#pragma once
// The value types that the shared records hold: one alias per physical unit
// (a float counted in that unit), the name and byte-table arrays, and the
// "no value yet" NaN that measurement members start from.
//
// Constant declarations only; any thread may use them.

#include <array>
#include <cstdint>
#include <limits>

#include "app_utils/units.hpp"

namespace vorn {

using volt_t = units::unit_of<units::voltage::volts_>;
using celsius_t = units::unit_of<units::temperature::celsius_>;
using watt_t = units::unit_of<units::power::watts_>;
using watt_hour_t = units::unit_of<units::energy::watt_hours_>;
using ampere_hour_t = units::unit_of<units::charge::ampere_hours_>;
using ohm_t = units::unit_of<units::impedance::ohms_>;
using milliohm_t = units::unit_of<units::impedance::milliohms_>;
using ohm_per_second_t = units::unit_of<units::observer::ohms_per_second_>;
using kilohertz_t = units::unit_of<units::frequency::kilohertz_>;
using millisecond_t = units::unit_of<units::time::milliseconds_>;
using microsecond_t = units::unit_of<units::time::microseconds_>;
using radian_t = units::unit_of<units::angle::radians_>;
using millihenry_t = units::unit_of<units::inductance::millihenries_>;
using microhenry_t = units::unit_of<units::inductance::microhenries_>;
using weber_t = units::unit_of<units::magnetic_flux::webers_>;
using milliweber_t = units::unit_of<units::magnetic_flux::milliwebers_>;
using microfarad_t = units::unit_of<units::capacitance::microfarads_>;
using hertz_per_weber_square_t = units::unit_of<units::observer::hertz_per_weber_square_>;
using inv_second_squared_t = units::unit_of<units::angular_velocity::inv_secs_2_>;
using rpm_per_second_t = units::unit_of<units::angular_velocity::rpms_per_second_>;
using gram_cm2_t = units::unit_of<units::mechanics::grams_cm2_>;
using newton_meter_per_rpm_t = units::unit_of<units::torque::newton_meters_per_rpm_>;
using watt_per_celsius_t = units::unit_of<units::temperature::watts_per_celsius_>;
using joule_per_celsius_t = units::unit_of<units::temperature::joules_per_celsius_>;

/// A device or gateway name: up to 32 characters, zero-filled behind the text,
/// no terminator when all 32 are used (see app_utils/fixed_size_string.hpp).
using vorn_name_t = std::array<char, 32>;

/// The iC-MU encoder's table of 15 SPO_x calibration values.
using spo_table_t = std::array<std::uint8_t, 15>;

/// What a measurement holds before anything was measured: the quiet NaN
/// (0x7FC00000), which equals nothing and so is never "at its default".
inline constexpr float no_value = std::numeric_limits<float>::quiet_NaN();

/// Alignment gaps of the records, declared as fields so that every byte of a
/// record's memory image is defined (the firmware stores and compares images).
template <std::size_t N>
using padding_t = std::array<std::uint8_t, N>;

}  // namespace vorn

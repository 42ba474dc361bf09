#pragma once
// The program's face of the units library. This is the only header that
// includes <units.h>: every other file names units through what is declared
// here, so the mapping between the library release we build against and the
// names the rest of the program uses lives in one place.
//
// Every physical quantity is a float counted in its own unit. Each unit gets a
// tag type of its own (`units::current::amperes_`, ...), derived from the
// library's definition of that unit, so two units that the library would
// treat as one type (the dimensionless scalar and the duty cycle, for
// instance) are distinct C++ types that still convert into each other and take
// part in the library's arithmetic.
//
// All declarations are constant data; any thread may use them at any time.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <units.h>

#include "app_utils/make_string.hpp"

namespace units {

/// Text facts of a unit tag: the abbreviation written after a number, the
/// name (the Python class name of the unit) and the readable type name of the
/// float unit type built on the tag. Specialised once per tag below.
template <class Tag>
struct unit_text;

/// The float unit type of a tag: what records, commands and Python hold.
template <class Tag>
using unit_of = unit_t<Tag, float, linear_scale>;

template <class T>
struct is_program_unit : std::false_type {};
template <class Tag>
    struct is_program_unit<unit_t<Tag, float, linear_scale>> : std::bool_constant < requires {
    unit_text<Tag>::abbreviation;
} > {};

/// A float unit type with a tag of this header (the types that records hold).
template <class T>
concept program_unit = is_program_unit<std::remove_cv_t<T>>::value;

}  // namespace units

// One line per unit: namespace, tag, name, abbreviation and the library's
// definition the tag derives from. The library recognises units by pattern
// matching on its own `unit<...>` template, so each derived tag also tells the
// library which base unit it stands for.
#define VORN_UNITS_TAG(ns, tag, name_text, abbrev_text, ...)                                                        \
    namespace units {                                                                                               \
    namespace ns {                                                                                                  \
    struct tag : __VA_ARGS__ {};                                                                                    \
    }                                                                                                               \
    namespace detail {                                                                                              \
    template <>                                                                                                     \
    struct base_unit_of_impl<ns::tag> : base_unit_of_impl<__VA_ARGS__> {};                                          \
    }                                                                                                               \
    template <>                                                                                                     \
    struct unit_text<ns::tag> {                                                                                     \
        static constexpr const char* name = name_text;                                                              \
        static constexpr const char* abbreviation = abbrev_text;                                                    \
        static constexpr std::string_view type_name = "unit<units::" #ns "::" #tag ", float, units::linear_scale>"; \
    };                                                                                                              \
    }

// Units of the library.
VORN_UNITS_TAG(current, amperes_, "amperes", "A", current::amperes)
VORN_UNITS_TAG(voltage, volts_, "volts", "V", voltage::volts)
VORN_UNITS_TAG(impedance, ohms_, "ohms", "Ohm", impedance::ohms)
VORN_UNITS_TAG(impedance, milliohms_, "milliohms", "mOhm", impedance::milliohms)
VORN_UNITS_TAG(inductance, millihenries_, "millihenries", "mH", inductance::millihenries)
VORN_UNITS_TAG(inductance, microhenries_, "microhenries", "uH", inductance::microhenries)
VORN_UNITS_TAG(magnetic_flux, webers_, "webers", "Wb", magnetic_flux::webers)
VORN_UNITS_TAG(magnetic_flux, milliwebers_, "milliwebers", "mWb", magnetic_flux::milliwebers)
VORN_UNITS_TAG(capacitance, microfarads_, "microfarads", "uF", capacitance::microfarads)
VORN_UNITS_TAG(angle, degrees_, "degrees", "deg", angle::degrees)
VORN_UNITS_TAG(angle, radians_, "radians", "rad", angle::radians)
VORN_UNITS_TAG(angular_velocity, revolutions_per_minute_, "revolutions_per_minute", "rpm",
               angular_velocity::revolutions_per_minute)
VORN_UNITS_TAG(frequency, hertz_, "hertz", "Hz", frequency::hertz)
VORN_UNITS_TAG(frequency, kilohertz_, "kilohertz", "kHz", frequency::kilohertz)
VORN_UNITS_TAG(time, seconds_, "seconds", "s", time::seconds)
VORN_UNITS_TAG(time, milliseconds_, "milliseconds", "ms", time::milliseconds)
VORN_UNITS_TAG(time, microseconds_, "microseconds", "us", time::microseconds)
VORN_UNITS_TAG(temperature, celsius_, "celsius", "degC", temperature::celsius)
VORN_UNITS_TAG(power, watts_, "watts", "W", power::watts)
VORN_UNITS_TAG(torque, newton_meters_, "newton_meters", "Nm", torque::newton_meters)
VORN_UNITS_TAG(energy, watt_hours_, "watt_hours", "Wh", energy::watt_hours)
VORN_UNITS_TAG(charge, ampere_hours_, "ampere_hours", "Ah", charge::ampere_hours)

// Units the program adds; none of them has a translation part. Temperature
// differences are counted per kelvin, which is per degree Celsius of
// difference.
VORN_UNITS_TAG(dutycycle_dim, dutycycles_, "dutycycles", "duty", unit<std::ratio<1>, category::scalar_unit>)
VORN_UNITS_TAG(observer, ohms_per_second_, "ohms_per_second", "ohm_per_s",
               compound_unit<impedance::ohms, inverse<time::seconds>>)
VORN_UNITS_TAG(angular_velocity, inv_secs_2_, "inv_secs_2", "inv_s2", inverse<squared<time::seconds>>)
VORN_UNITS_TAG(observer, hertz_per_weber_square_, "hertz_per_weber_square", "Hz_per_Wb2",
               compound_unit<frequency::hertz, inverse<squared<magnetic_flux::webers>>>)
VORN_UNITS_TAG(angular_velocity, rpms_per_second_, "rpms_per_second", "rpm_per_s",
               compound_unit<angular_velocity::revolutions_per_minute, inverse<time::seconds>>)
VORN_UNITS_TAG(mechanics, grams_cm2_, "grams_cm2", "g_cm2", compound_unit<mass::grams, squared<length::centimeters>>)
VORN_UNITS_TAG(torque, newton_meters_per_rpm_, "newton_meters_per_rpm", "Nm_per_rpm",
               compound_unit<torque::newton_meters, inverse<angular_velocity::revolutions_per_minute>>)
VORN_UNITS_TAG(temperature, watts_per_celsius_, "watts_per_celsius", "W_per_degC",
               compound_unit<power::watts, inverse<temperature::kelvin>>)
VORN_UNITS_TAG(temperature, joules_per_celsius_, "joules_per_celsius", "J_per_degC",
               compound_unit<energy::joules, inverse<temperature::kelvin>>)

#undef VORN_UNITS_TAG

namespace units {

template <class Tag>
requires program_unit<unit_of<Tag>>
constexpr const char* abbreviation(const unit_t<Tag, float, linear_scale>&) { return unit_text<Tag>::abbreviation; }

template <class Tag>
requires program_unit<unit_of<Tag>>
constexpr const char* name(const unit_t<Tag, float, linear_scale>&) { return unit_text<Tag>::name; }

/// Readable type name of a unit type, as descriptors and messages show it.
template <program_unit U>
constexpr std::string_view type_name() {
    return unit_text<typename U::unit_type>::type_name;
}

/// Equality of two magnitudes of one unit, computed in single precision:
/// equal when |x - y| < eps * |x + y| or |x - y| < the smallest normal float.
/// A NaN equals nothing; two infinities of one sign differ (their difference
/// is NaN).
constexpr bool float_equal(float x, float y) noexcept {
    const float diff = x - y;
    const float sum = x + y;
    const float abs_diff = diff < 0 ? -diff : diff;
    const float abs_sum = sum < 0 ? -sum : sum;
    return abs_diff < std::numeric_limits<float>::epsilon() * abs_sum || abs_diff < std::numeric_limits<float>::min();
}

template <program_unit U>
constexpr bool equal(const U& a, const U& b) noexcept {
    return float_equal(a.template to<float>(), b.template to<float>());
}

/// Room for the number of a unit text: "%f" of the largest float is 46
/// characters.
inline constexpr std::size_t number_text_capacity = 64;

/// Writes the number of a unit text into `out`: printf's "%f" of the value,
/// then the trailing zeros, and a decimal point left bare by them, removed.
/// Returns the number of characters written (no terminator).
std::size_t write_number_text(float value, char* out) noexcept;

/// The number, one blank and the abbreviation: "1.5 A", "0.95 duty".
template <class Tag>
requires program_unit<unit_of<Tag>> std::string to_string(const unit_t<Tag, float, linear_scale>& value) {
    char buffer[number_text_capacity];
    const std::size_t n = write_number_text(value.template to<float>(), buffer);
    std::string text(buffer, n);
    text += ' ';
    text += unit_text<Tag>::abbreviation;
    return text;
}

template <class Tag>
requires program_unit<unit_of<Tag>> std::ostream& operator<<(std::ostream& os,
                                                             const unit_t<Tag, float, linear_scale>& value) {
    char buffer[number_text_capacity];
    const std::size_t n = write_number_text(value.template to<float>(), buffer);
    os.write(buffer, static_cast<std::streamsize>(n));
    os.put(' ');
    return os << unit_text<Tag>::abbreviation;
}

/// Reads a unit text written by `to_string`: the number, exactly one blank and
/// exactly this unit's abbreviation, nothing else. Returns false, and leaves
/// the value alone, for a text of another form; no conversion between units.
/// A number part that holds no number at all raises std::invalid_argument
/// ("stof"), one outside the float range std::out_of_range ("stof").
bool parse_unit_text(std::string_view text, std::string_view abbreviation, float& value);

template <class Tag>
requires program_unit<unit_of<Tag>>
bool from_string(unit_t<Tag, float, linear_scale>& value, std::string_view text) {
    float number = 0;
    if (!parse_unit_text(text, unit_text<Tag>::abbreviation, number)) return false;
    value = unit_t<Tag, float, linear_scale>(number);
    return true;
}

}  // namespace units

// Short names the host client uses for its unit arguments.
using dutycycle_t = units::unit_of<units::dutycycle_dim::dutycycles_>;
using rpm_t = units::unit_of<units::angular_velocity::revolutions_per_minute_>;
using degree_t = units::unit_of<units::angle::degrees_>;
using ampere_t = units::unit_of<units::current::amperes_>;
using hertz_t = units::unit_of<units::frequency::hertz_>;
using second_t = units::unit_of<units::time::seconds_>;
using newton_meter_t = units::unit_of<units::torque::newton_meters_>;
/// The dimensionless float quantity; a duty cycle is a different type.
using scalar_t = units::unit_t<units::dimensionless::scalar, float, units::linear_scale>;

/// An angle held as a float number of degrees, exactly like `degree_t`; only
/// its binary form in records differs (one byte, 250 steps per turn).
struct byte_degree_t : degree_t {
    using degree_t::degree_t;
    constexpr byte_degree_t() noexcept : degree_t(0.0f) {}
    constexpr byte_degree_t(const degree_t& angle) noexcept : degree_t(angle) {}  // NOLINT: implicit
};
static_assert(sizeof(byte_degree_t) == sizeof(float));

namespace app_utils {

/// Unit values in messages: "1.5 A".
template <units::program_unit U>
struct text_form<U> {
    static void write(std::ostream& os, const U& value) { os << value; }
};
template <>
struct text_form<byte_degree_t> {
    static void write(std::ostream& os, const byte_degree_t& value) { os << static_cast<const degree_t&>(value); }
};

/// Unit values from text: the number, one blank and the unit's own
/// abbreviation. A text of another form returns false and leaves the value
/// unchanged.
template <units::program_unit U>
bool from_string(U& value, std::string_view text) {
    return units::from_string(value, text);
}

/// A byte angle from its degree text ("90 deg"); an empty text leaves the
/// angle as it is.
inline bool from_string(byte_degree_t& value, std::string_view text) {
    return text.empty() || units::from_string(static_cast<degree_t&>(value), text);
}

}  // namespace app_utils
static_assert(!std::is_same_v<dutycycle_t, scalar_t>);

/*
 * Checks quantities that carry their unit in the type: how they are written as number, blank and
 * abbreviation, how that text is read back, how conversions scale the number and how close two
 * values must be to count as equal. The aliases below pair program units, which hold a float, with
 * double-based units composed from base units, so a conversion between the two exercises the
 * factor. Reading has two ways to fail, a false result and an exception, and both leave the target
 * unchanged.
 */
#include "app_utils/units.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {

using volts = units::unit_of<units::voltage::volts_>;
using rpm_per_s = units::unit_of<units::angular_velocity::rpms_per_second_>;
using rad_per_s2 =
    units::unit_t<units::compound_unit<units::angle::radians, units::inverse<units::squared<units::time::seconds>>>,
                  double>;
using g_cm2 = units::unit_of<units::mechanics::grams_cm2_>;
using kg_m2 =
    units::unit_t<units::compound_unit<units::mass::kilograms, units::squared<units::length::meters>>, double>;
using nm_per_rpm = units::unit_of<units::torque::newton_meters_per_rpm_>;
using nms_per_rad = units::unit_t<
    units::compound_unit<units::torque::newton_meters, units::inverse<units::angular_velocity::radians_per_second>>,
    double>;
using celsius = units::unit_of<units::temperature::celsius_>;

// The number is rounded to six decimals, then trailing zeros and a bare point go: 100.3f is stored
// as about 100.30000305 and gives 100.300003. 6e-7 rounds up to 0.000001 and 4e-7 down to 0, but a
// negative value keeps its sign, hence -0.
TEST(Units, NumberTextDropsTrailingZerosAndBarePoint) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {1.5f, "1.5"},          {2.0f, "2"},
        {100.0f, "100"},        {3.14159274f, "3.141593"},
        {100.3f, "100.300003"}, {1e10f, "10000000000"},
        {6e-7f, "0.000001"},    {4e-7f, "0"},
        {-4e-7f, "-0"},         {0.0f, "0"},
        {-2.5f, "-2.5"},        {NAN, "nan"},
        {INFINITY, "inf"},      {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) {
        char buffer[units::number_text_capacity];
        const auto n = units::write_number_text(c.value, buffer);
        // The text is built from the returned length, so the test does not rely on a closing zero
        // in the buffer.
        EXPECT_EQ(std::string(buffer, n), c.text) << c.value;
    }
}

TEST(Units, TextIsNumberBlankAbbreviation) {
    EXPECT_EQ(units::to_string(ampere_t(1.5f)), "1.5 A");
    EXPECT_EQ(units::to_string(volts(2.0f)), "2 V");
    EXPECT_EQ(units::to_string(rpm_t(100.0f)), "100 rpm");
    EXPECT_EQ(units::to_string(dutycycle_t(0.95f)), "0.95 duty");
    EXPECT_EQ(units::to_string(g_cm2(500.0f)), "500 g_cm2");
    EXPECT_EQ(units::to_string(byte_degree_t(degree_t(90.0f))), "90 deg");
    std::ostringstream out;
    out << celsius(-5.0f) << '|' << volts(NAN);
    EXPECT_EQ(out.str(), "-5 degC|nan V");
}

TEST(Units, AbbreviationNameAndTypeNameOfEveryUnit) {
    // The rows keep pointers and a view, not copies, while the unit objects passed in are
    // temporaries; the texts must therefore outlive those objects.
    struct Case {
        const char* abbreviation;
        const char* name;
        std::string_view type_name;
    };
// Builds one row from a namespace and a tag, so the three texts of a row come from the same unit
// type. The argument order must follow the members of Case.
#define UNIT_CASE(ns, tag)                                                                                    \
    Case {                                                                                                    \
        units::abbreviation(units::unit_of<units::ns::tag>{}), units::name(units::unit_of<units::ns::tag>{}), \
            units::type_name<units::unit_of<units::ns::tag>>()                                                \
    }
    const Case cases[] = {
        UNIT_CASE(current, amperes_),          UNIT_CASE(temperature, celsius_),
        UNIT_CASE(dutycycle_dim, dutycycles_), UNIT_CASE(observer, hertz_per_weber_square_),
        UNIT_CASE(mechanics, grams_cm2_),      UNIT_CASE(torque, newton_meters_per_rpm_),
    };
#undef UNIT_CASE
    const Case expected[] = {
        {"A", "amperes", "unit<units::current::amperes_, float, units::linear_scale>"},
        {"degC", "celsius", "unit<units::temperature::celsius_, float, units::linear_scale>"},
        {"duty", "dutycycles", "unit<units::dutycycle_dim::dutycycles_, float, units::linear_scale>"},
        {"Hz_per_Wb2", "hertz_per_weber_square",
         "unit<units::observer::hertz_per_weber_square_, float, units::linear_scale>"},
        {"g_cm2", "grams_cm2", "unit<units::mechanics::grams_cm2_, float, units::linear_scale>"},
        {"Nm_per_rpm", "newton_meters_per_rpm",
         "unit<units::torque::newton_meters_per_rpm_, float, units::linear_scale>"},
    };
    // Rows are matched by index and the loop runs to the length of cases, so a unit added there
    // needs its expected row at the same position.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_STREQ(cases[i].abbreviation, expected[i].abbreviation);
        EXPECT_STREQ(cases[i].name, expected[i].name);
        EXPECT_EQ(cases[i].type_name, expected[i].type_name);
    }
}

// The factors follow from the units: 1 rpm is pi/30 rad/s, so rpm per second scales by pi/30 and
// Nm per rpm by the inverse, 30/pi. One g cm2 is 1e-3 kg times 1e-4 m2, or 1e-7 kg m2. The
// tolerances leave room for float rounding at each magnitude.
TEST(Units, ProgramUnitsConvertThroughTheirFactors) {
    EXPECT_NEAR(rad_per_s2(rpm_per_s(1.0f))(), M_PI / 30, 1e-7);
    EXPECT_NEAR(rad_per_s2(rpm_per_s(1000.0f))(), 104.71975511965977, 1e-4);
    EXPECT_NEAR(kg_m2(g_cm2(1.0f))(), 1e-7, 1e-14);
    EXPECT_NEAR(nms_per_rad(nm_per_rpm(1.0f))(), 30 / M_PI, 1e-6);
    EXPECT_NEAR(nms_per_rad(nm_per_rpm(0.001f))(), 0.009549296585513721, 1e-9);
    const units::unit_of<units::angular_velocity::inv_secs_2_> square = hertz_t(2.0f) * hertz_t(3.0f);
    EXPECT_FLOAT_EQ(square(), 6.0f);
    const hertz_t rate = 1.0f / second_t(4.0f);
    EXPECT_FLOAT_EQ(rate(), 0.25f);
    const units::unit_of<units::current::amperes_> amps =
        units::unit_of<units::current::amperes_>(units::unit_t<units::current::milliamperes, float>(500.0f));
    EXPECT_FLOAT_EQ(amps(), 0.5f);
}

TEST(Units, DutyCycleIsItsOwnTypeAndHoldsAnyFraction) {
    static_assert(!std::is_same_v<dutycycle_t, scalar_t>);
    static_assert(units::program_unit<dutycycle_t>);
    static_assert(!units::program_unit<scalar_t>);
    // A duty cycle above 1 is stored as given; the type does not clamp it to the range 0 to 1.
    EXPECT_FLOAT_EQ(dutycycle_t(1.5f)(), 1.5f);
}

TEST(Units, EqualityWithinFloatEpsilon) {
    struct Case {
        float a, b;
        bool equal;
    };
    // The allowed gap grows with the values. Near 1, two float steps (about 2.4e-7) pass and three
    // fail; near 48, three steps (about 1.14e-5) pass and four fail. Against zero, a value below
    // the smallest normal float still passes. Unlike with ==, infinity does not equal itself.
    const Case cases[] = {
        {1.0f, 1.00000012f, true}, {1.0f, 1.0000002f, true},    {1.0f, 1.0000004f, false}, {1.0f, 1.000001f, false},
        {0.0f, 1e-39f, true},      {0.0f, -0.0f, true},         {48.0f, 48.000011f, true}, {48.0f, 48.000015f, false},
        {NAN, NAN, false},         {INFINITY, INFINITY, false}, {5.0f, 5.0f, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(units::float_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(units::equal(dutycycle_t(c.a), dutycycle_t(c.b)), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(Units, ParseAcceptsOnlyNumberBlankOwnAbbreviation) {
    struct Case {
        const char* text;
        bool accepted;
        float value;
    };
    const Case cases[] = {
        {"1.5 A", true, 1.5f}, {"-2 A", true, -2.0f}, {"0x10 A", true, 16.0f}, {"inf A", true, INFINITY},
        {"1.5  A", false, 0},  {"1.5A", false, 0},    {"1.5 a", false, 0},     {"1.5 A ", false, 0},
        {"1.5x A", false, 0},  {"500 mA", false, 0},  {"", false, 0},          {"1.5", false, 0},
    };
    for (const auto& c : cases) {
        ampere_t value(7.0f);
        EXPECT_EQ(units::from_string(value, c.text), c.accepted) << c.text;
        // The starting 7 must survive a refused text, so a caller can keep a default in the
        // target.
        EXPECT_FLOAT_EQ(value(), c.accepted ? c.value : 7.0f) << c.text;
    }
    ampere_t value(7.0f);
    // With the right abbreviation but no usable number the call throws instead of returning false,
    // so a caller has to handle both outcomes.
    EXPECT_THROW(units::from_string(value, " A"), std::invalid_argument);
    EXPECT_THROW(units::from_string(value, "abc A"), std::invalid_argument);
    EXPECT_THROW(units::from_string(value, "1e50 A"), std::out_of_range);
    EXPECT_FLOAT_EQ(value(), 7.0f);
    dutycycle_t duty;
    EXPECT_TRUE(units::from_string(duty, "0.95 duty"));
    EXPECT_FLOAT_EQ(duty(), 0.95f);
}

}  // namespace

// Text of one value: plain numbers, integers, bools, arrays and the YAML value
// reader.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app_utils/string_utils.hpp"
#include "app_utils/yaml_utils.hpp"
#include "comm/vorn_enums.hpp"

namespace {

// What a failed conversion raised: "ok", the standard exception's name and
// text, or the app_utils::Exception's message.
std::string outcome(const std::function<void()>& f) {
    // Exceptions of other types pass through, and GoogleTest then reports the test as failed.
    try {
        f();
    } catch (const app_utils::Exception& e) {
        return std::string(app_utils::stripTrace(e.what()));
    } catch (const std::invalid_argument& e) {
        // The expected texts "stof" and "stoi" are what libstdc++ puts into the exceptions of
        // std::stof and std::stoi; another standard library may word them differently.
        return std::string("invalid_argument ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range ") + e.what();
    }
    return "ok";
}

// Eight significant digits show the stored float rather than the typed decimal, so 0.05f gives
// 0.050000001. 0.0001f is stored slightly below 1e-4, which moves it to exponent form, and
// 99999999 has no float of its own and becomes 1e+08.
TEST(ValueText, PlainNumberHasEightSignificantDigits) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {1.5f, "1.5"},
        {2.0f, "2"},
        {0.05f, "0.050000001"},
        {0.0025f, "0.0024999999"},
        {0.001f, "0.001"},
        {0.0001f, "9.9999997e-05"},
        {3.14159274f, "3.1415927"},
        {12345678.0f, "12345678"},
        {123456789.0f, "1.2345679e+08"},
        {99999999.0f, "1e+08"},
        {-0.0f, "-0"},
        {NAN, "nan"},
        {INFINITY, "inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app_utils::strutils::to_string(c.value), c.text) << c.value;
}

// Three failures differ here: leftover characters raise the conversion message, while a missing
// number and an overflow let the std::stof exception through. Leading blanks are skipped, but a
// trailing blank counts as leftover.
TEST(ValueText, FloatFillsTheWholeTextOrLeavesTheValue) {
    struct Case {
        const char* text;
        std::string result;
        float value;
    };
    const Case cases[] = {
        {"1.5", "ok", 1.5f},
        {" 1.5", "ok", 1.5f},
        {"0x10", "ok", 16.0f},
        {"-inf", "ok", -INFINITY},
        {"1.5 ", "\n failed converting 1.5 to float", 7.0f},
        {"1.5x", "\n failed converting 1.5x to float", 7.0f},
        {"1e50", "out_of_range stof", 7.0f},
        {"", "invalid_argument stof", 7.0f},
        {"abc", "invalid_argument stof", 7.0f},
    };
    for (const auto& c : cases) {
        float value = 7.0f;
        EXPECT_EQ(outcome([&] { app_utils::from_string(value, c.text); }), c.result) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
}

// The exact words true and false are taken first; other text is read as an integer that must be 0
// or 1. That is why "01" and "+1" pass, while "True" and "true " fail in stoi.
TEST(ValueText, BoolIsTrueFalseOrZeroOne) {
    struct Case {
        const char* text;
        std::string result;
        bool value;
    };
    const Case cases[] = {
        {"true", "ok", true},
        {"false", "ok", false},
        {"1", "ok", true},
        {" 1", "ok", true},
        {"+1", "ok", true},
        {"01", "ok", true},
        {"-0", "ok", false},
        {"True", "invalid_argument stoi", false},
        {"true ", "invalid_argument stoi", false},
        {"yes", "invalid_argument stoi", false},
        {"2", "\n", false},
        {"1x", "\n failed converting 1x to bool", false},
        {"99999999999", "out_of_range stoi", false},
    };
    for (const auto& c : cases) {
        // An accepted row starts from the opposite of its expected value, so a read that stores
        // nothing would be noticed.
        bool value = c.result == "ok" ? !c.value : false;
        EXPECT_EQ(outcome([&] { app_utils::from_string(value, c.text); }), c.result) << '"' << c.text << '"';
        if (c.result == "ok") {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

// Integer texts are refused, not truncated, outside the member's range.
template <class T>
std::string parse_integer(const char* text, T& value) {
    // The target is captured by reference, so after a failure the caller can still check what its
    // variable holds.
    return outcome([&] { app_utils::from_string(value, text); });
}

// A negative text for an unsigned type is refused instead of wrapping: -1 does not become 255,
// 65535 or 4294967295. A number too large even for 64 bits gives the same conversion message for
// uint32_t, not out_of_range.
TEST(ValueText, IntegerMustFitItsTypeAndFillTheText) {
    struct Case {
        const char* type;
        const char* text;
        std::string result;
        long long value;  // stored value when accepted
    };
    const Case cases[] = {
        {"uint8_t", "255", "ok", 255},
        {"uint8_t", " +42", "ok", 42},
        {"uint8_t", "300", "\n failed converting 300 to uint8_t", 0},
        {"uint8_t", "-1", "\n failed converting -1 to uint8_t", 0},
        {"uint8_t", "12a", "\n failed converting 12a to uint8_t", 0},
        {"uint8_t", "", "invalid_argument stoi", 0},
        {"uint16_t", "65535", "ok", 65535},
        {"uint16_t", "-1", "\n failed converting -1 to uint16_t", 0},
        {"uint16_t", "70000", "\n failed converting 70000 to uint16_t", 0},
        {"int16_t", "-32768", "ok", -32768},
        {"int16_t", "32768", "\n failed converting 32768 to int16_t", 0},
        {"uint32_t", "4294967295", "ok", 4294967295},
        {"uint32_t", "3000000000", "ok", 3000000000},
        {"uint32_t", "4294967296", "\n failed converting 4294967296 to uint32_t", 0},
        {"uint32_t", "-1", "\n failed converting -1 to uint32_t", 0},
        {"uint32_t", "99999999999999999999", "\n failed converting 99999999999999999999 to uint32_t", 0},
    };
    for (const auto& c : cases) {
        const std::string type = c.type;
        std::string result;
        long long stored = 0;
        // The type name in the row picks the variable, because one table cannot hold targets of
        // different types. Each starts at 9, the value that must remain after a refusal, and is
        // widened to long long, which holds the uint32_t maximum as well as -32768.
        if (type == "uint8_t") {
            std::uint8_t v = 9;
            result = parse_integer(c.text, v);
            stored = v;
        } else if (type == "uint16_t") {
            std::uint16_t v = 9;
            result = parse_integer(c.text, v);
            stored = v;
        } else if (type == "int16_t") {
            std::int16_t v = 9;
            result = parse_integer(c.text, v);
            stored = v;
        } else {
            std::uint32_t v = 9;
            result = parse_integer(c.text, v);
            stored = v;
        }
        EXPECT_EQ(result, c.result) << type << " \"" << c.text << '"';
        EXPECT_EQ(stored, c.result == "ok" ? c.value : 9) << type << " \"" << c.text << '"';
    }
}

// Brackets are optional, but the count must be exactly 15. The rows with a bad element fail at
// index 7, after seven good ones, so they show that earlier elements are not written to the target
// before the whole text has been read.
TEST(ValueText, ArraysTakeExactlyTheirCountAndChangeNothingOnFailure) {
    const std::array<std::uint8_t, 15> before{1, 2, 3};
    struct Case {
        const char* text;
        std::string result;
    };
    const Case cases[] = {
        {"[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 255]", "ok"},
        {"0,1,2,3,4,5,6,7,8,9,10,11,12,13,255", "ok"},
        {"[1, 2, 3]", "\n std::array<uint8_t, 15> takes 15 elements, found 3"},
        {"[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]",
         "\n std::array<uint8_t, 15> takes 15 elements, found 16"},
        {"[0, 1, 2, 3, 4, 5, 6, 7a, 8, 9, 10, 11, 12, 13, 14]", "\n failed converting 7a to uint8_t"},
        {"[0, 1, 2, 3, 4, 5, 6, 256, 8, 9, 10, 11, 12, 13, 14]", "\n failed converting 256 to uint8_t"},
        {"[0, 1, 2, 3, 4, 5, 6, x, 8, 9, 10, 11, 12, 13, 14]", "invalid_argument stoi"},
    };
    for (const auto& c : cases) {
        auto table = before;
        EXPECT_EQ(outcome([&] { app_utils::from_string(table, c.text); }), c.result) << c.text;
        if (c.result == "ok") {
            EXPECT_EQ(table[13], 13);
            EXPECT_EQ(table[14], 255);
        } else {
            EXPECT_EQ(table, before) << c.text;
        }
    }
    EXPECT_EQ(app_utils::strutils::to_string(std::array<std::uint8_t, 3>{0, 7, 255}), "[0, 7, 255]");
    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((app_utils::array_type_name<std::uint8_t, 15>()), "std::array<uint8_t, 15>");
    EXPECT_EQ((app_utils::array_type_name<char, 32>()), "std::array<char, 32>");
}

TEST(ValueText, NamesAreWrittenAsSignedBytesAndReadInEitherSpelling) {
    std::array<char, 32> name{};
    name[0] = 'a';
    name[1] = 'b';
    // 0xE9 is 233, which as a signed byte is 233 - 256 = -23; that is the number expected in the
    // output below.
    name[2] = static_cast<char>(0xE9);
    std::ostringstream out;
    yaml_utils::to_yaml(name, out);
    EXPECT_EQ(out.str().substr(0, 20), "[97, 98, -23, 0, 0, ");
    std::string items;
    // Builds 32 items with 31 commas, starting 233,-23,0. Both spellings must give the same byte
    // 0xE9.
    for (int i = 0; i < 32; ++i)
        items += (i == 0 ? "233" : i == 1 ? "-23" : "0") + std::string(i < 31 ? "," : "");
    std::array<char, 32> parsed{};
    EXPECT_EQ(outcome([&] { app_utils::from_string(parsed, items); }), "ok");
    EXPECT_EQ(parsed[0], static_cast<char>(0xE9));
    EXPECT_EQ(parsed[1], static_cast<char>(0xE9));
    // The count is checked before the elements are read: "abc" is reported as one element, not as
    // a bad number. The optional third argument of from_string replaces the type name in that
    // message.
    EXPECT_EQ(outcome([&] { app_utils::from_string(parsed, "abc"); }),
              "\n std::array<char, 32> takes 32 elements, found 1");
    EXPECT_EQ(outcome([&] { app_utils::from_string(parsed, "abc", "vorn_name"); }),
              "\n vorn_name takes 32 elements, found 1");
}

// Blanks around the value and the text from # on are ignored, but inside the value the blank and
// the abbreviation are strict. The error quotes the raw line, with its leading blank and its
// comment. A bad number before the right abbreviation lets the stof exception through instead.
TEST(ValueText, YamlValueIsTheRestOfTheLineWithoutComment) {
    struct Case {
        const char* line;
        std::string result;
        float value;
    };
    // An ampere value read from what follows "name:".
    const Case cases[] = {
        {"  1.5 A # comment\nnext: 1", "ok", 1.5f},
        {" 2 A", "ok", 2.0f},
        {" 1.5 mA # mA is not A\n", "\n failed converting to yaml:  1.5 mA # mA is not A", 7.0f},
        {" 1.5  A", "\n failed converting to yaml:  1.5  A", 7.0f},
        {" 1.5 a", "\n failed converting to yaml:  1.5 a", 7.0f},
        {" # only a comment", "\n failed converting to yaml:  # only a comment", 7.0f},
        {" A", "\n failed converting to yaml:  A", 7.0f},
        {" x A", "invalid_argument stof", 7.0f},
    };
    for (const auto& c : cases) {
        ampere_t value(7.0f);
        std::istringstream in(c.line);
        EXPECT_EQ(outcome([&] { yaml_utils::from_yaml(value, in); }), c.result) << c.line;
        EXPECT_EQ(value(), c.value) << c.line;
    }
    std::istringstream two_lines("  1.5 A # comment\nnext: 1");
    ampere_t value;
    yaml_utils::from_yaml(value, two_lines);
    std::string rest;
    std::getline(two_lines, rest);
    // The read consumes its own line including the newline, so the next field starts cleanly at
    // the following line.
    EXPECT_EQ(rest, "next: 1");
}

// The type name may stand before the value, joined by :: or a point, and may even be repeated. A
// prefix with nothing after it is refused, and letter case matters.
TEST(ValueText, YamlEnumValueTakesItsPrefixes) {
    struct Case {
        const char* line;
        std::string result;
        vorn::sensor_mode_t value;
    };
    using mode = vorn::sensor_mode_t;
    const Case cases[] = {
        {" HFI", "ok", mode::HFI},
        {" sensor_mode_t::HFI", "ok", mode::HFI},
        {" sensor_mode_t.HFI_START   # start with injection", "ok", mode::HFI_START},
        {" sensor_mode_t::sensor_mode_t.SENSORLESS", "ok", mode::SENSORLESS},
        {" hfi", "\n failed converting to yaml:  hfi", mode::ENCODER},
        {" sensor_mode_t::", "\n failed converting to yaml:  sensor_mode_t::", mode::ENCODER},
        {"", "\n failed converting to yaml: ", mode::ENCODER},
        {" <INVALID ENUM VALUE>", "\n failed converting to yaml:  <INVALID ENUM VALUE>", mode::ENCODER},
    };
    for (const auto& c : cases) {
        // No accepted row expects ENCODER, so a read that stores nothing cannot pass for a
        // success.
        mode value = mode::ENCODER;
        std::istringstream in(c.line);
        EXPECT_EQ(outcome([&] { yaml_utils::from_yaml(value, in); }), c.result) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

// Unlike the ampere and enum values above, an empty value or a mere comment is accepted here and
// leaves the angle at its 12 degrees. A number without its unit, or in radians, is still refused.
TEST(ValueText, YamlByteAngleTakesDegreesOrNothing) {
    struct Case {
        const char* line;
        std::string result;
        float degrees;
    };
    const Case cases[] = {
        {" 90 deg", "ok", 90.0f},
        {"   # nothing", "ok", 12.0f},
        {"", "ok", 12.0f},
        {" 90", "\n failed converting to yaml:  90", 12.0f},
        {" 1.5 rad", "\n failed converting to yaml:  1.5 rad", 12.0f},
    };
    for (const auto& c : cases) {
        byte_degree_t angle(degree_t(12.0f));
        std::istringstream in(c.line);
        EXPECT_EQ(outcome([&] { yaml_utils::from_yaml(angle, in); }), c.result) << c.line;
        EXPECT_EQ(angle(), c.degrees) << c.line;
    }
}

}  // namespace

/*
 * Checks how a list of arguments becomes one line of text: the form each type takes and where a
 * blank goes between neighbours. Tables of Case pair a deferred call with the expected text, and
 * check runs them one after the other. The forms cover numbers, enums, ranges, durations,
 * exceptions, pointers and a type with its own text_form. The final test looks directly at the two
 * character tests behind the blank rule.
 */
#include "app_utils/make_string.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "app_utils/exception.hpp"
#include "comm/vorn_enums.hpp"

namespace shapes {

// The virtual destructor makes the class polymorphic, which is what lets the class of the actual
// object be found through a base pointer.
struct Base {
    virtual ~Base() = default;
};
struct Derived : Base {};

struct Point {
    int x, y;
};

}  // namespace shapes

using shapes::Point;

// A type printing itself through the extension point, as units and records do.
template <>
struct app_utils::text_form<Point> {
    // The specialisation has to be declared before the first make_string call that takes a Point,
    // or the general form would be chosen there.
    static void write(std::ostream& os, const Point& p) { os << '<' << p.x << ';' << p.y << '>'; }
};

namespace {

using namespace std::chrono_literals;
using app_utils::make_string;

struct Case {
    const char* what;
    // Deferred, so the call runs inside check with the case's label already in the trace. Several
    // of these lambdas hold references to locals of the test, so they must run before it returns.
    std::function<std::string()> make;
    std::string expected;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.make(), c.expected);
    }
}

TEST(MakeString, BlankRule) {
    const std::string_view view15 = "1.5x";
    const std::string_view empty;
    // A blank goes between two pieces unless a literal next to the gap suppresses it by its last
    // or first character: "value (", 3, ")" gives "value (3)". A std::string or C-string pointer
    // is opaque, so std::string("f(") is still followed by a blank. An empty text piece between
    // two words adds no second blank. Bytes of 0x80 and above count as ordinary characters, so a
    // character split across two pieces is torn apart.
    check({
        {"words", [&] { return make_string("failed converting", view15, "to float"); },
         "failed converting 1.5x to float"},
        {"brackets stick", [] { return make_string("value (", 3, ")"); }, "value (3)"},
        {"comma sticks", [] { return make_string("x", ",", "y"); }, "x, y"},
        {"chars are pieces", [] { return make_string('[', std::string("sim"), ']', "run"); }, "[sim] run"},
        {"empty piece at end", [&] { return make_string("list:", empty); }, "list: "},
        {"empty piece between", [&] { return make_string("a", empty, "b"); }, "a b"},
        {"string is opaque before", [] { return make_string(std::string("f("), "b"); }, "f( b"},
        {"string is opaque after", [] { return make_string("f(", std::string("b")); }, "f(b"},
        {"two literals", [] { return make_string("a", "b"); }, "a b"},
        {"parenthesised", [] { return make_string("(", "x", ")"); }, "(x)"},
        {"bracketed int", [] { return make_string("[", 5, "]"); }, "[5]"},
        {"bool after colon", [] { return make_string("value:", true); }, "value: true"},
        {"full stop", [] { return make_string("count", 7, "items."); }, "count 7 items."},
        {"string never suppresses", [] { return make_string("x", std::string(")")); }, "x )"},
        {"literal suppresses", [] { return make_string("x", ")"); }, "x)"},
        {"c-string is opaque", [] { return make_string("name:", static_cast<const char*>(")")); }, "name: )"},
        {"high byte asks for blank", [] { return make_string("a\xc3", "\xa9z"); }, "a\xc3 \xa9z"},
        {"single argument", [] { return make_string(42); }, "42"},
        {"single empty piece", [] { return make_string(""); }, ""},
        {"quote closes without blank", [] { return make_string("key", "\t", "'v'", "end"); }, "key\t'v'end"},
        // Only a text piece's own characters suppress a blank: a std::string, a C-string or any
        // other value ending in a line feed is still followed by one.
        {"position text then word", [] { return make_string(std::string("at x():\n"), "message"); },
         "at x():\n message"},
        {"c-string line then number", [] { return make_string(static_cast<const char*>("first\n"), 2); }, "first\n 2"},
        {"exception line then word", [] { return make_string(std::runtime_error("boom\n"), "next"); }, "boom\n next"},
        {"string line in the middle", [] { return make_string("a", std::string("b\n"), 'c'); }, "a b\n c"},
        {"literal line then word", [] { return make_string("first\n", "next"); }, "first\nnext"},
        {"position text then colon", [] { return make_string(std::string("at x():\n"), ": message"); },
         "at x():\n: message"},
    });
}

TEST(MakeString, TextForms) {
    const std::atomic<unsigned long> counter{12};
    const std::vector<unsigned char> ids{2, 3};
    const std::vector<unsigned char> no_ids;
    const std::vector<std::string> names{"a", "b"};
    const std::vector<std::byte> bytes{std::byte{0x02}, std::byte{0xab}, std::byte{0x00}};
    // The second value has no enumerator and stands for unknown input.
    const vorn::VornModel models[] = {vorn::VornModel::VORN_GW, static_cast<vorn::VornModel>(9)};
    const char* null_text = nullptr;
    // Unsigned chars are numbers, but std::byte is hexadecimal with neither separator nor leading
    // zero: 02, ab, 00 becomes "2ab0". Durations split into units, 3723 s being 3600 + 120 + 3. An
    // empty vector is still a value with a blank on each side, hence the two blanks in "ids:
    // end". A null C-string has to be replaced before streaming, as handing one to a stream is not
    // allowed.
    check({
        {"false", [] { return make_string(false); }, "false"},
        {"uint8 is a number", [] { return make_string(static_cast<unsigned char>(65)); }, "65"},
        {"char is a character", [] { return make_string('A'); }, "A"},
        {"negative int", [] { return make_string(-12); }, "-12"},
        {"unsigned long", [] { return make_string(4000000000UL); }, "4000000000"},
        {"atomic", [&] { return make_string(counter); }, "12"},
        {"float", [] { return make_string(1234567.0f); }, "1.23457e+06"},
        {"duration", [] { return make_string(3723s); }, "1h2min3s"},
        {"microseconds", [] { return make_string(1500us); }, "1ms500us"},
        {"enum by name", [] { return make_string(CAN_Baudrate::_1M); }, "1M"},
        {"enum without name", [] { return make_string(static_cast<vorn::FaultType>(-1)); }, "<INVALID ENUM VALUE>"},
        {"enum span", [&] { return make_string(std::span<const vorn::VornModel>(models)); },
         "VORN_GW, <INVALID ENUM VALUE>"},
        {"empty enum span", [] { return make_string("models:", std::span<const vorn::VornModel>(), "."); },
         "models: ."},
        {"strings", [&] { return make_string(names); }, "a, b"},
        {"byte numbers", [&] { return make_string(ids); }, "2, 3"},
        {"empty vector keeps its blanks", [&] { return make_string("ids:", no_ids, "end"); }, "ids:  end"},
        {"bytes in hex", [&] { return make_string(bytes); }, "2ab0"},
        {"byte span in hex", [&] { return make_string("rx", std::span<const std::byte>(bytes)); }, "rx 2ab0"},
        {"own text form",
         [] {
             return make_string("at", Point{1, 2});
         },
         "at <1;2>"},
        {"exception", [] { return make_string("caught", std::runtime_error("boom")); }, "caught boom"},
        {"null c-string keeps the rest", [&] { return make_string("name:", null_text, "next", 5); },
         "name: (null) next 5"},
    });
}

TEST(MakeString, PointersNameTheDynamicClassAndLeaveNumbersDecimal) {
    shapes::Derived derived;
    // The static type is Base, so finding "Derived" in the text proves that the object itself was
    // asked.
    shapes::Base* base = &derived;
    // The address is written in hexadecimal; if that setting stayed on in the stream, 17 would
    // come out as 11.
    const std::string text = make_string(base, 17);
    EXPECT_TRUE(text.starts_with("shapes::Derived 0x")) << text;
    EXPECT_TRUE(text.ends_with(" 17")) << text;

    shapes::Base* null_base = nullptr;
    // A null pointer has no object to ask, so the static class is named, and the address is a
    // plain 0.
    EXPECT_EQ(make_string(null_base, 17), "shapes::Base 0 17");
}

TEST(MakeString, ThreadIds) {
    EXPECT_EQ(make_string(std::thread::id()), "thread::id of a non-executing thread");
    // The form of a running thread's id is up to the library, so only the presence of a digit is
    // checked.
    EXPECT_NE(make_string(std::this_thread::get_id()).find_first_of("0123456789"), std::string::npos);
}

TEST(MakeString, BlankCharacterClasses) {
    // Closing marks and punctuation attach to what stands before them, and opening brackets to
    // what follows. White space and quotes are in both suppressing sets, which is why "'v'"
    // followed by "end" gets no blank.
    for (char c : std::string_view("\t\n \"')],.:;}"))
        EXPECT_FALSE(app_utils::needs_blank_before(c)) << c;
    // \x80 is a negative value where char is signed, so it covers the range below zero as well.
    for (char c : std::string_view("([{a0\x80"))
        EXPECT_TRUE(app_utils::needs_blank_before(c)) << c;
    for (char c : std::string_view("\t\n \"'([{"))
        EXPECT_FALSE(app_utils::needs_blank_after(c)) << c;
    for (char c : std::string_view(")]},.:;a"))
        EXPECT_TRUE(app_utils::needs_blank_after(c)) << c;
    // Separate from the loops, because a string_view built from a literal would end at the zero
    // byte.
    EXPECT_TRUE(app_utils::needs_blank_after('\0'));
}

}  // namespace

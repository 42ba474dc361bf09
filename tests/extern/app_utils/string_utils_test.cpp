/*
 * Runs the string helpers and the type name functions over tables of small cases and compares the
 * results exactly. A case holds the inputs, or a result already computed while the table is built,
 * next to the expected value. Raised errors are checked through message_of, so the wording of a
 * message is part of what is tested. Pieces holds views and not copies, so the text that was split
 * must outlive it, as the string literals used here do.
 */
#include "app_utils/string_utils.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "app_utils/exception.hpp"
#include "tests/support/helpers.hpp"

namespace vorn {
// TypeNames uses just the name of this type, so it needs no members.
struct vorn_mc_conf_t {};
}  // namespace vorn

namespace {

using vorn::testing::message_of;

namespace su = app_utils::strutils;
using Pieces = std::vector<std::string_view>;

TEST(StringUtils, TestsOnViews) {
    struct Case {
        const char* what;
        bool result, expected;
    };
    for (const Case& c : {
             Case{"empty startswith empty", su::startswith("", ""), true},
             Case{"endswith empty suffix", su::endswith("abc", ""), true},
             Case{"empty endswith a", su::endswith("", "a"), false},
             Case{"startswith char on empty", su::startswith("", 'a'), false},
             Case{"endswith char", su::endswith("abc", 'c'), true},
             Case{"contains empty", su::contains("abc", ""), true},
             Case{"contains char", su::contains("abc", 'd'), false},
             Case{"open symbol", su::isOpenSymbol('<'), true},
             Case{"close symbol", su::isCloseSymbol(']'), true},
             Case{"not a symbol", su::isOpenSymbol('a') || su::isCloseSymbol('a'), false},
         })
        EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(su::getCloseSymbol('{'), '}');
    EXPECT_EQ(message_of([] { su::getCloseSymbol('x'); }), "no close symbol found for x");
}

TEST(StringUtils, Strip) {
    EXPECT_EQ(su::strip("  \t"), "");
    EXPECT_EQ(su::strip("a"), "a");
    // Spaces inside the text stay. A second argument replaces the set of characters to strip, and
    // an empty set strips nothing.
    EXPECT_EQ(su::strip("\r\n a b \n"), "a b");
    EXPECT_EQ(su::strip("xxaxx", "x"), "a");
    std::string_view text = " a ";
    su::strip_in_place(text, "");
    EXPECT_EQ(text, " a ");
}

TEST(StringUtils, FixedRoomSplit) {
    struct Case {
        std::string_view text;
        char sep;
        std::size_t room;
        Pieces expected;
    };
    // An empty piece in the middle counts, but one after a last separator does not. With room 2,
    // "a|b|c" gives a and b, and c is dropped.
    for (const Case& c : {
             Case{"1.2.3", '.', 5, {"1", "2", "3"}},
             Case{"a||b", '|', 5, {"a", "", "b"}},
             Case{"a|", '|', 5, {"a"}},
             Case{"x", '|', 5, {"x"}},
             Case{"a|b|c", '|', 2, {"a", "b"}},
             Case{"", '|', 5, {}},
         }) {
        std::array<std::string_view, 5> out{};
        // out[0] stands for the start of the array, so room must not exceed its 5 elements; the
        // first n of them are the pieces.
        const std::size_t n = su::split(c.text, c.sep, out[0], c.room);
        EXPECT_EQ(Pieces(out.begin(), out.begin() + n), c.expected) << c.text;
    }
}

TEST(StringUtils, VectorSplit) {
    struct Case {
        std::string_view text;
        bool strip;
        int max;
        Pieces expected;
    };
    // Empty pieces are dropped before stripping: the blank in "a, ,b" is not empty yet, so it
    // stays and becomes "". max counts splits, not pieces: 1 gives a and the rest "b,c", and -1
    // sets no limit.
    for (const Case& c : {
             Case{"", false, -1, {""}},
             Case{",", false, -1, {}},
             Case{"a,,b", false, -1, {"a", "b"}},
             Case{" a , b ", true, -1, {"a", "b"}},
             Case{"a, ,b", true, -1, {"a", "", "b"}},
             Case{"a,b,c", false, 1, {"a", "b,c"}},
             Case{" a,b ", true, 0, {"a,b"}},
         })
        EXPECT_EQ(su::split(',', c.text, c.strip, c.max), c.expected) << c.text;
    EXPECT_EQ(su::splitNoEmpty(',', " x ,, y"), (Pieces{"x", "y"}));
}

TEST(StringUtils, SplitAtMultiCharacterSeparator) {
    struct Case {
        std::string_view sep, text;
        Pieces expected;
    };
    // The text is split at the first separator and not again. An empty separator is found at
    // position 0, which gives an empty piece and the whole text.
    for (const Case& c : {
             Case{", ", "a, b, c", {"a", "b, c"}},
             Case{"x", "abc", {"abc"}},
             Case{"", "abc", {"", "abc"}},
             Case{"long separator", "abc", {"abc"}},
         })
        EXPECT_EQ(su::splitM(c.sep, c.text), c.expected) << c.text;
}

TEST(StringUtils, BracketAwareSplit) {
    struct Case {
        std::string_view text;
        int max;
        Pieces expected;
    };
    // A separator inside brackets does not split. An unclosed < is accepted but still hides the
    // comma after it, and a stray ) is passed over. Once max splits are made the rest is not
    // examined, so "a,b,(c" with 2 raises nothing.
    for (const Case& c : {
             Case{"", -1, {""}},
             Case{"a,b", 0, {"a,b"}},
             Case{"a, (b, c), d", -1, {"a", "(b, c)", "d"}},
             Case{"a,", -1, {"a", ""}},
             Case{",a", -1, {"", "a"}},
             Case{"[1,2],[3]", -1, {"[1,2]", "[3]"}},
             Case{"a<b,c", -1, {"a<b,c"}},
             Case{"a<b>c,d", -1, {"a<b>c", "d"}},
             Case{"a)b,c", -1, {"a)b", "c"}},
             Case{"a,b,(c", 2, {"a", "b", "(c"}},
             Case{"x=A:n+B, {y, z}", 1, {"x=A:n+B", "{y, z}"}},
         })
        EXPECT_EQ(su::splitParse(c.text, ',', true, c.max), c.expected) << c.text;
    EXPECT_EQ(su::splitParse(" a , b ", ',', false), (Pieces{" a ", " b "}));
}

TEST(StringUtils, BracketAwareSplitErrors) {
    struct Case {
        std::string_view text, message;
    };
    for (const Case& c : {
             Case{"a>b",
                  "Inbalanced brackets in string \"a>b\". Found closing bracket > without any matching "
                  "opening bracket."},
             Case{"(a>b)", "Imbalanced brackets in string \"(a>b)\". Expected closing bracket), but found >"},
             Case{"(a,b", "Imbalanced brackets in string \"(a,b\"."},
             Case{"[a,b}", "Imbalanced brackets in string \"[a,b}\"."},
         })
        EXPECT_EQ(message_of([&] { su::splitParse(c.text, ',', true); }), c.message) << c.text;
}

TEST(StringUtils, BracesAndLines) {
    struct Case {
        std::size_t result, expected;
    };
    // Brackets of the starting kind alone are counted: in "<[>]>" the > at 2 closes the <,
    // although a [ is still open. Without a match the result is npos.
    for (const Case& c : {
             Case{su::findMatchingClose("(a(b)c)", 0), 6},
             Case{su::findMatchingClose("(a(b)c)", 2), 4},
             Case{su::findMatchingClose("(a", 0), std::string_view::npos},
             Case{su::findMatchingClose("a(", 1), std::string_view::npos},
             Case{su::findMatchingClose("<[>]>", 0), 2},
         })
        EXPECT_EQ(c.result, c.expected);
    EXPECT_EQ(message_of([] { su::findMatchingClose("ab", 2); }), "inconsistent inputs");
    EXPECT_EQ(message_of([] { su::findMatchingClose("ab", 0); }), "a is not a supported open symbol in ab");

    EXPECT_TRUE(su::enclosedInBraces("{}", "{}"));
    EXPECT_TRUE(su::enclosedInBraces("{{a}}", "{}"));
    // The first { closes at 2, not at the last character, so the pair does not enclose the whole
    // text.
    EXPECT_FALSE(su::enclosedInBraces("{a}{b}", "{}"));
    EXPECT_FALSE(su::enclosedInBraces("{", "{}"));
    EXPECT_FALSE(su::enclosedInBraces("{a", "{}"));
    EXPECT_EQ(message_of([] { su::enclosedInBraces("{}", "{"); }), "invalid braces specification: {");
    EXPECT_EQ(su::stripBraces(" {a, b} ", "{}"), "a, b");
    EXPECT_EQ(su::stripBraces("{a}{b}", "{}"), "{a}{b}");
    EXPECT_EQ(su::stripVectorBraces("{ a }"), " a ");

    EXPECT_EQ(su::lastLine("a\nb"), "b");
    EXPECT_EQ(su::lastLine("a\n"), "");
    EXPECT_EQ(su::lastLine("a"), "a");
}

TEST(StringUtils, ReplaceCaseAndRegex) {
    struct Case {
        std::string text, from, to, expected;
    };
    // Cases are copied because replaceAll changes its text in place. Inserted text is not searched
    // again, so "aaa" with a to aa ends at six letters, and an empty search text changes nothing.
    for (Case c :
         {Case{"aaa", "a", "aa", "aaaaaa"}, Case{"a.b.c", ".", "::", "a::b::c"}, Case{"abc", "", "x", "abc"}}) {
        su::replaceAll(c.text, c.from, c.to);
        EXPECT_EQ(c.text, c.expected);
    }
    // The last two bytes are one UTF-8 letter outside ASCII and must stay as they are.
    EXPECT_EQ(su::toLower("AbC\xc3\x89"), "abc\xc3\x89");
    EXPECT_EQ(su::toUpper("v1.2-rc"), "V1.2-RC");
    EXPECT_EQ(su::splitByRegex("a1b22c", "[0-9]+"), (std::vector<std::string>{"a", "b", "c"}));
    // An empty piece before the first match is kept; the one after the last match is not.
    EXPECT_EQ(su::splitByRegex("1a2", "[0-9]"), (std::vector<std::string>{"", "a"}));
    EXPECT_EQ(su::splitByRegex("abc", "[0-9]"), (std::vector<std::string>{"abc"}));
}

TEST(TypeNames, ReadableNames) {
    struct Case {
        std::string_view name;
        bool strip;
        std::string_view expected;
    };
    // Leading digits and a leading "class " go, but classic_t stays whole because no space follows
    // "class". Stripping removes the outer namespace and not the vorn:: within the angle brackets.
    // typeid names differ between compilers, while the expected text is the readable form.
    for (const Case& c : {
             Case{"foo bar", false, "foo"},
             Case{"12abc", false, "abc"},
             Case{"classic_t", false, "classic_t"},
             Case{"class Foo", false, "Foo"},
             Case{"struct vorn::Bar", true, "Bar"},
             Case{"std::vector<vorn::x>", true, "vector<vorn::x>"},
             Case{"std::vector<vorn::x> const", false, "std::vector<vorn::x>"},
             Case{"ab", true, "ab"},
             Case{typeid(vorn::vorn_mc_conf_t).name(), false, "vorn::vorn_mc_conf_t"},
             Case{typeid(vorn::vorn_mc_conf_t).name(), true, "vorn_mc_conf_t"},
             Case{typeid(std::map<int, int>).name(), false,
                  "std::map<int, int, std::less<int>, std::allocator<std::pair<int const, int> > >"},
         })
        EXPECT_EQ(app_utils::parseTypeName(c.name, c.strip), c.expected) << c.name;

    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((app_utils::typeName<std::array<char, 32>>()), "std::array<char, 32>");
    // std:: stays on the array even with true, and unsigned char is shown as uint8_t.
    EXPECT_EQ((app_utils::typeName<std::array<unsigned char, 15>>(true)), "std::array<uint8_t, 15>");
    // The views stay valid and the same text is kept only once.
    EXPECT_EQ(app_utils::typeName<int>().data(), app_utils::typeName<int>().data());
}

}  // namespace

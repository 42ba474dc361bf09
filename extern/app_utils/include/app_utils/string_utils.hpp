#pragma once
// Text helpers for parsing: tests, strips and splits on views, bracket matching and a
// bracket-aware split, plus readable type names.
//
// Nearly everything takes and returns std::string_view without copying: the caller keeps
// the input alive while it uses the results. Errors are app_utils::Exception.
// All functions are reentrant; any thread may call them.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace app_utils {
namespace strutils {

/// The characters every strip in the system removes.
inline constexpr std::string_view kStripChars = " \n\t\r";
/// Open and close brackets; a close symbol sits at the position of its open symbol.
inline constexpr std::string_view kOpenSymbols = "<({[";
inline constexpr std::string_view kCloseSymbols = ">)}]";

bool isOpenSymbol(char c) noexcept;
bool isCloseSymbol(char c) noexcept;
/// The close symbol of an open symbol; raises for any other character.
char getCloseSymbol(char c);

bool contains(std::string_view text, std::string_view part) noexcept;
bool contains(std::string_view text, char c) noexcept;
bool startswith(std::string_view text, std::string_view prefix) noexcept;
bool startswith(std::string_view text, char c) noexcept;
bool endswith(std::string_view text, std::string_view suffix) noexcept;
bool endswith(std::string_view text, char c) noexcept;

void strip_in_place(std::string_view& text, std::string_view chars = kStripChars) noexcept;
std::string_view strip(std::string_view text, std::string_view chars = kStripChars) noexcept;

/// Fixed-room split: stores the pieces between separators, empty ones included, into `out`
/// and the views after it in the caller's array (room for `maxPieces` views), stops once
/// `maxPieces` are stored, and adds the rest after the last separator only when it is not
/// empty. Returns the number stored; an empty text stores nothing.
std::size_t split(std::string_view text, char sep, std::string_view& out, std::size_t maxPieces);

/// Split dropping empty pieces. An empty text gives one empty piece; `maxSplits` 0 gives the
/// whole text; a positive `maxSplits` stops after that many pieces and keeps the rest of the
/// text (separators included) as one more piece; negative means no limit. With `strip` each
/// stored piece loses " \n\t\r" at both ends (a piece of blanks becomes empty).
std::vector<std::string_view> split(char sep, std::string_view text, bool strip = false, int maxSplits = -1);
std::vector<std::string_view> splitNoEmpty(char sep, std::string_view text);

/// Splits at the first occurrence of a multi-character separator: two pieces, or the
/// whole text alone when the separator does not occur. An empty separator gives an empty
/// piece followed by the text.
std::vector<std::string_view> splitM(std::string_view sep, std::string_view text);

/// Splits at `sep` outside (), [], {} and <>. ')' ']' '}' without their open symbol are
/// plain text; a stray '>' raises; an unclosed '(' '[' or '{' at the end raises; an unclosed
/// '<' is accepted. Quotes mean nothing. With `maxSplits` >= 0 the piece after that many
/// pieces is the rest of the text, unchecked. An empty text gives one empty piece.
std::vector<std::string_view> splitParse(std::string_view text, char sep, bool strip, int maxSplits);
std::vector<std::string_view> splitParse(std::string_view text, char sep, bool strip);

/// Position of the bracket closing the open symbol at `pos` (only that bracket pair is
/// counted), or npos. Raises when `pos` is outside the text or not at an open symbol.
std::size_t findMatchingClose(std::string_view text, std::size_t pos);
/// True when the text starts with braces[0] and its matching braces[1] is the last
/// character. `braces` must hold exactly two characters.
bool enclosedInBraces(std::string_view text, std::string_view braces);
/// The text stripped and, when then enclosed in `braces`, without them (not stripped again).
std::string_view stripBraces(std::string_view text, std::string_view braces);
std::string_view stripVectorBraces(std::string_view text);

/// The part after the last line feed (the whole text when there is none).
std::string_view lastLine(std::string_view text) noexcept;
/// Replaces every occurrence of `from`, never rescanning inserted text.
void replaceAll(std::string& text, std::string_view from, std::string_view to);
std::string toLower(std::string text);
std::string toUpper(std::string text);
/// The parts between matches of an ECMAScript pattern.
std::vector<std::string> splitByRegex(const std::string& text, const char* pattern);

}  // namespace strutils

/// Readable text of a run-time type name (demangled, without "class "/"struct ", cut at a
/// trailing blank, leading length digits dropped); with `stripNamespace`, without the
/// qualification before the first '<'. The view stays valid for the life of the process.
std::string_view parseTypeName(std::string_view name, bool stripNamespace);

namespace detail {
template <class T>
struct type_name_of {
    static std::string_view get(bool stripNamespace) { return parseTypeName(typeid(T).name(), stripNamespace); }
};

// Fixed arrays read as written in code ("std::array<char, 32>"), not in the demangler's
// form with its "32ul"; the first call's flag decides the element's text. Byte tables
// name their element "uint8_t": the demangler's "unsigned char" would be cut at its blank.
template <class E, std::size_t N>
struct type_name_of<std::array<E, N>> {
    static std::string_view get(bool stripNamespace) {
        static const std::string text =
            "std::array<" +
            std::string(std::is_same_v<E, unsigned char> ? std::string_view("uint8_t")
                                                         : type_name_of<E>::get(stripNamespace)) +
            ", " + std::to_string(N) + ">";
        return text;
    }
};
}  // namespace detail

/// parseTypeName of T's run-time type name. Specialise detail::type_name_of for a type
/// whose name is fixed.
template <class T>
std::string_view typeName(bool stripNamespace = false) {
    return detail::type_name_of<T>::get(stripNamespace);
}

}  // namespace app_utils

// ---------------------------------------------------------------------------
// Value text: how one value is written as text and read back. Member
// descriptors use these for their text and YAML operations; the texts end up
// in users' configuration files, so a value written here must read back to
// the same value. Unit values have theirs in units.hpp.
//
// Readers never leave a half-read value behind: a text that does not convert
// raises and the target keeps what it held. Integer texts outside the target
// type's range are refused instead of being truncated. All of it is reentrant.
// ---------------------------------------------------------------------------

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "app_utils/enumatic.hpp"

namespace app_utils {

namespace strutils {

/// Plain number text: 8 significant digits in general notation, as printf's
/// "%.8g" writes the value widened to double (0.05f gives 0.050000001).
std::string to_string(float value);
std::string to_string(double value);

/// Room for a plain number text.
inline constexpr std::size_t number_text_capacity = 32;
/// Writes the plain number text of `value` into `out` and returns its length.
std::size_t write_number_text(double value, char* out) noexcept;

/// Array text of a byte table: "[" the elements as unsigned decimals joined by
/// ", " "]".
template <std::size_t N>
std::string to_string(const std::array<std::uint8_t, N>& table) {
    std::string text = "[";
    for (std::size_t i = 0; i < N; ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(table[i]);
    }
    text += ']';
    return text;
}

}  // namespace strutils

/// Name of a value type as conversion messages spell it.
template <class T>
constexpr std::string_view value_type_name() {
    if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, float>)
        return "float";
    else if constexpr (std::is_same_v<T, char>)
        return "char";
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return "uint8_t";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "int8_t";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "uint16_t";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "int16_t";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "uint32_t";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "int32_t";
    else
        static_assert(sizeof(T) == 0, "no value type name for this type");
}

/// Readable name of an array type, "std::array<uint8_t, 15>", built once.
template <class T, std::size_t N>
const std::string& array_type_name() {
    static const std::string name = "std::array<" + std::string(value_type_name<T>()) + ", " + std::to_string(N) + ">";
    return name;
}

namespace details {

/// The integer the standard conversion (std::stoi) reads at the start of
/// `text`: leading whitespace, an optional sign and decimal digits. No digits
/// raises std::invalid_argument("stoi"). `used` is the count of characters
/// read; `overflow` tells a number beyond the 64-bit range.
long long scan_integer(std::string_view text, std::size_t& used, bool& overflow);

/// Tag of the failure whose message is the position alone.
struct position_only_t {};

/// The failures of the value readers: "failed converting <text> to <type>",
/// and the one without message. Defined in string_utils.cpp, so that their
/// position names the readers' file and function.
[[noreturn]] void from_string(std::string_view text, std::string_view type_name);
[[noreturn]] void from_string(position_only_t);
/// "<what> takes <wanted> elements, found <found>": an array text of another count.
[[noreturn]] void from_string(std::string_view what, std::size_t wanted, std::size_t found);

}  // namespace details

/// Integer members and array elements: a base-10 integer filling the whole
/// text and lying within T's range. `char` elements take a byte in either
/// spelling, -128..255: names are written as signed bytes, and users think of
/// unsigned ones.
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) bool from_string(T& value, std::string_view text) {
    std::size_t used = 0;
    bool overflow = false;
    const long long number = details::scan_integer(text, used, overflow);
    constexpr long long lowest = std::numeric_limits<T>::min();
    constexpr long long highest = std::is_same_v<T, char> ? 255 : static_cast<long long>(std::numeric_limits<T>::max());
    if (overflow || used != text.size() || number < lowest || number > highest) {
        details::from_string(text, value_type_name<T>());
    }
    value = static_cast<T>(number);
    return true;
}

/// "true", "false", or an integer text of value 0 or 1. No digits raises
/// std::invalid_argument("stoi"), a number outside the int range
/// std::out_of_range("stoi").
bool from_string(bool& value, std::string_view text);

/// A float by the standard strtof rules (std::stof) filling the whole text. No
/// number raises std::invalid_argument("stof"), a value out of the float range
/// std::out_of_range("stof").
bool from_string(float& value, std::string_view text);

/// Arrays of bytes: optional enclosing brackets, exactly N comma-separated
/// integers. Nothing is stored unless every element converts. Another count raises
/// "<what> takes N elements, found <count>": `what` is the member's name when the
/// caller gives it, else the array's type name.
template <class T, std::size_t N>
requires(std::same_as<T, char> || std::same_as<T, std::uint8_t>) bool from_string(std::array<T, N>& value,
                                                                                  std::string_view text,
                                                                                  std::string_view what = {}) {
    const auto items = strutils::splitParse(strutils::stripBraces(text, "[]"), ',', true);
    if (items.size() != N) {
        details::from_string(what.empty() ? std::string_view(array_type_name<T, N>()) : what, N, items.size());
    }
    std::array<T, N> parsed{};
    for (std::size_t i = 0; i < N; ++i)
        from_string(parsed[i], items[i]);
    value = parsed;
    return true;
}

/// A wrapped enum's value name, bare or behind "X::", "X." or both. False, and
/// the value unchanged, for a text that names no value.
template <enumatic::wrapped_enum E>
bool from_string(E& value, std::string_view text) {
    return Enumatic<E>::from_string(text, value);
}

}  // namespace app_utils

#pragma once
// One value of a YAML-subset member line: read from the rest of the current
// line, written without name, colon or line end (the record writer and reader
// in reflexio_utils put those around it).

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "app_utils/exception.hpp"
#include "app_utils/string_utils.hpp"
#include "app_utils/units.hpp"

namespace yaml_utils {

/// Nesting depth of the record writer on this thread: -1 at rest, 0 while a
/// record is written at top level, 1 inside a nested record. Thread-local, so
/// records may be written as text on several threads at once.
inline thread_local int _indent_depth = -1;

/// The rest of the current line; its line feed is consumed and not kept. A
/// stream already at its end gives an empty line.
std::string read_line(std::istream& in);

/// The value part of a line: cut at the first '#' (a comment; no value holds
/// a '#') and stripped of " \n\t\r" at both ends.
std::string_view value_part(std::string_view line);

/// Reads one value from the rest of the current line. A text of the wrong
/// form for a unit or enum value raises "failed converting to yaml:" followed
/// by the whole line as read, comment included; the value keeps what it held.
/// Other conversion errors pass through from `app_utils::from_string`.
template <class T>
bool from_yaml(T& value, std::istream& in) {
    const std::string line = read_line(in);
    if (!app_utils::from_string(value, value_part(line))) {
        APP_THROW(app_utils::Exception, "failed converting to yaml:", line);
    }
    return true;
}

/// Marks `out` as the stream of a file. Number and unit texts keep six
/// decimals or eight significant digits, which is what messages, str() and
/// Python show; a file must read back to the very floats it was written from,
/// so on a marked stream a number whose usual text would read back as another
/// float is written in the shortest text that reads back exactly instead.
/// Nested records write to the same stream and so are marked with it.
void keep_exact_numbers(std::ostream& out);

/// Writes `text`, the usual number text of `value`; on a stream marked by
/// `keep_exact_numbers`, a text that does not read back to `value` gives way to
/// the shortest one in `format` that does.
void write_number(std::ostream& out, float value, std::string_view text, std::chars_format format);

/// A plain float's value: eight significant digits ("%.8g").
std::ostream& to_yaml(float value, std::ostream& out);

/// A unit value's text: the number with six decimals, trailing zeros and a bare
/// point removed ("%f"), one blank and the unit's abbreviation.
template <units::program_unit U>
std::ostream& to_yaml(const U& value, std::ostream& out) {
    char text[units::number_text_capacity];
    const float number = value.template to<float>();
    write_number(out, number, std::string_view(text, units::write_number_text(number, text)), std::chars_format::fixed);
    out.put(' ');
    return out << units::abbreviation(value);
}

/// Array text: "[" the N elements as decimal numbers joined by ", " "]";
/// characters print as signed bytes (-128..127), bytes as 0..255.
template <class T, std::size_t N>
std::ostream& to_yaml(const std::array<T, N>& value, std::ostream& out) {
    out.put('[');
    for (std::size_t i = 0; i < N; ++i) {
        if (i != 0) out.write(", ", 2);
        if constexpr (std::is_same_v<T, char>) {
            out << static_cast<int>(static_cast<signed char>(value[i]));
        } else {
            out << static_cast<int>(value[i]);
        }
    }
    out.put(']');
    return out;
}

}  // namespace yaml_utils

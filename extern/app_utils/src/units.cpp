#include "app_utils/units.hpp"

#include <charconv>
#include <string>

namespace units {

std::size_t write_number_text(float value, char* out) noexcept {
    // "%f" of the value widened to double; to_chars gives the same digits
    // without depending on the process locale.
    const auto result =
        std::to_chars(out, out + number_text_capacity, static_cast<double>(value), std::chars_format::fixed, 6);
    // Fixed notation always has a point before the six decimals, so trailing
    // zeros never eat into the integer part; "nan" and "inf" end in a letter.
    std::size_t n = static_cast<std::size_t>(result.ptr - out);
    while (n > 0 && out[n - 1] == '0')
        --n;
    if (n > 0 && out[n - 1] == '.') --n;
    return n;
}

bool parse_unit_text(std::string_view text, std::string_view abbreviation, float& value) {
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return false;
    if (text.substr(blank + 1) != abbreviation) return false;
    const std::string number(text.substr(0, blank));
    std::size_t used = 0;
    const float parsed = std::stof(number, &used);
    if (used != number.size()) return false;
    value = parsed;
    return true;
}

}  // namespace units

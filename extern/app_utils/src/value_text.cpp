/*
 * Converts between numbers and text without consulting the process locale: doubles are written
 * into a caller's buffer, and scan_integer reads a leading integer in the manner of std::stoi,
 * leaving range and trailing text to its caller.
 */
#include "app_utils/string_utils.hpp"

#include <charconv>
#include <stdexcept>

namespace app_utils {

namespace strutils {

std::size_t write_number_text(double value, char* out) noexcept {
    // "%.8g" without going through the process locale or a string stream.
    const auto result = std::to_chars(out, out + number_text_capacity, value, std::chars_format::general, 8);
    // No terminator is written; the length is the only end mark.
    return static_cast<std::size_t>(result.ptr - out);
}

// Widening 0.1f gives about 0.10000000149, which eight significant digits bring back to "0.1".
std::string to_string(float value) { return to_string(static_cast<double>(value)); }

std::string to_string(double value) {
    char buffer[number_text_capacity];
    return std::string(buffer, write_number_text(value, buffer));
}

}  // namespace strutils

namespace details {

long long scan_integer(std::string_view text, std::size_t& used, bool& overflow) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits_begin = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == digits_begin) throw std::invalid_argument("stoi");
    used = i;
    unsigned long long magnitude = 0;
    const auto result = std::from_chars(text.data() + digits_begin, text.data() + i, magnitude);
    constexpr unsigned long long limit = 1ull << 63;
    // The magnitude 2^63 fits only with a minus sign. Overflow is reported by the flag, with used
    // already set, while text without digits throws.
    overflow = result.ec == std::errc::result_out_of_range || magnitude > limit || (!negative && magnitude == limit);
    if (overflow) return 0;
    return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

}  // namespace details

}  // namespace app_utils

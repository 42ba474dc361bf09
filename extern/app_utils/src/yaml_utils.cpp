#include "app_utils/yaml_utils.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace yaml_utils {

std::string read_line(std::istream& in) {
    std::string line;
    std::getline(in, line);
    return line;
}

std::string_view value_part(std::string_view line) {
    const std::size_t comment = line.find('#');
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    return app_utils::strutils::strip(line, " \n\t\r");
}

namespace {

/// The stream word that marks a file's stream; allocated once per process.
int exact_numbers_word() {
    static const int word = std::ios_base::xalloc();
    return word;
}

/// Whether `text` reads back to `value` by the reader's own rule (strtof).
bool reads_back_exactly(std::string_view text, float value) {
    char terminated[units::number_text_capacity];
    if (text.size() >= sizeof(terminated)) return false;
    text.copy(terminated, text.size());
    terminated[text.size()] = '\0';
    const float back = std::strtof(terminated, nullptr);
    return std::bit_cast<std::uint32_t>(back) == std::bit_cast<std::uint32_t>(value) ||
           (std::isnan(back) && std::isnan(value));
}

}  // namespace

void keep_exact_numbers(std::ostream& out) { out.iword(exact_numbers_word()) = 1; }

void write_number(std::ostream& out, float value, std::string_view text, std::chars_format format) {
    if (out.iword(exact_numbers_word()) != 0 && !reads_back_exactly(text, value)) {
        // The longest of these is the smallest negative denormal's in fixed notation, 48 characters.
        char exact[64];
        const auto result = std::to_chars(exact, exact + sizeof(exact), value, format);
        out.write(exact, result.ptr - exact);
        return;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::ostream& to_yaml(float value, std::ostream& out) {
    char text[app_utils::strutils::number_text_capacity];
    write_number(out, value,
                 std::string_view(text, app_utils::strutils::write_number_text(static_cast<double>(value), text)),
                 std::chars_format::general);
    return out;
}

}  // namespace yaml_utils

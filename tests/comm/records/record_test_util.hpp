#pragma once
// Small helpers of the record tests: binary and memory forms as hex text, so
// a golden form reads as one string and a mismatch shows where it differs.

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "app_utils/reflexio.hpp"

namespace records_test {

inline std::string hex_of(const std::byte* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        const auto value = std::to_integer<unsigned>(data[i]);
        text += digits[value >> 4];
        text += digits[value & 0xF];
    }
    return text;
}

template <class S>
std::string binary_hex(const S& record) {
    std::vector<std::byte> out(reflexio::binary_size<S>());
    reflexio::to_bytes(std::span<std::byte>(out), record);
    return hex_of(out.data(), out.size());
}

template <class S>
std::string memory_hex(const S& record) {
    std::vector<std::byte> image(sizeof(S));
    std::memcpy(image.data(), &record, sizeof(S));
    return hex_of(image.data(), image.size());
}

inline std::vector<std::byte> bytes_of_hex(const std::string& hex) {
    std::vector<std::byte> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

/// Names of the members of `record` that are not at their default.
template <class S>
std::string non_default_names(const S& record) {
    std::string names;
    for (std::string_view name : reflexio::non_default_values(record))
        names.append(name).append(" ");
    return names;
}

}  // namespace records_test

#pragma once
// Names held in a fixed array of characters, as records, packets and firmware store them:
// zero-filled behind the text, with no terminator when the text fills the array.
// No allocation; the owner serialises access.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "app_utils/exception.hpp"

template <std::size_t N>
struct fixed_size_string {
    using storage_t = std::array<char, N>;

    storage_t data{};

    /// Zero-fills `destination` and copies `text` to its start. A text longer than N
    /// raises and leaves `destination` as it was.
    static void assign(storage_t& destination, std::string_view text) {
        // A text of exactly N characters is accepted, whatever the message says.
        if (text.size() > N) APP_THROW(app_utils::Exception, "string size must be smaller than", N);
        destination.fill('\0');
        std::copy(text.begin(), text.end(), destination.begin());
    }

    /// Copies all N characters of a stored name into a caller's buffer, which must hold at
    /// least N characters; the rest of the buffer is zero-filled.
    static void assign(std::span<char> destination, const storage_t& source) {
        if (destination.size() < N)
            APP_THROW(app_utils::Exception, "destination size must be greater than", N, "not", destination.size());
        std::fill(std::copy(source.begin(), source.end(), destination.begin()), destination.end(), '\0');
    }

    /// The text of a stored name: the characters before the first zero, all N when none.
    static std::string_view view(const storage_t& source) noexcept {
        const auto end = std::find(source.begin(), source.end(), '\0');
        return std::string_view(source.data(), static_cast<std::size_t>(end - source.begin()));
    }

    static std::string to_string(const storage_t& source) {
        std::array<char, N> buffer;
        assign(buffer, source);
        return std::string(view(buffer));
    }

    void assign(std::string_view text) { assign(data, text); }
    std::string_view view() const noexcept { return view(data); }
    std::string str() const { return to_string(data); }

    friend bool operator==(const fixed_size_string&, const fixed_size_string&) = default;
};

#pragma once
// Byte helpers for tests that speak the framing: hex text in, frames out.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

using bytes_t = std::vector<std::byte>;

// "02 01 e6" -> {0x02, 0x01, 0xE6}; blanks are ignored.
bytes_t hex(std::string_view text);
std::string to_hex(std::span<const std::byte> data);

bytes_t bytes(std::initializer_list<unsigned> values);
bytes_t iota_bytes(size_t count, unsigned first = 0);

// A frame as a device would send it; `long_form` forces the 3-byte header.
bytes_t frame_of(std::span<const std::byte> packet, bool long_form = false);

inline bytes_t concat(std::initializer_list<std::span<const std::byte>> parts) {
    bytes_t out;
    for (auto part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace vorn::testing

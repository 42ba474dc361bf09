/*
 * Builds byte vectors for tests from hex text, integer lists or a running count, and wraps packets
 * in frames. A frame is a start byte, the packet's length, the packet, its CRC-16 and the end byte
 * 0x03, with a two-byte length and the CRC stored high byte first. The helpers share no state and
 * return new vectors.
 */
#include "comm/support/bytes.hpp"

#include <stdexcept>

#include "comm/crc16.hpp"

namespace vorn::testing {

bytes_t hex(std::string_view text) {
    bytes_t out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::invalid_argument("not a hex digit in " + std::string(text));
        // high keeps the first digit of a pair, -1 when none is open. Blanks are skipped earlier,
        // so they may even split a pair: "e 6" gives 14 * 16 + 6 = 0xE6.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::byte>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits in " + std::string(text));
    return out;
}

std::string to_hex(std::span<const std::byte> data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : data) {
        if (!out.empty()) out += ' ';
        out += digits[std::to_integer<unsigned>(b) >> 4];
        out += digits[std::to_integer<unsigned>(b) & 0xF];
    }
    return out;
}

bytes_t bytes(std::initializer_list<unsigned> values) {
    bytes_t out;
    for (unsigned v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

// Values wrap at 256: three bytes from 0xFF are FF 00 01.
bytes_t iota_bytes(size_t count, unsigned first) {
    bytes_t out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::byte>(first + i);
    return out;
}

bytes_t frame_of(std::span<const std::byte> packet, bool long_form) {
    const size_t n = packet.size();
    bytes_t out;
    // One length byte holds up to 255; a packet of 256 bytes starts 03 01 00.
    if (long_form || n > 255)
        out = bytes({0x03, unsigned(n >> 8) & 0xFF, unsigned(n) & 0xFF});
    else
        out = bytes({0x02, unsigned(n)});
    out.insert(out.end(), packet.begin(), packet.end());
    const uint16_t crc = vorn::crc16(packet);
    out.push_back(static_cast<std::byte>(crc >> 8));
    out.push_back(static_cast<std::byte>(crc & 0xFF));
    out.push_back(std::byte{0x03});
    return out;
}

}  // namespace vorn::testing

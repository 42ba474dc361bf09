#pragma once
// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final
// XOR. It protects serial frames and multi-frame CAN packets, so host and
// device code share this one implementation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn {

namespace crc16_detail {

// Entry i is the register after shifting byte i into a zero register.
consteval std::array<uint16_t, 256> make_xmodem_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

inline constexpr std::array<uint16_t, 256> xmodem_table = make_xmodem_table();

}  // namespace crc16_detail

// Continues a CRC over further bytes; crc16(a + b) == crc16_update(crc16(a), b).
uint16_t crc16_update(uint16_t crc, const std::byte* data, size_t size);

// The CRC of `size` bytes; 0 for an empty range.
inline uint16_t crc16(const std::byte* data, size_t size) { return crc16_update(0, data, size); }
inline uint16_t crc16(std::span<const std::byte> data) { return crc16_update(0, data.data(), data.size()); }

}  // namespace vorn

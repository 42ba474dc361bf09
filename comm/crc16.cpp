#include "comm/crc16.hpp"

namespace vorn {
namespace {

// Slicing by eight: slice k holds the CRC of a byte followed by k zero bytes,
// so eight bytes cost eight independent lookups instead of a chain of eight.
// Slice 0 is the standard byte-wise table.
consteval std::array<std::array<uint16_t, 256>, 8> make_slices() {
    std::array<std::array<uint16_t, 256>, 8> slices{};
    slices[0] = crc16_detail::xmodem_table;
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i) {
            const uint16_t prev = slices[k - 1][i];
            slices[k][i] = static_cast<uint16_t>((prev << 8) ^ slices[0][prev >> 8]);
        }
    return slices;
}

constexpr auto slices = make_slices();

inline uint16_t step(uint16_t crc, std::byte b) {
    return static_cast<uint16_t>((crc << 8) ^ slices[0][((crc >> 8) ^ std::to_integer<unsigned>(b)) & 0xFF]);
}

}  // namespace

uint16_t crc16_update(uint16_t crc, const std::byte* data, size_t size) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    while (size >= 8) {
        crc = static_cast<uint16_t>(slices[7][(crc >> 8) ^ p[0]] ^ slices[6][(crc & 0xFF) ^ p[1]] ^ slices[5][p[2]] ^
                                    slices[4][p[3]] ^ slices[3][p[4]] ^ slices[2][p[5]] ^ slices[1][p[6]] ^
                                    slices[0][p[7]]);
        p += 8;
        size -= 8;
    }
    while (size-- > 0)
        crc = step(crc, static_cast<std::byte>(*p++));
    return crc;
}

}  // namespace vorn

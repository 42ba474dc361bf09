// The MCU's unique id as the text a device goes by when it has no name of its
// own and that its version reply carries: 24 hexadecimal digits.
//
// Threads: any firmware thread; the id never changes.
#pragma once

#include "mock/mc/mcu_identity.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace hw {

inline constexpr std::size_t uid_text_length = 24;

/// The 12-byte unique id in upper-case hexadecimal digits, byte 0 first,
/// high nibble first.
inline std::array<char, uid_text_length> uid_text() {
    constexpr char digits[] = "0123456789ABCDEF";
    const uint8_t* uid = getSTM32_UUID();
    std::array<char, uid_text_length> text{};
    for (std::size_t i = 0; i < uid_text_length / 2; ++i) {
        text[2 * i] = digits[uid[i] >> 4];
        text[2 * i + 1] = digits[uid[i] & 0x0F];
    }
    return text;
}

}  // namespace hw

// A scripted encoder chip on the SPI wire for the driver tests: an iC-MU with
// a register file, a register status, SDAD data and a switch that spoils the
// echo of one opcode, or an AS5047P that answers a read command in the next
// frame. It records every frame as sent.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace vorn::testing {

struct FakeEncoderChip {
    using Frame = std::vector<uint8_t>;

    // --- iC-MU ---
    std::array<uint8_t, 256> registers{};
    uint8_t register_status = 0x01;  // valid
    std::array<uint8_t, 5> sdad{};   // data bytes of a transmission
    uint8_t sdad_status = 0x80;
    uint8_t spoiled_opcode = 0;  // comes back as 0x00
    std::vector<std::pair<uint8_t, uint8_t>> writes;

    // --- AS5047P ---
    bool as5047p = false;
    uint16_t angle_answer = 0;  // answer to an angle read, as on the wire
    uint16_t error_answer = 0;  // answer to an error register read

    std::vector<Frame> frames;

    void exchange(uint8_t* bytes, unsigned length) {
        frames.emplace_back(bytes, bytes + length);
        if (as5047p) {
            as5047p_exchange(bytes, length);
        } else {
            icmu_exchange(bytes, length);
        }
    }

    // Frames of two bytes as 16-bit words.
    std::vector<uint16_t> words() const {
        std::vector<uint16_t> out;
        for (const Frame& f : frames)
            out.push_back(static_cast<uint16_t>(f.at(0) << 8 | f.at(1)));
        return out;
    }

private:
    void icmu_exchange(uint8_t* bytes, unsigned length) {
        const uint8_t opcode = bytes[0];
        switch (opcode) {
            case 0x97:
                latched = bytes[1];
                break;
            case 0xAD:
                bytes[1] = register_status;
                if (length > 2) bytes[2] = registers[latched];
                break;
            case 0xD2:
                registers[bytes[1]] = bytes[2];
                writes.emplace_back(bytes[1], bytes[2]);
                break;
            case 0xA6:
                for (unsigned k = 1; k < length && k <= sdad.size(); ++k)
                    bytes[k] = sdad[k - 1];
                break;
            case 0xF5:
                bytes[1] = sdad_status;
                break;
            default:
                break;
        }
        if (opcode == spoiled_opcode) bytes[0] = 0x00;
    }

    void as5047p_exchange(uint8_t* bytes, unsigned) {
        const auto word = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
        const uint16_t answer = pending;
        pending = 0;
        if ((word & 0x4000) != 0) {
            const uint16_t address = word & 0x3FFF;
            if (address == 0x3FFE || address == 0x3FFF) pending = angle_answer;
            if (address == 0x0001) pending = error_answer;
        }
        if (had_read) {
            bytes[0] = static_cast<uint8_t>(answer >> 8);
            bytes[1] = static_cast<uint8_t>(answer);
        }
        had_read = (word & 0x4000) != 0;
    }

    uint8_t latched = 0;
    uint16_t pending = 0;
    bool had_read = false;
};

// The chip the transfer routine below talks to, per test thread.
inline thread_local FakeEncoderChip* wired_chip = nullptr;

inline void fake_chip_transfer(uint8_t* bytes, unsigned length) { wired_chip->exchange(bytes, length); }

}  // namespace vorn::testing

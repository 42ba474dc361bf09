// AS5047P: the SPI driver of the AS5047P magnetic rotary encoder.
//
// The chip speaks 16-bit frames, most significant byte first: a command frame
// (bit 15 even parity, bit 14 read, bits 13..0 the register address), a data
// frame for a write (bit 15 even parity, bits 13..0 the value), and for a read
// the answer in the frame after the command (bit 15 even parity over the
// frame, bit 14 the chip's error flag, bits 13..0 the value).
//
// An answer that carries the error flag or fails its parity is not a
// position: get_position refuses it, so that no disturbed frame becomes an
// angle.
//
// Threads: the driver belongs to the encoder adapter of one device and runs on
// its fibers; the SPI buffer is shared with the iC-MU driver.
#pragma once

#include <cstdint>
#include <span>

class AS5047P {
public:
    // Exchanges `length` bytes of the buffer in place.
    using transfer_t = void (*)(uint8_t* buffer, unsigned length);

    // Dynamic angle error compensation of a position read: 0 off, else on.
    enum as5047p_daec : uint8_t { daec_off = 0, daec_on = 1 };

    // Results of get_position and get_angle.
    static constexpr int8_t position_ok = 0;
    static constexpr int8_t position_error_flag = -1;
    static constexpr int8_t position_parity_error = -2;

    static constexpr uint16_t reg_nop = 0x0000;
    static constexpr uint16_t reg_error_flags = 0x0001;
    static constexpr uint16_t reg_zero_high = 0x0016;
    static constexpr uint16_t reg_zero_low = 0x0017;
    static constexpr uint16_t reg_settings1 = 0x0018;
    static constexpr uint16_t reg_settings2 = 0x0019;
    static constexpr uint16_t reg_angle_uncompensated = 0x3FFE;
    static constexpr uint16_t reg_angle_compensated = 0x3FFF;

    AS5047P(std::span<uint8_t, 8> buffer, transfer_t transfer) : buffer(buffer), transfer(transfer) {}

    static bool is_even_parity(uint16_t frame);
    // The frame with bit 15 set when needed to make its number of 1 bits even.
    static uint16_t with_parity(uint16_t frame);

    void spi_transmit(uint16_t frame);
    uint16_t spi_receive();
    void send_command(uint16_t address, uint8_t read);
    void send_data(uint16_t address, uint16_t value);
    void nop();
    void config(uint8_t settings1, uint8_t settings2);
    void set_zero(uint16_t zero);
    void reset();
    // The answer to a read of `address`, clocked out by the next frame.
    uint16_t read_data(uint16_t address);
    uint16_t get_error_status();
    // The 14-bit position; `out` is written only for a usable answer.
    int8_t get_position(as5047p_daec daec, uint16_t* out);
    int8_t get_angle(as5047p_daec daec, float* degrees);

private:
    std::span<uint8_t, 8> buffer;
    transfer_t transfer;
};

/*
 * Builds the encoder's 16-bit frames and checks its answers. Register access goes through
 * send_command, which adds the parity bit, and then through a second frame that carries the
 * written value or clocks out the answer. Frames pass through the first two bytes of the shared
 * buffer, which each transfer overwrites in place.
 */
#include "mc/drivers/as5047p.hpp"

#include <bit>

bool AS5047P::is_even_parity(uint16_t frame) { return std::popcount(frame) % 2 == 0; }

// Expects bit 15 clear, which the masks in the callers ensure. Reading 0x3FFF gives 0x7FFF with 15
// one bits, so 0xFFFF is sent.
uint16_t AS5047P::with_parity(uint16_t frame) {
    return is_even_parity(frame) ? frame : static_cast<uint16_t>(frame | 0x8000);
}

void AS5047P::spi_transmit(uint16_t frame) {
    buffer[0] = static_cast<uint8_t>(frame >> 8);
    buffer[1] = static_cast<uint8_t>(frame);
    transfer(buffer.data(), 2);
}

uint16_t AS5047P::spi_receive() {
    buffer[0] = 0;
    buffer[1] = 0;
    transfer(buffer.data(), 2);
    return static_cast<uint16_t>(buffer[0] << 8 | buffer[1]);
}

void AS5047P::send_command(uint16_t address, uint8_t read) {
    spi_transmit(with_parity(static_cast<uint16_t>((read != 0 ? 0x4000 : 0) | (address & 0x3FFF))));
}

void AS5047P::send_data(uint16_t address, uint16_t value) {
    send_command(address, 0);
    spi_transmit(with_parity(static_cast<uint16_t>(value & 0x3FFF)));
}

void AS5047P::nop() { send_command(reg_nop, 1); }

void AS5047P::config(uint8_t settings1, uint8_t settings2) {
    send_data(reg_settings1, static_cast<uint16_t>((settings1 & 0xFD) | 1));
    send_data(reg_settings2, settings2);
}

void AS5047P::set_zero(uint16_t zero) {
    // The 14-bit zero is split into its upper 8 and lower 6 bits: 0x1234 becomes 0x48 and 0x34.
    send_data(reg_zero_high, static_cast<uint16_t>((zero >> 6) & 0xFF));
    send_data(reg_zero_low, static_cast<uint16_t>(zero & 0x3F));
    nop();
}

void AS5047P::reset() {
    config(1, 0);
    set_zero(0);
}

uint16_t AS5047P::read_data(uint16_t address) {
    send_command(address, 1);
    return spi_receive();
}

uint16_t AS5047P::get_error_status() { return read_data(reg_error_flags); }

int8_t AS5047P::get_position(as5047p_daec daec, uint16_t* out) {
    const uint16_t word = read_data(daec != daec_off ? reg_angle_compensated : reg_angle_uncompensated);
    // The flag is tested before the parity, so a frame with both faults reports
    // position_error_flag.
    if ((word & 0x4000) != 0) return position_error_flag;
    if (!is_even_parity(word)) return position_parity_error;
    *out = static_cast<uint16_t>(word & 0x3FFF);
    return position_ok;
}

// One count is 360 / 16384 degrees, so 8192 gives 180. On a failed read the caller's value stays
// untouched.
int8_t AS5047P::get_angle(as5047p_daec daec, float* degrees) {
    uint16_t position = 0;
    const int8_t result = get_position(daec, &position);
    if (result == position_ok) {
        *degrees = static_cast<float>(position) * 0.02197265625f;
    }
    return result;
}

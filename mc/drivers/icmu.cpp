/*
 * Turns register identifiers into addresses and bit masks through a table built at compile time,
 * and runs the register, position and error exchanges on a buffer it shares and does not own. The
 * public operations check their arguments, then call the underscore steps, which fill the buffer,
 * transfer in place, compare the echo and decode the reply before the next transfer overwrites it.
 * The SDAD format must be set before a position or raw tracks can be read, because the byte count
 * kept from it sizes those transfers. The result of `init` is held and gates the register status
 * and error status reads.
 */
#include "mc/drivers/icmu.hpp"

#include <array>

namespace icmu {

namespace {

constexpr uint8_t op_read_register = 0x97;
constexpr uint8_t op_write_register = 0xD2;
constexpr uint8_t op_register_status = 0xAD;
constexpr uint8_t op_sdad_transmission = 0xA6;
constexpr uint8_t op_sdad_status = 0xF5;

// The mask selects a field's bits where they sit in the byte; values are never shifted, so callers
// pass and receive them in place.
struct register_entry_t {
    uint8_t address;
    uint8_t mask;
};

// An identifier the firmware does not use: no address, no bits.
constexpr register_entry_t unmapped{0xFF, 0x00};

// Several identifiers share an address under disjoint masks, such as bias_current (0x0F) and
// automatic_gain (0x80) at 0x05, so a write to one must preserve the other.
constexpr std::array<register_entry_t, register_count> make_register_table() {
    std::array<register_entry_t, register_count> table{};
    table.fill(unmapped);
    table[bias_current] = {0x05, 0x0F};
    table[automatic_gain] = {0x05, 0x80};
    table[master_cosine_gain] = {0x01, 0xFF};
    table[master_sine_offset] = {0x02, 0xFF};
    table[master_cosine_offset] = {0x03, 0xFF};
    table[master_phase] = {0x04, 0xFF};
    table[nonius_cosine_gain] = {0x07, 0xFF};
    table[nonius_sine_offset] = {0x08, 0xFF};
    table[nonius_cosine_offset] = {0x09, 0xFF};
    table[nonius_phase] = {0x0A, 0xFF};
    table[register_bank] = {0x40, 0x1F};
    table[chip_id] = {0x74, 0xFF};
    table[sdad_length] = {0x11, 0x1F};
    table[sdad_third] = {0x12, 0x0F};
    table[sdad_derived] = {0x11, 0xE0};
    table[sdad_mode] = {0x12, 0x30};
    table[master_periods] = {0x0F, 0x0F};
    table[target_type] = {0x0E, 0x10};
    // SPO base in the low nibble of 0x52, then the 15 table entries: odd
    // entries in the high nibbles, even ones in the low nibbles above it.
    for (unsigned k = 0; k <= spo_last - spo_base; ++k) {
        // k = 0 gives 0x52 with 0x0F, k = 1 gives 0x52 with 0xF0, k = 2 moves on to 0x53 with
        // 0x0F, and k = 15 ends at 0x59 with 0xF0.
        table[spo_base + k] = {static_cast<uint8_t>(0x52 + k / 2), static_cast<uint8_t>(k % 2 == 1 ? 0xF0 : 0x0F)};
    }
    table[command] = {0x75, 0xFF};
    table[error_status_high] = {0x76, 0xFF};
    table[error_status_low] = {0x77, 0xFF};
    table[error_accumulation] = {0x0D, 0x80};
    return table;
}

constexpr std::array<register_entry_t, register_count> registers = make_register_table();

// Indexed by bit number, so the order must match error_bit_t.
constexpr std::array<const char*, 13> error_texts = {
    "CMD_EXE: Command execution in progress",
    "FRQ_CNV: Excessive signal frequency for internal 12 bit converter",
    "FRQ_ABZ: Excessive signal frequency for ABZ-converter",
    "NON_CTR: Period consistency error",
    "MT_CTR: Multiturn consistency error",
    "MT_ERROR: Multiturn communication error",
    "EPR_ERROR: No EEPROM detected",
    "CRC_ERROR: Invalid check sum internal RAM",
    "AM_MIN: Master signal error (poor level)",
    "AM_MAX: Master signal error (clipping)",
    "AN_MIN: Nonius signal error (poor level)",
    "AN_MAX: Nonius signal error (clipping)",
    "STUP: Error occur during iC-MU start up",
};

// The chip's register status byte as a result code.
uint8_t status_code(uint8_t register_status) {
    // The order of the tests matters: 0x00 must be caught before the busy range, and bit 7 before
    // the fall-through, which would report 0x81 as dismissed.
    if (register_status == 0x01) return success;
    if (register_status == 0x00 || (register_status & 0x80) != 0) return error;
    if (register_status <= 0x03) return busy;
    if (register_status <= 0x07) return failed;
    return dismissed;
}

// The range starts at 0x81 so that the single-bit mask 0x80 still counts as a one-byte field.
bool is_wide(uint8_t mask) { return mask >= 0x81 && mask <= 0x8F; }

}  // namespace

const char* error_bit_text(unsigned bit) { return bit < error_texts.size() ? error_texts[bit] : nullptr; }

IcHausMu::IcHausMu(uint8_t chip_id, std::span<uint8_t, 8> spi_buffer, transfer_t routine)
    : expected_chip_id(chip_id), buffer(spi_buffer), transfer(routine) {}

uint8_t IcHausMu::getIcMuAddress(icMuRegister_t reg) {
    return reg < register_count ? registers[reg].address : unmapped.address;
}

uint8_t IcHausMu::getIcMuMask(icMuRegister_t reg) { return reg < register_count ? registers[reg].mask : unmapped.mask; }

uint8_t IcHausMu::icMuRegSize(icMuRegister_t reg) {
    const uint8_t mask = getIcMuMask(reg);
    return is_wide(mask) ? static_cast<uint8_t>(mask & 0x0F) : 1;
}

// Decided by the mask alone: a field without bits has nothing to read or write.
bool IcHausMu::is_mapped(icMuRegister_t reg) const { return getIcMuMask(reg) != unmapped.mask; }

uint8_t IcHausMu::init() {
    // Checked first because every exchange calls the routine without testing it.
    if (transfer == nullptr) {
        status = no_transfer;
        return status;
    }
    status = success;
    uint8_t id = 0;
    status = readIcMuRegister(chip_id, id);
    if (status == success && id != expected_chip_id) {
        status = wrong_chip_id;
    }
    return status;
}

// The reply holds the echo, the status byte and, if asked for, the data byte. The data is stored
// whatever the status says, but stays untouched when the echo is wrong.
uint8_t IcHausMu::_readRegStatus(uint8_t* data) {
    buffer[0] = op_register_status;
    buffer[1] = 0;
    buffer[2] = 0;
    exchange(data != nullptr ? 3 : 2);
    if (buffer[0] != op_register_status) return comm_error;
    if (data != nullptr) *data = buffer[2];
    return status_code(buffer[1]);
}

uint8_t IcHausMu::readRegStatus() { return status != success ? status : _readRegStatus(nullptr); }

// The first transfer names the address and the second collects the byte. A wrong echo ends the
// read before the second one.
uint8_t IcHausMu::_readRegister(uint8_t address, uint8_t& out) {
    buffer[0] = op_read_register;
    buffer[1] = address;
    exchange(2);
    if (buffer[0] != op_read_register || buffer[1] != address) return comm_error;
    return _readRegStatus(&out);
}

uint8_t IcHausMu::readIcMuRegister(icMuRegister_t reg, uint8_t& out) {
    if (!is_mapped(reg)) return out_of_range;
    const uint8_t mask = getIcMuMask(reg);
    if (is_wide(mask)) return error;
    const uint8_t code = _readRegister(getIcMuAddress(reg), out);
    // The mask is applied on failure too, so `out` means something only when the code is success.
    out = static_cast<uint8_t>(out & mask);
    return code;
}

uint8_t IcHausMu::_writeRegister(uint8_t address, uint8_t value) {
    buffer[0] = op_write_register;
    buffer[1] = address;
    buffer[2] = value;
    exchange(3);
    if (buffer[0] != op_write_register || buffer[1] != address) return comm_error;
    return _readRegStatus(nullptr);
}

uint8_t IcHausMu::writeIcMuRegister(icMuRegister_t reg, uint8_t value) {
    if (!is_mapped(reg)) return out_of_range;
    const uint8_t mask = getIcMuMask(reg);
    if (is_wide(mask)) return error;
    const uint8_t address = getIcMuAddress(reg);
    uint8_t current = 0;
    if (const uint8_t code = _readRegister(address, current); code != success) return code;
    // Merges the field into the byte just read: writing 0x05 to bias_current while 0x05 holds 0x83
    // sends 0x85, which keeps the gain bit.
    return _writeRegister(address, static_cast<uint8_t>((value & mask) | (current & ~mask)));
}

uint8_t IcHausMu::setAutomaticGain(uint8_t on) { return writeIcMuRegister(automatic_gain, on != 0 ? 0x80 : 0x00); }

uint8_t IcHausMu::switchRegisterBank(uint8_t bank) {
    // A larger bank would lose its upper bits under the mask 0x1F; 32 would select bank 0.
    if (bank > 31) return out_of_range;
    return writeIcMuRegister(register_bank, bank);
}

// The four writes stop at the first failure, and those already made stay in effect.
uint8_t IcHausMu::changeSdadMode(uint8_t mode, uint8_t length, uint8_t third) {
    if (mode > 2 || third > 15 || third >= length || length < 13 || length > 37) return out_of_range;
    if (const uint8_t code = writeIcMuRegister(sdad_mode, static_cast<uint8_t>(mode * 16)); code != success) {
        return code;
    }
    if (const uint8_t code = writeIcMuRegister(sdad_third, third); code != success) return code;
    // Rounds length - third + 1 bits up to whole bytes: 19 and 0 give 27 / 8 = 3. The accepted
    // arguments yield 1 to 5, which fits the buffer beside the opcode.
    sdad_bytes = static_cast<uint8_t>(static_cast<uint8_t>(length - third + 1 + 7) / 8);
    // Only the low three bits of the negative difference survive, in the top of the byte: 19 and 0
    // give -20 << 5, cast to 0x80.
    if (const uint8_t code = writeIcMuRegister(sdad_derived, static_cast<uint8_t>((third - length - 1) << 5));
        code != success) {
        return code;
    }
    return writeIcMuRegister(sdad_length, static_cast<uint8_t>(length - 13));
}

// `n` may be at most 7, since the opcode takes one of the eight bytes. The cursor points into the
// shared buffer and holds only until the next transfer.
uint8_t IcHausMu::_readSdad(unsigned n, uint8_t*& cursor) {
    buffer[0] = op_sdad_transmission;
    for (unsigned k = 1; k <= n; ++k) {
        buffer[k] = 0;
    }
    exchange(n + 1);
    if (buffer[0] != op_sdad_transmission) return comm_error;
    cursor = buffer.data() + 1;
    return success;
}

uint8_t IcHausMu::readPos(uint16_t& position) {
    // Before a normal format is set, a transmission is shorter than a position.
    if (sdad_bytes < 2) return wrong_frame_length;
    uint8_t* data = nullptr;
    if (const uint8_t code = _readSdad(sdad_bytes, data); code != success) return code;
    position = static_cast<uint16_t>(data[0] << 8 | data[1]);
    return success;
}

uint8_t IcHausMu::readRawData(uint16_t& first, uint16_t& second) {
    // The normal format's three bytes hold no second track value.
    if (sdad_bytes < 4) return wrong_frame_length;
    uint8_t* data = nullptr;
    if (const uint8_t code = _readSdad(sdad_bytes, data); code != success) return code;
    _rawDataFromBytes(data, first, second);
    return success;
}

// Bits 31 to 18 of the four bytes are `second`, bits 17 to 4 are `first`, and the last four are
// dropped. The mask 0x3FFF removes the six bits of data[1] that belong to `second`.
void IcHausMu::_rawDataFromBytes(const uint8_t* data, uint16_t& first, uint16_t& second) {
    second = static_cast<uint16_t>((data[0] << 8 | data[1]) >> 2);
    first = static_cast<uint16_t>(((data[1] << 16 | data[2] << 8 | data[3]) >> 4) & 0x3FFF);
}

uint8_t IcHausMu::_readSdadStatus(uint8_t& sdad_status) {
    buffer[0] = op_sdad_status;
    buffer[1] = 0;
    exchange(2);
    if (buffer[0] != op_sdad_status) return comm_error;
    sdad_status = buffer[1];
    return success;
}

uint8_t IcHausMu::readSdadStatus() {
    uint8_t sdad_status = 0;
    if (const uint8_t code = _readSdadStatus(sdad_status); code != success) return code;
    return sdad_status == 0x80 ? success : failed;
}

uint8_t IcHausMu::readErrorStatus(uint16_t& bits) {
    if (status != success) return status;
    uint8_t high = 0;
    if (const uint8_t code = readIcMuRegister(error_status_high, high); code != success) return code;
    uint8_t low = 0;
    if (const uint8_t code = readIcMuRegister(error_status_low, low); code != success) return code;
    // Assigned only after both reads succeed, so the caller never gets half a status. High 0x10
    // and low 0x08 give 0x1008, which is STUP and NON_CTR.
    bits = static_cast<uint16_t>(high << 8 | low);
    return success;
}

}  // namespace icmu

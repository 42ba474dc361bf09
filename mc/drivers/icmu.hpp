// icmu::IcHausMu: the SPI driver of the iC-MU magnetic off-axis encoder.
//
// Every chip access is one or two SPI transfers on the encoder's 8-byte
// buffer: the first byte of a transfer is the opcode, which the chip echoes
// in the first byte it returns. A register is read or written one byte at a
// time (opcode 0x97 or 0xD2, then 0xAD for the register status and data);
// the position comes in the chip's SDAD transmission (0xA6), whose format
// (normal: the position in the first 16 bits; calibration: the two raw track
// values) is set with changeSdadMode. Every operation returns a result code
// (`result_t`) and raises nothing.
//
// Threads: the driver belongs to the encoder adapter of one device and runs on
// its fibers (the reader thread, configuration and calibration commands),
// which switch only where they block; the SPI buffer is shared with the
// AS5047P driver, so a transfer never spans a blocking call.
#pragma once

#include <cstdint>
#include <span>

namespace icmu {

// Result codes of the driver's operations.
enum result_t : uint8_t {
    success = 0,             // register status valid
    error = 1,               // error bit, status not valid, or a register wider than one byte
    busy = 2,                // register status 2 or 3
    failed = 3,              // register status 4 to 7; an SDAD status other than 0x80
    dismissed = 4,           // register status 8 to 127
    comm_error = 5,          // the chip did not echo the opcode (and address)
    out_of_range = 6,        // an argument, or a register the driver has no address for
    wrong_chip_id = 7,       // register 28 does not hold the expected chip id
    wrong_frame_length = 8,  // the SDAD format in use does not carry the data asked for
    no_transfer = 9,         // no transfer routine
    not_initialised = 10,    // before init, after deinit
};

// Register identifiers of the chip (0..126). The firmware uses the named
// ones; every other identifier is a placeholder without an address, which the
// register operations refuse with `out_of_range`.
enum icMuRegister_t : uint8_t {
    bias_current = 0,
    automatic_gain = 1,
    master_cosine_gain = 8,
    master_sine_offset = 9,
    master_cosine_offset = 10,
    master_phase = 11,
    nonius_cosine_gain = 14,
    nonius_sine_offset = 15,
    nonius_cosine_offset = 16,
    nonius_phase = 17,
    register_bank = 24,
    chip_id = 28,
    sdad_length = 33,   // SDAD length - 13
    sdad_third = 34,    // third argument of the SDAD format
    sdad_derived = 35,  // (third - length - 1) << 5
    sdad_mode = 36,     // mode x 16
    master_periods = 47,
    target_type = 48,
    spo_base = 49,  // then the SPO table entries 1..15 as identifiers 50..64
    spo_last = 64,
    command = 86,
    error_status_high = 87,
    error_status_low = 88,
    error_accumulation = 91,
};

inline constexpr unsigned register_count = 127;

// The 16 error status bits (register 0x76 the high byte, 0x77 the low byte).
enum error_bit_t : uint8_t {
    CMD_EXE = 0,
    FRQ_CNV = 1,
    FRQ_ABZ = 2,
    NON_CTR = 3,
    MT_CTR = 4,
    MT_ERROR = 5,
    EPR_ERROR = 6,
    CRC_ERROR = 7,
    AM_MIN = 8,
    AM_MAX = 9,
    AN_MIN = 10,
    AN_MAX = 11,
    STUP = 12,
};

// The text of an error bit (bits 0..12), as the shell reports it; null for
// the others.
const char* error_bit_text(unsigned bit);

class IcHausMu {
public:
    // Exchanges `length` bytes of the buffer in place.
    using transfer_t = void (*)(uint8_t* buffer, unsigned length);

    IcHausMu(uint8_t chip_id, std::span<uint8_t, 8> buffer, transfer_t transfer);

    static uint8_t getIcMuAddress(icMuRegister_t reg);
    static uint8_t getIcMuMask(icMuRegister_t reg);
    // Bytes of the register: (mask AND 0x0F) for masks 0x81..0x8F, else 1.
    static uint8_t icMuRegSize(icMuRegister_t reg);

    // Checks the chip id; the status becomes the result.
    uint8_t init();
    void deinit() { status = not_initialised; }
    // Data bytes of one SDAD transfer in the format in use.
    uint8_t get_sdad_bytes() const { return sdad_bytes; }

    uint8_t readRegStatus();
    uint8_t readIcMuRegister(icMuRegister_t reg, uint8_t& out);
    // Writes the bits of `value` under the register's mask and keeps the
    // others; the value is not shifted into its field.
    uint8_t writeIcMuRegister(icMuRegister_t reg, uint8_t value);
    uint8_t setAutomaticGain(uint8_t on);
    uint8_t switchRegisterBank(uint8_t bank);
    // SDAD format: mode 0..2, length 13..37 bits, third < length and <= 15.
    uint8_t changeSdadMode(uint8_t mode, uint8_t length, uint8_t third);

    // The position in the first 16 bits of a normal-format transmission.
    uint8_t readPos(uint16_t& position);
    // The raw track values of a calibration-format transmission.
    uint8_t readRawData(uint16_t& first, uint16_t& second);
    uint8_t readSdadStatus();
    uint8_t readErrorStatus(uint16_t& bits);

    // The steps of the operations above, one transfer each.
    uint8_t _readRegStatus(uint8_t* data);
    uint8_t _readRegister(uint8_t address, uint8_t& out);
    uint8_t _writeRegister(uint8_t address, uint8_t value);
    uint8_t _readSdad(unsigned n, uint8_t*& cursor);
    uint8_t _readSdadStatus(uint8_t& sdad_status);
    static void _rawDataFromBytes(const uint8_t* data, uint16_t& first, uint16_t& second);

private:
    void exchange(unsigned length) { transfer(buffer.data(), length); }
    bool is_mapped(icMuRegister_t reg) const;

    uint8_t expected_chip_id;
    std::span<uint8_t, 8> buffer;
    uint8_t sdad_bytes = 1;
    uint8_t status = not_initialised;
    transfer_t transfer;
};

}  // namespace icmu

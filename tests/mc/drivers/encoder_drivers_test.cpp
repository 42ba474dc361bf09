// The AS5047P and iC-MU drivers on a scripted chip: the frames they send,
// their register accesses, result codes and the answers they refuse.
#include "mc/drivers/as5047p.hpp"
#include "mc/drivers/icmu.hpp"

#include "tests/mc/drivers/fake_encoder_chip.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using vorn::testing::fake_chip_transfer;
using vorn::testing::FakeEncoderChip;
using Frame = FakeEncoderChip::Frame;

// The fixture connects one scripted chip to the free function fake_chip_transfer, which takes no
// context argument and finds the chip through the wired_chip pointer. Googletest builds a new
// fixture for every test, so registers, recorded frames and buffer start out cleared each time.
class Drivers : public ::testing::Test {
protected:
    // Has to run before the first transfer, because fake_chip_transfer follows the pointer without
    // a null check.
    void SetUp() override { vorn::testing::wired_chip = &chip; }
    // The chip dies with the fixture, so the pointer is cleared before it would dangle.
    void TearDown() override { vorn::testing::wired_chip = nullptr; }

    FakeEncoderChip chip;
    // Lives in the base class so that it is already constructed when a derived fixture builds its
    // driver on it. The longest frame checked in these tests is five bytes.
    std::array<uint8_t, 8> buffer{};
};

// --- AS5047P -----------------------------------------------------------------------

class As5047pDriver : public Drivers {
protected:
    // This override hides the base one, so it calls it explicitly; without that call the chip
    // would stay unwired and the first transfer would go through a null pointer.
    void SetUp() override {
        Drivers::SetUp();
        // Routes the frames to the AS5047P side of the fake; the default is the iC-MU side, which
        // would take the first byte as an opcode.
        chip.as5047p = true;
    }
    // Constructed before SetUp wires the chip, so the driver's constructor must not start a
    // transfer.
    AS5047P driver{buffer, &fake_chip_transfer};
};

// Bit 14 marks a read, and bit 15 makes the number of one bits even. A read of 0x3FFE has 13 ones
// plus the read bit, 14 in all, so bit 15 stays clear and the frame is 0x7FFE. A write command to
// 0x0016 has three ones and becomes 0x8016.
TEST_F(As5047pDriver, CommandAndDataFramesCarryEvenParityInBit15) {
    struct Case {
        void (*send)(AS5047P&);
        std::vector<uint16_t> frames;
    };
    // The last case shows that a reset is config with a value whose result is 0x01, followed by
    // set_zero(0): four frames and then five. In the zero position case 0x3FFF splits into 0x3FFF
    // >> 6 = 0xFF and 0x3FFF & 0x3F = 0x3F.
    const std::vector<Case> cases = {
        {[](AS5047P& d) { d.send_command(0x3FFE, 1); }, {0x7FFE}},
        {[](AS5047P& d) { d.send_command(0x0001, 1); }, {0x4001}},
        {[](AS5047P& d) { d.send_command(0x0016, 0); }, {0x8016}},
        // Settings 1: command without parity bit, 0x25 with it; settings 2:
        // command with parity bit, value 0 without it.
        {[](AS5047P& d) { d.config(0x25, 0); }, {0x0018, 0x8025, 0x8019, 0x0000}},
        // Bit 1 of settings 1 is cleared and bit 0 set.
        {[](AS5047P& d) { d.config(0x02, 0); }, {0x0018, 0x8001, 0x8019, 0x0000}},
        // Zero position 0x3FFF: high 8 bits, low 6 bits, then a no-operation read.
        {[](AS5047P& d) { d.set_zero(0x3FFF); }, {0x8016, 0x00FF, 0x0017, 0x003F, 0xC000}},
        {[](AS5047P& d) { d.reset(); }, {0x0018, 0x8001, 0x8019, 0x0000, 0x8016, 0x0000, 0x0017, 0x0000, 0xC000}},
    };
    for (const Case& c : cases) {
        // One driver and one chip serve all cases, so the record is emptied to compare only the
        // frames of this case.
        chip.frames.clear();
        c.send(driver);
        EXPECT_EQ(chip.words(), c.frames);
    }
}

// The chip answers one frame late: the first frame carries the read command and the second,
// 0x0000, only clocks the answer out. That second frame is no read, so it also leaves the fake
// with nothing pending for the next case.
TEST_F(As5047pDriver, APositionComesFromTheFrameAfterTheReadCommand) {
    struct Case {
        uint16_t answer;
        int8_t result;
        uint16_t position;  // kept at 0xAAAA when refused
    };
    // An answer holds parity in bit 15, the error flag in bit 14 and the position in the low 14
    // bits. 0x9000 has two ones and passes; 0x8003 has three and is refused. 0x4003 also has three
    // ones yet yields position_error_flag, so the flag takes precedence over the parity check.
    const std::vector<Case> cases = {
        {0x9000, AS5047P::position_ok, 0x1000},  // 4096 with its parity bit
        {0x0003, AS5047P::position_ok, 0x0003},           {0x3FFF, AS5047P::position_ok, 0x3FFF},
        {0x1000, AS5047P::position_parity_error, 0xAAAA},  // parity bit missing
        {0x8003, AS5047P::position_parity_error, 0xAAAA}, {0x4000 | 0x0003, AS5047P::position_error_flag, 0xAAAA},
    };
    for (const Case& c : cases) {
        chip.frames.clear();
        chip.angle_answer = c.answer;
        // A recognisable start value, so that a refused answer which still wrote to the output
        // would show.
        uint16_t position = 0xAAAA;
        EXPECT_EQ(driver.get_position(AS5047P::daec_off, &position), c.result) << std::hex << c.answer;
        EXPECT_EQ(position, c.position) << std::hex << c.answer;
        EXPECT_EQ(chip.words(), (std::vector<uint16_t>{0x7FFE, 0x0000}));
    }
    chip.frames.clear();
    chip.angle_answer = 0x9000;
    float degrees = -1.0f;
    // The answer 0x9000 is position 4096 of 16384, a quarter turn, hence exactly 90 degrees. The
    // fake gives the same answer for both angle registers, so only the frame check below tells
    // whether compensation chose 0x3FFF.
    EXPECT_EQ(driver.get_angle(AS5047P::daec_on, &degrees), AS5047P::position_ok);
    EXPECT_EQ(degrees, 90.0f);
    EXPECT_EQ(chip.words(), (std::vector<uint16_t>{0xFFFF, 0x0000}));  // compensated angle register
}

// Zero ones count as even. 0x7FFE has 14 ones and 0xFFFE has 15; 0x0025 has three, so with_parity
// sets bit 15.
TEST_F(As5047pDriver, ParityCountsTheOneBits) {
    EXPECT_TRUE(AS5047P::is_even_parity(0x0000));
    EXPECT_TRUE(AS5047P::is_even_parity(0x7FFE));
    EXPECT_FALSE(AS5047P::is_even_parity(0x0001));
    EXPECT_FALSE(AS5047P::is_even_parity(0xFFFE));
    EXPECT_EQ(AS5047P::with_parity(0x0025), 0x8025);
}

// --- iC-MU -------------------------------------------------------------------------

class IcmuDriver : public Drivers {
protected:
    // Register 0x74 is the one init checks: it accepts 7 and refuses 5. Tests that need a refusal
    // overwrite it.
    IcmuDriver() { chip.registers[0x74] = 7; }
    icmu::IcHausMu driver{7, buffer, &fake_chip_transfer};
};

// Walks the driver through its states: not initialised, refused, initialised and deinitialised.
// The status reads return the state's code until init has succeeded.
TEST_F(IcmuDriver, InitChecksTheChipIdAndGatesTheStatusReads) {
    icmu::IcHausMu without_port(7, buffer, nullptr);
    EXPECT_EQ(without_port.init(), icmu::no_transfer);

    EXPECT_EQ(driver.readRegStatus(), icmu::not_initialised);  // before init
    chip.registers[0x74] = 5;
    EXPECT_EQ(driver.init(), icmu::wrong_chip_id);
    chip.frames.clear();
    uint16_t bits = 0x1234;
    // The refusal is remembered: the read returns init's result without sending a frame and leaves
    // the output as it was.
    EXPECT_EQ(driver.readErrorStatus(bits), icmu::wrong_chip_id);
    EXPECT_TRUE(chip.frames.empty());
    EXPECT_EQ(bits, 0x1234);

    chip.registers[0x74] = 7;
    EXPECT_EQ(driver.init(), icmu::success);
    EXPECT_EQ(chip.frames.back(), (Frame{0xAD, 0x00, 0x00}));  // status and data of register 28
    chip.registers[0x76] = 0x01;
    chip.registers[0x77] = 0x08;
    // The status word is put together from two registers, 0x76 as the high byte and 0x77 as the
    // low one: 0x01 and 0x08 give 0x0108.
    EXPECT_EQ(driver.readErrorStatus(bits), icmu::success);
    EXPECT_EQ(bits, 0x0108);
    driver.deinit();
    EXPECT_EQ(driver.readErrorStatus(bits), icmu::not_initialised);
}

// Several bits may be set at once, and the more serious one decides: 0x03 is busy although the
// valid bit is set, 0x07 is failed, 0x7F is dismissed and 0x81 is an error. A status of 0x00 lacks
// the valid bit and counts as an error too. The register reads here work without a preceding init.
TEST_F(IcmuDriver, RegisterStatusBytesMapToResultCodes) {
    const std::vector<std::pair<uint8_t, uint8_t>> cases = {
        {0x01, icmu::success}, {0x00, icmu::error},  {0x02, icmu::busy},      {0x03, icmu::busy},
        {0x05, icmu::failed},  {0x07, icmu::failed}, {0x08, icmu::dismissed}, {0x7F, icmu::dismissed},
        {0x81, icmu::error},   {0x80, icmu::error},
    };
    for (const auto& [status, code] : cases) {
        chip.register_status = status;
        uint8_t value = 0;
        // The cast makes a failure print the status as a number, where a uint8_t would print as a
        // character.
        EXPECT_EQ(driver.readIcMuRegister(icmu::chip_id, value), code) << int(status);
    }
}

// A write reads the byte, merges the masked value and writes it back. Identifier 50 owns the high
// nibble of 0x52, so 0x0A becomes 0x0A | 0x30 = 0x3A. spo_base owns the low nibble, so from 0x30
// nothing remains and 0xAB becomes 0xA0. Callers must pass values already in their bit position.
TEST_F(IcmuDriver, AWriteKeepsTheBitsOutsideTheMaskAndDoesNotShiftTheValue) {
    chip.registers[0x52] = 0x0A;
    EXPECT_EQ(driver.writeIcMuRegister(static_cast<icmu::icMuRegister_t>(50), 0x30), icmu::success);
    EXPECT_EQ(chip.registers[0x52], 0x3A);
    chip.registers[0x52] = 0xAB;
    EXPECT_EQ(driver.writeIcMuRegister(icmu::spo_base, 0x30), icmu::success);
    EXPECT_EQ(chip.registers[0x52], 0xA0);
    // Read of the byte, then the write with its status read.
    EXPECT_EQ(chip.frames.size(), 8u);
    // Each write took four frames, so index 4 starts the second one: select the address, read the
    // byte, write it, read the status.
    EXPECT_EQ(chip.frames[4], (Frame{0x97, 0x52}));
    EXPECT_EQ(chip.frames[6], (Frame{0xD2, 0x52, 0xA0}));
    EXPECT_EQ(chip.frames[7], (Frame{0xAD, 0x00}));

    chip.registers[0x05] = 0x08;
    EXPECT_EQ(driver.setAutomaticGain(1), icmu::success);
    // The 1 lands in bit 7, and bit 3, which was set before, survives.
    EXPECT_EQ(chip.registers[0x05], 0x88);
    EXPECT_EQ(driver.switchRegisterBank(32), icmu::out_of_range);
    EXPECT_EQ(driver.switchRegisterBank(31), icmu::success);
    EXPECT_EQ(chip.registers[0x40], 31);
}

// An identifier that has no register must be refused before anything reaches the wire; the check
// after the loop covers all reads and writes together.
TEST_F(IcmuDriver, IdentifiersWithoutAnAddressAreRefusedWithoutATransfer) {
    uint8_t value = 0;
    for (const unsigned id : {2u, 60u + 30u, 126u, 200u}) {
        const auto reg = static_cast<icmu::icMuRegister_t>(id);
        EXPECT_EQ(driver.readIcMuRegister(reg, value), icmu::out_of_range) << id;
        EXPECT_EQ(driver.writeIcMuRegister(reg, 1), icmu::out_of_range) << id;
    }
    EXPECT_TRUE(chip.frames.empty());
    EXPECT_EQ(icmu::IcHausMu::getIcMuAddress(icmu::chip_id), 0x74);
    EXPECT_EQ(icmu::IcHausMu::getIcMuMask(icmu::spo_last), 0xF0);
    EXPECT_EQ(icmu::IcHausMu::getIcMuAddress(icmu::spo_last), 0x59);
    EXPECT_EQ(icmu::IcHausMu::icMuRegSize(icmu::command), 1);
}

// The chip returns the opcode in the first byte of each frame, and the fake replaces it by 0x00
// for one chosen opcode. A register read uses two frames, 0x97 and 0xAD, and must notice the loss
// in either.
TEST_F(IcmuDriver, AMissingEchoIsACommunicationError) {
    uint8_t value = 0;
    for (const uint8_t opcode : {0x97, 0xAD}) {
        chip.spoiled_opcode = opcode;
        EXPECT_EQ(driver.readIcMuRegister(icmu::chip_id, value), icmu::comm_error) << int(opcode);
    }
    chip.spoiled_opcode = 0xD2;
    EXPECT_EQ(driver.writeIcMuRegister(icmu::command, 3), icmu::comm_error);
    chip.spoiled_opcode = 0xA6;
    // Sets a three-byte format first; without one readPos would stop at wrong_frame_length and
    // never get to the echo.
    driver.changeSdadMode(0, 19, 3);
    uint16_t position = 0;
    EXPECT_EQ(driver.readPos(position), icmu::comm_error);
    chip.spoiled_opcode = 0xF5;
    EXPECT_EQ(driver.readSdadStatus(), icmu::comm_error);
    chip.spoiled_opcode = 0;
    EXPECT_EQ(driver.readSdadStatus(), icmu::success);
    // Here the echo is intact but the status byte lacks 0x80, so the result is failed and not
    // comm_error.
    chip.sdad_status = 0x00;
    EXPECT_EQ(driver.readSdadStatus(), icmu::failed);
}

TEST_F(IcmuDriver, SdadFormatsSetTheTransmissionLength) {
    struct Case {
        uint8_t mode, length, third;
        uint8_t result;
        uint8_t bytes;         // data bytes of a transmission afterwards
        uint8_t reg11, reg12;  // chip registers afterwards
    };
    const std::vector<Case> cases = {
        {0, 19, 3, icmu::success, 3, 0xE6, 0x03},  // normal: (3 - 19 - 1) << 5 = 0xE0, 19 - 13 = 6
        {2, 27, 0, icmu::success, 4, 0x8E, 0x20},  // calibration: two 14-bit tracks
        {0, 12, 3, icmu::out_of_range, 1, 0, 0},  {0, 38, 3, icmu::out_of_range, 1, 0, 0},
        {3, 19, 3, icmu::out_of_range, 1, 0, 0},  {0, 19, 16, icmu::out_of_range, 1, 0, 0},
        {0, 15, 15, icmu::out_of_range, 1, 0, 0},
    };
    // Copying a new chip into the fixture's one resets registers and frames while wired_chip stays
    // valid. A new driver is needed as well, as its transmission length must be back at 1 byte.
    for (const Case& c : cases) {
        FakeEncoderChip fresh;
        chip = fresh;
        icmu::IcHausMu d(7, buffer, &fake_chip_transfer);
        EXPECT_EQ(d.changeSdadMode(c.mode, c.length, c.third), c.result) << int(c.length);
        EXPECT_EQ(d.get_sdad_bytes(), c.bytes) << int(c.length);
        EXPECT_EQ(chip.registers[0x11], c.reg11) << int(c.length);
        EXPECT_EQ(chip.registers[0x12], c.reg12) << int(c.length);
        // A refused format must change neither the chip nor the driver's own length, so the
        // arguments are checked before any transfer.
        if (c.result != icmu::success) {
            EXPECT_TRUE(chip.frames.empty());
        }
    }
}

// The same bytes are read in two formats. The normal one gives the first two bytes as the
// position; the calibration one packs two 14-bit tracks into the top 28 of 32 bits.
TEST_F(IcmuDriver, PositionAndRawTracksComeFromTransmissionsOfTheirOwnFormat) {
    chip.sdad = {0xAB, 0xCD, 0xEF, 0x12, 0x00};
    uint16_t position = 0, first = 0, second = 0;
    // Before a format is set a transmission holds one byte: no position.
    EXPECT_EQ(driver.readPos(position), icmu::wrong_frame_length);
    ASSERT_EQ(driver.changeSdadMode(0, 19, 3), icmu::success);
    // Drops the register frames of the format change, so that the frame count below covers only
    // the reads.
    chip.frames.clear();
    EXPECT_EQ(driver.readPos(position), icmu::success);
    EXPECT_EQ(position, 0xABCD);
    EXPECT_EQ(chip.frames.back(), (Frame{0xA6, 0x00, 0x00, 0x00}));
    // The normal format's three bytes hold no second track.
    EXPECT_EQ(driver.readRawData(first, second), icmu::wrong_frame_length);
    // Still one frame: readRawData refused the format without sending anything.
    EXPECT_EQ(chip.frames.size(), 1u);
    ASSERT_EQ(driver.changeSdadMode(2, 27, 0), icmu::success);
    EXPECT_EQ(driver.readRawData(first, second), icmu::success);
    // The top 14 bits of 0xABCDEF12: shifted right by 18 they give 0x2AF3.
    EXPECT_EQ(second, 0x2AF3);
    // Bits 17..4 of the transmission: the low two bits of its second byte are
    // the top of the second track.
    EXPECT_EQ(first, 0x1EF1);
    EXPECT_EQ(chip.frames.back(), (Frame{0xA6, 0x00, 0x00, 0x00, 0x00}));
}

TEST(IcmuErrorBits, NameTheChipsConditions) {
    EXPECT_STREQ(icmu::error_bit_text(icmu::NON_CTR), "NON_CTR: Period consistency error");
    EXPECT_STREQ(icmu::error_bit_text(icmu::STUP), "STUP: Error occur during iC-MU start up");
    // A bit without a text yields a null pointer, so callers have to check before printing.
    EXPECT_EQ(icmu::error_bit_text(13), nullptr);
}

}  // namespace

// The simulated encoder SPI port: the AS5047P and iC-MU chips answer the
// drivers' frames with the plant's angle, the iC-MU streams its raw tracks in
// calibration mode, and the encoder latency shifts the angle.
#include "mock/mc/enc_spi.hpp"

#include "fake_actuator.hpp"

#include "mock/mc/icmu_raw_tracks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vorn::sensor_port_mode;
using vorn::mock::enc_spi_transfer;
using vorn::testing::FakePlant;

using Frame = std::vector<uint8_t>;

// A plant and a port on the test's own thread, as a device simulation would
// set them on its sim thread.
class EncoderSpi : public ::testing::Test, public vorn::mock::actuator_port_t {
protected:
    void SetUp() override { vorn::mock::actuator_port = this; }
    void TearDown() override { vorn::mock::actuator_port = nullptr; }

    vorn::mock::plant_port_t& plant() override { return model; }
    sensor_port_mode position_sensor() const override { return sensor; }
    void refresh_adc_readings() override {}
    void set_sample_ready() override {}
    bool allows_sync_sampling() const override { return false; }
    void set_sync_sampling_with_isr(bool) override {}

    Frame transfer(Frame frame) {
        enc_spi_transfer(frame.data(), static_cast<unsigned>(frame.size()));
        return frame;
    }

    FakePlant model;
    sensor_port_mode sensor = sensor_port_mode::iCMU_SPI;
};

// The iC-MU driver's register access as bytes on the wire: its result code.
// A write reads the register's byte first and keeps the bits outside the mask.
struct IcmuDriver {
    std::function<Frame(Frame)> transfer;

    int status(Frame answer) const {
        const uint8_t s = answer[1];
        if (s == 0x01) return 0;
        if (s == 0x00 || (s & 0x80) != 0) return 1;
        if (s <= 0x03) return 2;
        if (s <= 0x07) return 3;
        return 4;
    }
    int read(uint8_t address, uint8_t& value) const {
        const Frame echo = transfer({0x97, address});
        if (echo[0] != 0x97 || echo[1] != address) return 5;
        const Frame answer = transfer({0xAD, 0, 0});
        if (answer[0] != 0xAD) return 5;
        value = answer[2];
        return status(answer);
    }
    int write(uint8_t address, uint8_t mask, uint8_t value) const {
        uint8_t current = 0;
        if (int code = read(address, current); code != 0) return code;
        const auto byte = static_cast<uint8_t>((value & mask) | (current & ~mask));
        const Frame echo = transfer({0xD2, address, byte});
        if (echo[0] != 0xD2 || echo[1] != address) return 5;
        const Frame answer = transfer({0xAD, 0});
        if (answer[0] != 0xAD) return 5;
        return status(answer);
    }
    // changeSdadMode(mode, length, third)
    int sdad_mode(uint8_t mode, uint8_t length, uint8_t third) const {
        int code = write(0x12, 0x30, static_cast<uint8_t>(mode * 16));
        if (code == 0) code = write(0x12, 0x0F, third);
        if (code == 0) code = write(0x11, 0xE0, static_cast<uint8_t>((third - length - 1) << 5));
        if (code == 0) code = write(0x11, 0x1F, static_cast<uint8_t>(length - 13));
        return code;
    }
};

TEST_F(EncoderSpi, TheAs5047pAnswersTheAngleReadOnlyInTheFrameAfterIt) {
    sensor = sensor_port_mode::AS5047P_SPI;
    model.motor_pos = 90.0;
    // The configuration frames (settings 1 and 2 with their values) and an
    // idle frame not after a read pass unchanged.
    for (const Frame& frame : {Frame{0x00, 0x18}, Frame{0x80, 0x25}, Frame{0x80, 0x19}, Frame{0x00, 0x00}}) {
        EXPECT_EQ(transfer(frame), frame);
    }
    EXPECT_EQ(transfer({0x7F, 0xFE}), (Frame{0x7F, 0xFE}));
    // 4096 of 16384, with the even-parity bit 15 set for its one 1 bit.
    EXPECT_EQ(transfer({0x00, 0x00}), (Frame{0x90, 0x00}));
    // The answer became the previous frame: the next idle frame is not one.
    EXPECT_EQ(transfer({0x00, 0x00}), (Frame{0x00, 0x00}));
}

TEST_F(EncoderSpi, AnglesAreRoundedToTheChipsResolutionAndWrapAtAFullTurn) {
    struct Case {
        double angle;
        uint16_t icmu;
        uint16_t as5047p;
    };
    const std::vector<Case> cases = {
        {90.0, 0x4000, 0x1000},     {0.0, 0, 0}, {-90.0, 0xC000, 0x3000}, {725.0, 910, 228},  // 5 degrees, two turns on
        {359.9999, 0x0000, 0x0000},  // 65536 and 16384 carried as 0
        {180.01, 0x8002, 0x2000},
    };
    for (const Case& c : cases) {
        model.motor_pos = c.angle;
        sensor = sensor_port_mode::iCMU_SPI;
        const Frame icmu = transfer({0xA6, 0xFF, 0xFF, 0xFF});
        EXPECT_EQ(icmu[1] << 8 | icmu[2], c.icmu) << c.angle;
        sensor = sensor_port_mode::AS5047P_SPI;
        transfer({0x7F, 0xFE});
        const Frame as = transfer({0x00, 0x00});
        EXPECT_EQ((as[0] & 0x3F) << 8 | as[1], c.as5047p) << c.angle;
    }
}

TEST_F(EncoderSpi, TheEncoderSeesTheAngleTurnedDuringItsLatencyEarlier) {
    model.motor_pos = 90.0;
    model.motor_speed = 1000.0f;  // 6 degrees per ms
    model.latency_us = 500.0f;
    EXPECT_FLOAT_EQ(vorn::mock::encoder_angle(), 87.0f);
    // On the output shaft behind a 10:1 gear, flipped.
    model.on_rotor = false;
    model.gear_ratio = 10.0f;
    model.flipped = true;
    EXPECT_FLOAT_EQ(vorn::mock::encoder_angle(), 360.0f - 9.0f + 0.3f);
    sensor = sensor_port_mode::Sensorless;
    EXPECT_EQ(transfer({0xA6, 1, 2}), (Frame{0xA6, 1, 2}));
}

TEST_F(EncoderSpi, TheIcmuConfigurationOfTheEncoderAdapterSucceedsInAll33Steps) {
    IcmuDriver icmu{[this](Frame f) { return transfer(std::move(f)); }};
    std::vector<int> results;
    uint8_t chip_id = 0;
    int code = icmu.read(0x74, chip_id);
    results.push_back(code == 0 && chip_id != 7 ? 7 : code);  // chip id check
    results.push_back(icmu.write(0x05, 0x0F, 8));
    results.push_back(icmu.write(0x0E, 0x10, 0));
    results.push_back(icmu.write(0x0F, 0x0F, 6));
    results.push_back(icmu.sdad_mode(0, 19, 3));
    results.push_back(icmu.write(0x05, 0x80, 0x80));  // automatic gain
    for (uint8_t address : {0x01, 0x02, 0x03, 0x04, 0x07, 0x08, 0x09, 0x0A}) {
        results.push_back(icmu.write(address, 0xFF, 0));
    }
    results.push_back(icmu.write(0x52, 0x0F, 0));  // SPO base
    for (int entry = 1; entry <= 15; ++entry) {
        const auto address = static_cast<uint8_t>(0x52 + entry / 2);
        results.push_back(icmu.write(address, entry % 2 == 1 ? 0xF0 : 0x0F, 0));
    }
    results.push_back(icmu.write(0x0D, 0x80, 0x80));
    results.push_back(icmu.write(0x75, 0xFF, 14));
    results.push_back(icmu.write(0x75, 0xFF, 3));
    EXPECT_EQ(results, std::vector<int>(33, 0));
    EXPECT_EQ(vorn::mock::icmu_raw_mode, 0);
}

TEST_F(EncoderSpi, CalibrationModeStreamsTheRawTracksUntilNormalModeReturns) {
    IcmuDriver icmu{[this](Frame f) { return transfer(std::move(f)); }};
    model.motor_pos = 90.0;
    ASSERT_EQ(icmu.sdad_mode(2, 27, 0), 0);
    ASSERT_EQ(vorn::mock::icmu_raw_mode, 1);
    EXPECT_EQ(transfer({0xA6, 0, 0, 0, 0}), (Frame{0xA6, 0xC3, 0x8F, 0x63, 0xA0}));
    // The driver's decoding of the next rows gives the table's rows.
    for (size_t row = 1; row < vorn::mock::icmu_raw_row_count; ++row) {
        const Frame f = transfer({0xA6, 0, 0, 0, 0});
        const int first = (f[1] << 8 | f[2]) >> 2;
        const int second = ((f[2] << 16 | f[3] << 8 | f[4]) >> 4) & 0x3FFF;
        ASSERT_EQ(first, vorn::mock::icmu_raw_tracks[row].first) << row;
        ASSERT_EQ(second, vorn::mock::icmu_raw_tracks[row].second) << row;
    }
    // After the last row the stream starts again at row 0.
    EXPECT_EQ(transfer({0xA6, 0, 0, 0, 0}), (Frame{0xA6, 0xC3, 0x8F, 0x63, 0xA0}));
    ASSERT_EQ(icmu.sdad_mode(0, 19, 3), 0);
    EXPECT_EQ(vorn::mock::icmu_raw_mode, 0);
    EXPECT_EQ(transfer({0xA6, 0, 0, 0}), (Frame{0xA6, 0x40, 0x00, 0}));
}

TEST(IcmuRawTracks, PassThroughTheRecordedRowsAndMoveSmoothlyBetween) {
    const auto& rows = vorn::mock::icmu_raw_tracks;
    const std::vector<std::pair<int, int>> head = {
        {12515, 13882}, {12563, 13934}, {12616, 13985}, {12666, 14036}, {12716, 14090}};
    for (size_t i = 0; i < head.size(); ++i) {
        EXPECT_EQ(rows[i].first, head[i].first);
        EXPECT_EQ(rows[i].second, head[i].second);
    }
    EXPECT_EQ(rows.back().first, 0);
    EXPECT_EQ(rows.back().second, 9216);
    for (size_t i = 1; i < rows.size(); ++i) {
        const int step_first = (rows[i].first - rows[i - 1].first + 16384) % 16384;
        const int step_second = (rows[i].second - rows[i - 1].second + 16384) % 16384;
        ASSERT_GE(step_first, 48) << i;
        ASSERT_LE(step_first, 53) << i;
        ASSERT_GE(step_second, 51) << i;
        ASSERT_LE(step_second, 54) << i;
        ASSERT_LT(rows[i].first, 16384);
        ASSERT_LT(rows[i].second, 16384);
    }
}

TEST_F(EncoderSpi, ShortFramesExchangeOnlyTheirOwnBytes) {
    // The driver's status read without data is two bytes long.
    EXPECT_EQ(transfer({0xAD, 0}), (Frame{0xAD, 0x01}));
    EXPECT_EQ(transfer({0xA6}), (Frame{0xA6}));
    sensor = sensor_port_mode::AS5047P_SPI;
    EXPECT_EQ(transfer({0x7F}), (Frame{0x7F}));
    EXPECT_EQ(transfer({}), Frame{});
}

}  // namespace

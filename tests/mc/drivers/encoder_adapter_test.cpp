// The encoder adapter on a simulated actuator: the iC-MU configuration and
// its calibration mode on a scripted chip, the fault switches, reads the
// drivers refuse, and angle, turns and speed against a plant turning at a
// fixed speed on both simulated chips, for every mounting and direction.
#include "mc/drivers/encoder_adapter.hpp"

#include "mc/control/control_math.hpp"
#include "mc/hw/chrono_timer.hpp"
#include "tests/mc/drivers/fake_encoder_chip.hpp"
#include "tests/mock/fake_actuator.hpp"

#include "mock/ChibiOS/ch_thread.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::EncoderAdapter;
using vorn::icmu_calib_configuration;
using vorn::sensor_port_mode;
using vorn::testing::FakeActuator;
using vorn::testing::FakeEncoderChip;

// A simulated actuator whose firmware runs `body`, then idles.
class Device : public FakeActuator {
public:
    // The body captures the test's locals by reference, so tests declare those locals before the
    // Device: they are then destroyed after it, when the thread has stopped. The endless loop
    // keeps the firmware function from returning once the body is done.
    explicit Device(std::function<void()> body)
        : FakeActuator(
              [body = std::move(body)] {
                  // The timer has to run before the body creates an adapter, because the adapter's
                  // read times come from it.
                  chrono_timer::init();
                  body();
                  for (;;) {
                      chThdSleepMilliseconds(100);
                  }
              },
              "encoder") {}
    // The sim thread runs until stop() returns: it stops before this part goes.
    ~Device() override {
        // A destructor is noexcept by default, so an exception from stop() that left it would
        // terminate the whole test program.
        try {
            stop();
        } catch (...) {
        }
    }
};

// An adapter wired to a scripted iC-MU that answers its chip id.
struct ScriptedIcmu {
    FakeEncoderChip chip;
    ScriptedIcmu() { chip.registers[0x74] = 7; }
    // Publishes a pointer to this object's own chip, so the object must stay in place while the
    // adapter reads. The tests call this in the body before init().
    void wire() { vorn::testing::wired_chip = &chip; }
};

// The values differ from field to field, with 1 in the high nibble for master and 2 for nonius, so
// two swapped fields show up in the registers.
icmu_calib_configuration calibration() {
    icmu_calib_configuration cal;
    cal.enc_master_cosine_gain = 0x11;
    cal.enc_master_sine_offset = 0x12;
    cal.enc_master_cosine_offset = 0x13;
    cal.enc_master_phase = 0x14;
    cal.enc_nonius_cosine_gain = 0x21;
    cal.enc_nonius_sine_offset = 0x22;
    cal.enc_nonius_cosine_offset = 0x23;
    cal.enc_nonius_phase = 0x24;
    cal.enc_spo_base = 0x05;
    // Entries stand at their fields' bits: odd entries in high nibbles.
    for (unsigned i = 1; i <= 15; ++i) {
        // Entry 1 becomes 0x10 and entry 2 becomes 0x02, so neighbours can be ORed into one
        // register: base 0x05 with entry 1 gives 0x15, entries 2 and 3 give 0x32, entries 14 and
        // 15 give 0xFE.
        cal.enc_spo_table[i - 1] = static_cast<uint8_t>(i % 2 == 1 ? i << 4 : i);
    }
    return cal;
}

TEST(EncoderAdapter, TheIcmuConfigurationWritesTheCalibrationIntoTheChip) {
    ScriptedIcmu icmu;
    icmu.chip.sdad = {0x40, 0x00, 0x00};  // 90 degrees
    bool ok = false;
    std::array<uint8_t, 33> results{};
    float resolution = 0, angle = -1;
    bool reading = false;
    Device device([&] {
        icmu.wire();
        // The adapter must outlive this lambda, since its reader goes on while the firmware idles,
        // so a plain local won't do. A static would be shared by later devices; thread_local gives
        // each firmware thread a fresh one.
        thread_local EncoderAdapter adapter(&vorn::testing::fake_chip_transfer);
        ok = adapter.init(sensor_port_mode::iCMU_SPI, calibration());
        results = adapter.get_configuration_results();
        resolution = adapter.get_encoder_pos_resolution();
        chThdSleepMilliseconds(2);
        angle = adapter.get_relative_angle(false);
        reading = EncoderAdapter::is_reader_running() && adapter.index_found() && adapter.is_configured();
    });
    device.run(50ms);

    EXPECT_TRUE(ok);
    // The 33 results stay zero when nothing fails; on a wrong chip the first one holds the error
    // instead.
    EXPECT_EQ(results, (std::array<uint8_t, 33>{}));
    // 360 / 65536, the step of a 16-bit angle.
    EXPECT_EQ(resolution, 0.0054931640625f);
    EXPECT_TRUE(reading);
    EXPECT_EQ(angle, 90.0f);
    const auto& r = icmu.chip.registers;
    EXPECT_EQ(r[0x05], 0x88);  // bias current 8, automatic gain
    EXPECT_EQ(r[0x0E], 0x00);
    EXPECT_EQ(r[0x0F], 0x06);  // 64 master periods
    EXPECT_EQ(r[0x11], 0xE6);  // SDAD normal format: 19 bits
    EXPECT_EQ(r[0x12], 0x03);
    EXPECT_EQ((std::vector<uint8_t>{r[0x01], r[0x02], r[0x03], r[0x04]}),
              (std::vector<uint8_t>{0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ((std::vector<uint8_t>{r[0x07], r[0x08], r[0x09], r[0x0A]}),
              (std::vector<uint8_t>{0x21, 0x22, 0x23, 0x24}));
    // SPO base and entry 1 share 0x52; entries 14 and 15 share 0x59.
    EXPECT_EQ((std::vector<uint8_t>{r[0x52], r[0x53], r[0x54], r[0x59]}),
              (std::vector<uint8_t>{0x15, 0x32, 0x54, 0xFE}));
    EXPECT_EQ(r[0x0D], 0x80);  // errors accumulate in the chip
    // The last configuration writes: CRC over the calibration, then the reset
    // of the absolute interface.
    const auto& w = icmu.chip.writes;
    // Asserted rather than expected, because w.size() - 2 below would wrap to a huge index on a
    // shorter log.
    ASSERT_GE(w.size(), 2u);
    // Both commands go to register 0x75, which can hold only the later one, so their order is
    // checked in the write log.
    EXPECT_EQ(w[w.size() - 2], std::make_pair(uint8_t{0x75}, uint8_t{14}));
    EXPECT_EQ(w.back(), std::make_pair(uint8_t{0x75}, uint8_t{3}));
}

TEST(EncoderAdapter, ConfigurationFailsOnAWrongChipAndLeavesNoSensor) {
    ScriptedIcmu icmu;
    // Replaces the id 7 that ScriptedIcmu sets up.
    icmu.chip.registers[0x74] = 5;
    bool ok = true;
    std::array<uint8_t, 33> results{};
    // The flags start as the opposite of what is expected, so a body that never got this far fails
    // the test.
    bool configured = true, reading = true;
    Device device([&] {
        icmu.wire();
        thread_local EncoderAdapter adapter(&vorn::testing::fake_chip_transfer);
        ok = adapter.init(sensor_port_mode::iCMU_SPI, calibration());
        results = adapter.get_configuration_results();
        // True if either sign of a sensor is left, so the single EXPECT_FALSE covers both the flag
        // and the resolution.
        configured = adapter.is_configured() || adapter.get_encoder_pos_resolution() != 0.0f;
        reading = EncoderAdapter::is_reader_running();
    });
    device.run(50ms);
    EXPECT_FALSE(ok);
    EXPECT_EQ(results[0], icmu::wrong_chip_id);
    EXPECT_FALSE(configured);
    EXPECT_FALSE(reading);
}

TEST(EncoderAdapter, FaultSwitchesChooseTheErrorBitsThatRaiseAnEncoderFault) {
    struct Case {
        bool ignore, nonius_only, relative_only;
        uint16_t bits;
        bool fault;
    };
    // ignore_faults wins even over all sixteen bits. Each narrower switch gets one word it drops
    // and one it keeps: nonius_check_only drops 0x0F00 and keeps 0x0008, while relative_check_only
    // drops 0x0008 and keeps 0x0200.
    const std::vector<Case> cases = {
        {true, false, false, 0xFFFF, false},  {false, false, false, 0x0000, false},
        {false, false, false, 0x0040, false},  // no EEPROM: never a fault
        {false, false, false, 0x0008, true},  {false, false, false, 0x1000, true},
        {false, true, false, 0x0F00, false},  {false, true, false, 0x0008, true},
        {false, false, true, 0x0008, false},  {false, false, true, 0x0200, true},
    };
    ScriptedIcmu icmu;
    std::vector<bool> faults;
    uint16_t accumulated = 0, replaced = 0, after_reset = 1;
    Device device([&] {
        icmu.wire();
        thread_local EncoderAdapter adapter(&vorn::testing::fake_chip_transfer);
        adapter.init(sensor_port_mode::iCMU_SPI, calibration());
        // The error word is split over two registers, high byte in 0x76 and low byte in 0x77:
        // 0x0108 would be 0x01 and 0x08. The sleep lets the reader fetch it before the caller
        // looks.
        auto set_bits = [&](uint16_t bits) {
            icmu.chip.registers[0x76] = static_cast<uint8_t>(bits >> 8);
            icmu.chip.registers[0x77] = static_cast<uint8_t>(bits);
            chThdSleepMilliseconds(1);  // a few reads
        };
        // The rows rely on a new read replacing the previous word: the first leaves 0xFFFF in the
        // chip and the second expects no fault after 0x0000. All three switches are written for
        // each row, so none carries over.
        for (const Case& c : cases) {
            adapter.ignore_faults = c.ignore;
            adapter.nonius_check_only = c.nonius_only;
            adapter.relative_check_only = c.relative_only;
            set_bits(c.bits);
            faults.push_back(adapter.has_encoder_fault());
        }
        adapter.accumulate_errors = true;
        // The chip still holds 0x0200 from the last row. set_bits must follow at once, as a sleep
        // in between would let a read accumulate that bit again and spoil the expected 0x0108.
        adapter.reset_errors();
        set_bits(0x0100);
        set_bits(0x0008);
        accumulated = adapter.get_icmu_errors();
        adapter.accumulate_errors = false;
        set_bits(0x0008);
        replaced = adapter.get_icmu_errors();
        // The chip still reports 0x0008, so the word is fetched straight after the reset, before
        // another read can bring it back.
        adapter.reset_errors();
        after_reset = adapter.get_icmu_errors();
    });
    device.run(100ms);
    // Stops here if the body did not finish, since the loop below would index past the end of
    // faults.
    ASSERT_EQ(faults.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(faults[i], cases[i].fault) << "case " << i;
    }
    EXPECT_EQ(accumulated, 0x0108);
    EXPECT_EQ(replaced, 0x0008);
    EXPECT_EQ(after_reset, 0);
}

// What a driver reads back but cannot use never becomes an angle: the read
// counts as failed, the last angle stays, and the stale angle is an encoder
// fault unless faults are ignored.
TEST(EncoderAdapter, RefusedReadsKeepTheAngleAndRaiseTheEncoderFault) {
    struct Case {
        std::string what;
        sensor_port_mode sensor;
        std::function<void(FakeEncoderChip&)> spoil;
        std::function<void(FakeEncoderChip&)> mend;
    };
    // An AS5047P answer is 14 bits of angle, an error flag in bit 14 and even parity in bit 15. A
    // quarter turn is 0x1000, one set bit, so the good answer is 0x9000. 0x5000 adds the error
    // flag and has correct parity with two set bits, so only the flag can refuse it; 0x1000 lacks
    // the parity bit.
    const std::vector<Case> cases = {
        {"AS5047P error flag", sensor_port_mode::AS5047P_SPI, [](FakeEncoderChip& c) { c.angle_answer = 0x5000; },
         [](FakeEncoderChip& c) { c.angle_answer = 0x9000; }},
        {"AS5047P parity", sensor_port_mode::AS5047P_SPI, [](FakeEncoderChip& c) { c.angle_answer = 0x1000; },
         [](FakeEncoderChip& c) { c.angle_answer = 0x9000; }},
        {"iC-MU echo", sensor_port_mode::iCMU_SPI, [](FakeEncoderChip& c) { c.spoiled_opcode = 0xA6; },
         [](FakeEncoderChip& c) { c.spoiled_opcode = 0; }},
    };
    for (const Case& c : cases) {
        ScriptedIcmu icmu;
        // The one fake plays either chip. Both of its angle sources are set to 90 degrees, so the
        // same expectations serve all rows.
        icmu.chip.as5047p = c.sensor == sensor_port_mode::AS5047P_SPI;
        icmu.chip.angle_answer = 0x9000;      // 90 degrees
        icmu.chip.sdad = {0x40, 0x00, 0x00};  // 90 degrees
        float angle_before = 0, angle_during = 0, angle_after = 0;
        uint64_t failures_before = 0, failures_during = 0;
        bool fault_before = true, fault_ignored = true, fault_during = false, fault_after = true;
        Device device([&] {
            icmu.wire();
            thread_local EncoderAdapter adapter(&vorn::testing::fake_chip_transfer);
            adapter.init(c.sensor, calibration());
            adapter.ignore_faults = false;
            chThdSleepMilliseconds(1);
            angle_before = adapter.get_relative_angle(false);
            failures_before = adapter.get_read_failures();
            fault_before = adapter.has_encoder_fault();
            // Spoiling comes before the new sdad value, with no sleep between them, so that no
            // good read can pick up 180 degrees.
            c.spoil(icmu.chip);
            icmu.chip.sdad = {0x80, 0x00, 0x00};  // would read 180 degrees
            chThdSleepMilliseconds(1);
            angle_during = adapter.get_relative_angle(false);
            failures_during = adapter.get_read_failures();
            fault_during = adapter.has_encoder_fault();
            // Ignoring only hides the fault: the angle is still stale, and the switch is set back
            // so that fault_after tests real recovery.
            adapter.ignore_faults = true;
            fault_ignored = adapter.has_encoder_fault();
            adapter.ignore_faults = false;
            c.mend(icmu.chip);
            // Put back before the next sleep, so the first accepted read after mending sees 90
            // degrees again.
            icmu.chip.sdad = {0x40, 0x00, 0x00};
            chThdSleepMilliseconds(1);
            angle_after = adapter.get_relative_angle(false);
            fault_after = adapter.has_encoder_fault();
        });
        device.run(50ms);
        EXPECT_EQ(angle_before, 90.0f) << c.what;
        EXPECT_EQ(failures_before, 0u) << c.what;
        EXPECT_FALSE(fault_before) << c.what;
        EXPECT_EQ(angle_during, 90.0f) << c.what;
        // The 1 ms sleep spans four read periods; asking for three leaves room for where the sleep
        // begins.
        EXPECT_GE(failures_during, 3u) << c.what;  // a read every 250 us
        EXPECT_TRUE(fault_during) << c.what;
        EXPECT_FALSE(fault_ignored) << c.what;
        EXPECT_EQ(angle_after, 90.0f) << c.what;
        // One good read is enough to clear the fault; the body never calls reset_errors().
        EXPECT_FALSE(fault_after) << c.what;
    }
}

TEST(EncoderAdapter, CalibrationModeStopsTheReaderAndStreamsRawTracksUntilNormalMode) {
    ScriptedIcmu icmu;
    icmu.chip.sdad = {0xAB, 0xCD, 0xEF, 0x12};
    uint8_t first_switch = 99, second_switch = 99, back = 99;
    size_t frames_of_second_switch = 99;
    bool reader_in_calibration = true, reader_after = false;
    int32_t mode_in_calibration = 0, mode_after = 0;
    uint8_t raw_result = 99, raw_in_normal = 99;
    uint16_t first = 0, second = 0;
    std::vector<uint8_t> calibration_registers;
    uint8_t sdad_format = 0, sdad_mode = 0;
    Device device([&] {
        icmu.wire();
        thread_local EncoderAdapter adapter(&vorn::testing::fake_chip_transfer);
        adapter.init(sensor_port_mode::iCMU_SPI, calibration());
        chThdSleepMilliseconds(1);
        first_switch = adapter.switch_to_calibration_mode();
        // Counting the frames around the second call shows that switching again is a no-op on the
        // bus, and also that no reader frame slips in between.
        const size_t frames = icmu.chip.frames.size();
        second_switch = adapter.switch_to_calibration_mode();
        frames_of_second_switch = icmu.chip.frames.size() - frames;
        reader_in_calibration = EncoderAdapter::is_reader_running();
        mode_in_calibration = adapter.get_icmu_mode();
        // First and last register of the three calibration blocks that the configuration test
        // finds filled. Calibration mode has to clear them so that the tracks arrive uncorrected.
        for (const uint8_t address : {0x01, 0x04, 0x07, 0x0A, 0x52, 0x59}) {
            calibration_registers.push_back(icmu.chip.registers[address]);
        }
        // Copied now because switch_to_normal_mode() writes both registers again; after the run
        // they hold 0xE6 and 0x03.
        sdad_format = icmu.chip.registers[0x11];
        sdad_mode = icmu.chip.registers[0x12];
        raw_result = adapter.read_raw_data(first, second);
        back = adapter.switch_to_normal_mode();
        reader_after = EncoderAdapter::is_reader_running();
        mode_after = adapter.get_icmu_mode();
        uint16_t a = 0, b = 0;
        raw_in_normal = adapter.read_raw_data(a, b);
    });
    device.run(50ms);
    EXPECT_EQ(first_switch, icmu::success);
    EXPECT_EQ(second_switch, icmu::success);
    EXPECT_EQ(frames_of_second_switch, 0u);
    EXPECT_FALSE(reader_in_calibration);
    EXPECT_EQ(mode_in_calibration, EncoderAdapter::icmu_calibration);
    EXPECT_EQ(calibration_registers, std::vector<uint8_t>(6, 0));
    EXPECT_EQ(sdad_format, 0x8E);  // 27 bits
    EXPECT_EQ(sdad_mode, 0x20);    // mode 2, third 0
    EXPECT_EQ(raw_result, icmu::success);
    // The frame AB CD EF 12 is cut from the top into two 14-bit words. 0xABCD >> 2 is 0x2AF3; the
    // two bits left over, 01, followed by EF1 give 0x1EF1, and the last four bits are dropped. The
    // leading word lands in the second argument.
    EXPECT_EQ(second, 0x2AF3);
    EXPECT_EQ(first, 0x1EF1);
    EXPECT_EQ(back, icmu::success);
    EXPECT_TRUE(reader_after);
    EXPECT_EQ(mode_after, EncoderAdapter::icmu_normal);
    // Raw reads are refused outside calibration mode, which is why the body takes its raw sample
    // before switching back.
    EXPECT_EQ(raw_in_normal, icmu::wrong_frame_length);
    EXPECT_EQ(icmu.chip.registers[0x11], 0xE6);
    EXPECT_EQ(icmu.chip.registers[0x12], 0x03);
}

TEST(EncoderAdapter, WrapDetectionCountsATurnWhenTheAngleJumpsMoreThanHalfATurn) {
    Device device([&] {
        thread_local EncoderAdapter adapter;
        // With no transfer function given, the adapter reads the simulated actuator, so the
        // actuator must be told which sensor it carries before init().
        FakeActuator::current().sensor = sensor_port_mode::AS5047P_SPI;
        adapter.init(sensor_port_mode::AS5047P_SPI, icmu_calib_configuration{});
        // Before the reader's first pass.
        adapter.set_encoder_pos(350.0f);
        // The first jump to 350 may itself count as a wrap, so turns and angle are compared with
        // this baseline, not with zero.
        const int32_t turns = adapter.get_full_rotations();
        const float at_350 = adapter.get_absolute_angle();
        adapter.set_encoder_pos(10.0f);
        // From 350 to 10 the raw angle falls by 340 degrees, more than half a turn, so it is taken
        // as 20 degrees forward across the wrap.
        EXPECT_EQ(adapter.get_full_rotations(), turns + 1);
        EXPECT_EQ(adapter.get_absolute_angle(), at_350 + 20.0f);
        adapter.set_encoder_pos(350.0f);
        EXPECT_EQ(adapter.get_full_rotations(), turns);
        EXPECT_EQ(adapter.get_absolute_angle(), at_350);
        adapter.set_encoder_pos(190.0f);  // 160 degrees back: no wrap
        EXPECT_EQ(adapter.get_full_rotations(), turns);
        // One count in a read period: 0.022 degrees in 250 us.
        EXPECT_NEAR(adapter.get_encoder_speed_resolution(), 1.5339808f, 1e-5f);
        EXPECT_EQ(adapter.get_nb_master_period(), 64u);
    });
    // The body never sleeps, so a short run is enough; a sleep would let the reader overwrite the
    // positions set by hand.
    device.run(1ms);
}

TEST(EncoderAdapter, WithoutASensorTheReaderCountsFailedReadsAndNoFault) {
    uint64_t failures = 0;
    bool fault = true;
    float angle = -1;
    Device device([&] {
        thread_local EncoderAdapter adapter;
        EXPECT_TRUE(adapter.init(sensor_port_mode::Sensorless, icmu_calib_configuration{}));
        // Faults are switched on so that the missing fault below comes from having no sensor, not
        // from being ignored. The stale-angle rule of the refused reads does not apply here.
        adapter.ignore_faults = false;
        chThdSleepMilliseconds(10);
        failures = adapter.get_read_failures();
        fault = adapter.has_encoder_fault();
        angle = adapter.get_relative_angle(true);
        adapter.deinit();
        EXPECT_FALSE(EncoderAdapter::is_reader_running());
    });
    device.run(50ms);
    // 10 ms at one read per 250 us makes 40, give or take one at the edges.
    EXPECT_NEAR(static_cast<double>(failures), 40.0, 1.0);
    EXPECT_FALSE(fault);
    EXPECT_EQ(angle, 0.0f);
}

// --- Against a turning plant -------------------------------------------------------

struct Mounting {
    sensor_port_mode sensor;
    bool on_rotor;
    // Reverses the sense in which the encoder sees the shaft, so the expected speed and turns
    // change sign with it.
    bool flipped;
    float direction;  // +1 or -1
};

// Serves both as failure text and as the source of the test names. Each field adds its own
// wording, so no two mountings share a name.
std::string name_of(const Mounting& m) {
    return std::string(m.sensor == sensor_port_mode::iCMU_SPI ? "iC-MU" : "AS5047P") +
           (m.on_rotor ? " on the rotor" : " on the output") + (m.flipped ? ", flipped" : "") +
           (m.direction > 0 ? ", forward" : ", backward");
}

struct Sample {
    double plant_angle;    // degrees, as the encoder sees the shaft
    double adapter_angle;  // degrees with turns, extrapolated to the sample time
    float speed;           // rad/s
    int32_t turns;
};

// Adds nothing to its base; TEST_P needs a fixture class to carry the Mounting parameter.
class EncoderOnATurningPlant : public ::testing::TestWithParam<Mounting> {};

// The encoder's shaft turns 10 times a second (600 rpm) for 2 s, 20 turns
// through the wrap of the raw count; a gear of 6 puts the rotor at 3600 rpm
// when the encoder sits on the output shaft.
TEST_P(EncoderOnATurningPlant, AngleTurnsAndSpeedFollowThePlant) {
    const Mounting m = GetParam();
    constexpr float gear = 6.0f;
    const float shaft_rpm = 600.0f * m.direction;
    std::vector<Sample> samples;
    float resolution = 0;
    Device device([&] {
        thread_local EncoderAdapter adapter;
        adapter.init(m.sensor, icmu_calib_configuration{});
        resolution = adapter.get_encoder_pos_resolution();
        // 1100 us is four read periods plus 100 us. The 100 ms steps below are whole multiples of
        // 250 us, so later samples keep the same distance from a read.
        chThdSleepMicroseconds(1100);  // between two reads
        for (int k = 0; k <= 20; ++k) {
            const FakeActuator& self = FakeActuator::current();
            // The extrapolated angle carries the turns of the last read.
            const float within = adapter.get_relative_angle(true);
            // The wrapped difference matters near zero: a last read of 359.9 extrapolated to 0.26
            // has moved by 0.36 degrees, which is what 3600 degrees per second covers in 100 us,
            // and not by -359.64.
            const float extrapolation =
                utils::angle_difference(::degree_t(within), ::degree_t(adapter.get_relative_angle(false))).value();
            // Plant and adapter are sampled with no sleep in between, so both values belong to the
            // same instant.
            samples.push_back({self.model.get_absolute_angle(), adapter.get_absolute_angle() + extrapolation,
                               adapter.get_speed(), adapter.get_full_rotations()});
            chThdSleepMilliseconds(100);
        }
    });
    device.sensor = m.sensor;
    device.model.on_rotor = m.on_rotor;
    device.model.flipped = m.flipped;
    device.model.gear_ratio = m.on_rotor ? 1.0f : gear;
    // In both mountings the encoder's shaft turns at 600 rpm: directly on the rotor, or from 3600
    // rpm divided by the gear of 6. The expectations below need no case for the mounting.
    device.model.motor_speed = m.on_rotor ? shaft_rpm : shaft_rpm * gear;
    device.model.motor_pos = 123.0;
    // The body needs 21 * 100 ms + 1.1 ms = 2101.1 ms; a shorter run would lose samples and fail
    // the size check.
    device.run(2200ms);

    ASSERT_EQ(samples.size(), 21u) << name_of(m);
    const float seen_rpm = m.flipped ? -shaft_rpm : shaft_rpm;
    const float seen_rad_s = seen_rpm * 2.0f * std::numbers::pi_v<float> / 60.0f;
    // Each reading is within half a count of the plant; the speed from two
    // reads within one count per read period.
    const double angle_tolerance = 2.5 * resolution;
    // The read times carry the chrono timer's rounding: a little more.
    const double speed_tolerance = resolution / 250e-6 * std::numbers::pi / 180.0 + 0.002 * std::fabs(seen_rad_s);
    // Taking everything relative to the first sample removes the constant offset between the
    // plant's angle and the adapter's count of turns.
    const Sample& first = samples.front();
    for (const Sample& s : samples) {
        EXPECT_NEAR(s.adapter_angle - first.adapter_angle, s.plant_angle - first.plant_angle, angle_tolerance)
            << name_of(m);
        EXPECT_NEAR(s.speed, seen_rad_s, speed_tolerance) << name_of(m);
    }
    // The sign follows what the encoder sees: a flipped encoder on a shaft turning backward counts
    // up.
    EXPECT_EQ(samples.back().turns - first.turns, seen_rpm > 0 ? 20 : -20) << name_of(m);
}

// All combinations of two chips, two places, two senses and two directions: 16 tests.
std::vector<Mounting> all_mountings() {
    std::vector<Mounting> out;
    for (const sensor_port_mode sensor : {sensor_port_mode::iCMU_SPI, sensor_port_mode::AS5047P_SPI})
        for (const bool on_rotor : {true, false})
            for (const bool flipped : {false, true})
                for (const float direction : {1.0f, -1.0f})
                    out.push_back({sensor, on_rotor, flipped, direction});
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryMounting, EncoderOnATurningPlant, ::testing::ValuesIn(all_mountings()),
                         [](const ::testing::TestParamInfo<Mounting>& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names and requires them to be unique. "iC-MU on the rotor, forward"
                             // becomes "iC_MU_on_the_rotor__forward", and the names stay distinct
                             // after the replacement.
                             std::string n = name_of(info.param);
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace

// The controller aligns the encoder of a simulated actuator: the electrical
// ratio from phase steps of 120 degrees, the electrical offset over one
// encoder turn, and the offset seen by high-frequency injection, also at
// start-up when the configured offset asks for it.
#include "mc/control/control_math.hpp"
#include "tests/mc/calibration/measurement_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using vorn::vorn_mc_t;
using vorn::VornModel;
using vorn::testing::count_starting_with;
using vorn::testing::MeasuredActuator;
using vorn::testing::starting_with;

// Compares angles through angle_difference instead of subtracting them, because detected offsets
// are reported in the range 0 to 360: a result of 359.5 for an encoder mounted at 0 has to count
// as half a degree off, and the sign of the error does not matter.
float offset_error_deg(float a, float b) {
    return std::fabs(utils::angle_difference(::degree_t(a), ::degree_t(b)).value());
}

TEST(EncoderRatio, IsThePolePairCountOnTheRotorAndTimesTheGearOnTheOutput) {
    struct case_t {
        VornModel model;
        bool flipped;
        float ratio;
    };
    // The 140 mm direct drive: 7 pole pairs, the encoder on the rotor. The
    // geared one: the encoder on the output behind 8:1, which turns the
    // other way, and counts the other way: +56.
    for (const case_t c : {case_t{VornModel::VORN_K_140, false, 7.0f}, case_t{VornModel::VORN_K_140, true, -7.0f},
                           case_t{VornModel::VORN_T_140, true, 56.0f}}) {
        MeasuredActuator device(c.model);
        // The simulated encoder and the firmware's configuration are flipped together. If only one
        // were, the sign measured on the hardware would disagree with the ratio derived from the
        // configuration, which is compared further down.
        device.hw.encoder_flipped = c.flipped;
        device.configuration.encoder_flipped = c.flipped;
        // A non-zero start value, so that the zero read from the live record at the end can only
        // come from the detection.
        device.configuration.encoder_e_offset = ::degree_t(33.0f);
        device.boot();
        float ratio = 0.0f;
        bool ok = false;
        const auto lines =
            device.run_printing([&](vorn_mc_t& mc) { ok = mc.foc_instance().encoder_detect_ratio(1.0f, true, ratio); });
        ASSERT_TRUE(ok) << static_cast<int>(c.model);
        // Compared exactly, so the detection has to deliver a whole number and not the raw
        // quotient of the measured angles.
        EXPECT_EQ(ratio, c.ratio);
        EXPECT_EQ(lines.front(), "Index found in 0 steps");
        EXPECT_EQ(lines.back(), "Detected ratio: " + std::to_string(static_cast<int>(c.ratio)) + ".00");
        // The prefix stops before the step angle, so it matches the header of either direction.
        EXPECT_EQ(count_starting_with(lines, "------ rotating phase in iterations of "), 2u);
        device.expect_released();
        device.on_device([&](vorn_mc_t& mc) {
            // The configured conventions agree with what was measured.
            EXPECT_EQ(vorn_mc_t::encoder_e_ratio(mc.get_configuration()), c.ratio);
            EXPECT_EQ(mc.get_controller().encoder_e_ratio, c.ratio);
            // The offset and Lq - Ld stay zero in the live record until the
            // caller stores what it wants.
            EXPECT_EQ(mc.get_configuration().encoder_e_offset.value(), 0.0f);
            EXPECT_EQ(mc.get_configuration().motor_phase_lq_ld_diff.value(), 0.0f);
            EXPECT_TRUE(mc.volatile_changes);
        });
    }
}

// The ratio starts at -1 and the flag at true, the opposite of what a success or a failure would
// leave: the test sees both that the call reports the failure and that it does not write the
// output.
TEST(EncoderRatio, AnEncoderThatDoesNotFollowTheFieldFails) {
    MeasuredActuator device;
    // The rotor is held: the field turns, the encoder stands.
    device.env.stiction_torque = newton_meter_t(100.0f);
    device.boot();
    float ratio = -1.0f;
    bool ok = true;
    const auto lines =
        device.run_printing([&](vorn_mc_t& mc) { ok = mc.foc_instance().encoder_detect_ratio(1.0f, false, ratio); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(ratio, -1.0f);
    // An ASSERT, since the next check indexes the third line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with("Encoder did not follow the field: ")) << lines[2];
    device.expect_released();
}

TEST(EncoderOffset, OneEncoderTurnEachWayFindsTheMountingOffset) {
    struct case_t {
        float mounted;  // degrees, electrical
        float ratio;    // as given to the detection
    };
    // A flipped ratio turns the same number of steps.
    for (const case_t c : {case_t{0.0f, 7.0f}, case_t{40.0f, 7.0f}, case_t{250.0f, -7.0f}}) {
        MeasuredActuator device;
        // Only the simulated mounting is changed. The configuration is left alone, so the
        // detection has to find the angle from the encoder's readings.
        device.hw.encoder_e_offset = ::degree_t(c.mounted);
        device.boot();
        float offset = -1.0f;
        bool ok = false;
        const auto lines = device.run_printing(
            [&](vorn_mc_t& mc) { ok = mc.foc_instance().encoder_detect_offset(1.0f, true, offset, c.ratio, 50, 0); });
        ASSERT_TRUE(ok) << c.mounted;
        EXPECT_LT(offset_error_deg(offset, c.mounted), 2.0f) << offset;
        EXPECT_GE(offset, 0.0f);
        EXPECT_LT(offset, 360.0f);
        // 3 x 7 steps of 120 degrees each way: one encoder turn.
        EXPECT_EQ(count_starting_with(lines, "Ovr: "), 42u);
        // One encoder turn at ratio 7 is 7 x 360 = 2520 electrical degrees, or 21 steps of 120.
        // The full angle is reached in just one of the 42 progress lines.
        EXPECT_EQ(count_starting_with(lines, "Ovr: 2520.00 deg/2520.00 deg "), 1u);
        EXPECT_TRUE(lines.back().starts_with("Offset detected: ")) << lines.back();
        device.expect_released();
    }
}

// With the print flag false the progress and result lines disappear, but the header of each
// direction still comes out.
TEST(EncoderOffset, QuietExceptForTheDirectionHeaders) {
    MeasuredActuator device;
    device.boot();
    float offset = -1.0f;
    const auto lines = device.run_printing(
        [&](vorn_mc_t& mc) { mc.foc_instance().encoder_detect_offset(1.0f, false, offset, 7.0f, 20, 2); });
    EXPECT_EQ(lines, (std::vector<std::string>{"------ rotating phase in iterations of 120.00 deg",
                                               "------ rotating phase in iterations of -120.00 deg"}));
    EXPECT_LT(offset_error_deg(offset, 0.0f), 2.0f);
}

TEST(EncoderOffset, ARatioThatGivesNoWholeTurnIsRefusedBeforeAnythingMoves) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Besides the non-finite values and zero, two finite ratios are refused: 0.2 makes an encoder
    // turn of 72 electrical degrees, less than one step of 120, and 1e30 would need 3e30 steps,
    // more than a 64-bit integer holds.
    for (const float ratio : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.0f, 0.2f, 1e30f}) {
        // A fresh device for each ratio, so an untouched record and an idle controller are shown
        // for that ratio alone.
        MeasuredActuator device;
        device.boot();
        float offset = -1.0f;
        bool ok = true;
        const auto lines = device.run_printing(
            [&](vorn_mc_t& mc) { ok = mc.foc_instance().encoder_detect_offset(1.0f, true, offset, ratio, 50, 0); });
        EXPECT_FALSE(ok) << ratio;
        EXPECT_EQ(offset, -1.0f);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Offset detection needs a finite encoder ratio")) << lines[0];
        device.on_device([](vorn_mc_t& mc) {
            EXPECT_FALSE(mc.volatile_changes);
            EXPECT_EQ(mc.get_controller().get_control_mode(), vorn::ControlMode::None);
        });
    }
}

TEST(HfiTracking, WithoutSamplesTheCallTogglesContinuousTracking) {
    MeasuredActuator device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        vorn::foc_controller_t& c = mc.foc_instance();
        EXPECT_TRUE(c.set_track_hfi(0, false));
        EXPECT_EQ(c.get_control_mode(), vorn::ControlMode::TrackHFI);
        EXPECT_TRUE(c.hfi_tracking);
        // The same arguments again: the call goes by the current state, so it now ends the
        // tracking that the first one began.
        EXPECT_TRUE(c.set_track_hfi(0, false));
        EXPECT_EQ(c.get_control_mode(), vorn::ControlMode::None);
        EXPECT_FALSE(c.hfi_tracking);
    });
}

TEST(HfiTracking, ANegativeConfiguredOffsetIsDetectedOnceAtStartUp) {
    // Its magnitude is the number of readings: 200 after the estimation's
    // 208 ms of pulses.
    MeasuredActuator device;
    device.hw.encoder_e_offset = ::degree_t(60.0f);
    // Holds the rotor still, so that the injected pulses cannot turn it away from the angle being
    // measured.
    device.env.stiction_torque = newton_meter_t(100.0f);
    device.initial.init_pos = degree_t(20.0f);
    // Has to be set before boot, as the request is read at start-up. The fraction does not add a
    // reading: -200.5 asks for 200.
    device.configuration.encoder_e_offset = ::degree_t(-200.5f);
    device.boot();
    // The function only sleeps. The second of simulated time leaves room for the 208 ms of pulses
    // and the readings, and the lines printed meanwhile are collected.
    const auto lines = device.run_printing([](vorn_mc_t&) { chThdSleepMilliseconds(1000); });
    // Shows that the detection ran once and also guards the [0] below.
    ASSERT_EQ(count_starting_with(lines, "Set encoder offset:"), 1u);
    const std::string line = starting_with(lines, "Set encoder offset:")[0];
    EXPECT_NE(line.find("from 200 samples"), std::string::npos) << line;
    device.on_device([](vorn_mc_t& mc) {
        const vorn::foc_controller_t& c = mc.get_controller();
        EXPECT_FALSE(mc.encoder_offset_pending);
        EXPECT_LT(offset_error_deg(c.encoder_e_offset, 60.0f), 5.0f);
        EXPECT_EQ(c.get_control_mode(), vorn::ControlMode::None);
        // The request stays in the configuration; only the controller's run-time offset was
        // replaced.
        EXPECT_EQ(mc.get_configuration().encoder_e_offset.value(), -200.5f);
    });
}

TEST(HfiTracking, TheSampledOffsetIsTheEncodersAgainstTheSaliency) {
    MeasuredActuator device;
    device.hw.encoder_e_offset = ::degree_t(60.0f);
    device.env.stiction_torque = newton_meter_t(100.0f);
    device.initial.init_pos = degree_t(20.0f);
    device.boot();
    // The order matters because both passes share one device: the detect-only pass must still find
    // the run-time offset at 0, which it would not after a pass that sets it.
    for (const bool set : {false, true}) {
        bool ok = false;
        const auto lines = device.run_printing([&](vorn_mc_t& mc) { ok = mc.foc_instance().set_track_hfi(200, set); });
        ASSERT_TRUE(ok);
        ASSERT_EQ(lines.size(), 1u);
        const std::string word = set ? "Set" : "Detected";
        float offset = -1.0f;
        // The word is part of the format, so sscanf returns 1 only if the line opens with the
        // right word and a number follows.
        EXPECT_EQ(std::sscanf(lines[0].c_str(), (word + " encoder offset: %f").c_str(), &offset), 1) << lines[0];
        EXPECT_NE(lines[0].find("from 200 samples"), std::string::npos) << lines[0];
        EXPECT_LT(offset_error_deg(offset, 60.0f), 5.0f) << lines[0];
        device.on_device([&](vorn_mc_t& mc) {
            const vorn::foc_controller_t& c = mc.get_controller();
            // With a sample count the call ends by itself and leaves the controller idle, unlike
            // the toggle with 0 samples.
            EXPECT_EQ(c.get_control_mode(), vorn::ControlMode::None);
            EXPECT_FALSE(c.hfi_tracking);
            // Only the controller's run-time offset takes it, never the
            // configuration.
            EXPECT_NEAR(c.encoder_e_offset, set ? offset : 0.0f, 0.01f);
            EXPECT_EQ(mc.get_configuration().encoder_e_offset.value(), 0.0f);
        });
    }
}

}  // namespace

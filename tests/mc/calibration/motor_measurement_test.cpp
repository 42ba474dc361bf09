// The controller measures the motor of a simulated 140 mm actuator: phase
// resistance from a standing d-axis current, inductance and saliency from
// rotating HFI pulses, both in one adaptive run, in simulated time.
#include "tests/mc/calibration/measurement_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace {

using vorn::FaultType;
using vorn::vorn_mc_t;
using vorn::testing::count_starting_with;
using vorn::testing::MeasuredActuator;
using vorn::testing::ri50_t;
using vorn::testing::starting_with;

std::string measured_line(float r, float i, int samples) {
    char text[96];
    std::snprintf(text, sizeof text, "Measured R: %.3f Ohm (I=%.3f A, %d samples)\n", static_cast<double>(r),
                  static_cast<double>(i), samples);
    return text;
}

TEST(Resistance, TheHeldCurrentGivesTheWindingResistanceWhateverItsSign) {
    for (const float current : {1.0f, -1.0f, 3.0f}) {
        MeasuredActuator device;
        device.boot();
        float r = 0.0f;
        const auto lines =
            device.run_printing([&](vorn_mc_t& mc) { r = mc.foc_instance().measure_resistance(current, 100); });
        // At a standstill only the resistive drop remains: |v| = R |i|.
        EXPECT_NEAR(r, ri50_t::resistance, 0.02f * ri50_t::resistance) << current;
        // The state dump, then duty, set current, the two means, the result.
        ASSERT_EQ(lines.size(), 25u) << current;
        EXPECT_EQ(lines[0].substr(0, 14), "mod d:        ");
        EXPECT_TRUE(lines[19].starts_with("vq_int:       ") && lines[19].ends_with("\n"));
        EXPECT_TRUE(lines[20].starts_with("duty cycle  "));
        char set[32];
        std::snprintf(set, sizeof set, "current set %.2f A", static_cast<double>(current));
        EXPECT_EQ(lines[21], set);
        EXPECT_EQ(lines[24], measured_line(r, current, 100));
        device.expect_released();
        // The sampler keeps the trace of the measurement.
        device.on_device([](vorn_mc_t& mc) { EXPECT_FALSE(mc.stateSampler().is_sampling_active()); });
    }
}

TEST(Resistance, AFaultEndsTheMeasurementWithItsName) {
    MeasuredActuator device;
    device.boot();
    float r = 0.0f;
    const auto lines = device.run_printing([&](vorn_mc_t& mc) {
        mc.set_fault_state(FaultType::MotorOverheat);
        r = mc.foc_instance().measure_resistance(1.0f, 100);
    });
    EXPECT_TRUE(std::isnan(r));
    EXPECT_EQ(lines, std::vector<std::string>{"fault found: MotorOverheat"});
    device.expect_released();
}

TEST(Resistance, ACurrentBeyondThePhaseLimitFailsAfterTheRamp) {
    MeasuredActuator device;
    device.boot();
    float r = 0.0f;
    const auto lines = device.run_printing([&](vorn_mc_t& mc) { r = mc.foc_instance().measure_resistance(30.0f, 10); });
    EXPECT_TRUE(std::isnan(r));
    ASSERT_EQ(lines.size(), 1u);
    // The current references stop at the 6.8 A phase limit.
    float reached = 0.0f;
    EXPECT_EQ(std::sscanf(lines[0].c_str(), "failed ramping current to 30.00 A: %f A", &reached), 1) << lines[0];
    EXPECT_NEAR(reached, 6.8f, 0.05f);
    device.expect_released();
}

TEST(Inductance, RotatingPulsesGiveTheMeanInductanceAndTheSaliency) {
    struct case_t {
        float ld, lq, saturation;
    };
    // The RI50, and a round rotor whose magnet does not saturate the d axis.
    for (const case_t c : {case_t{ri50_t::ld, ri50_t::lq, 0.1f}, case_t{750.0f, 750.0f, 0.0f}}) {
        MeasuredActuator device;
        device.hw.ld = vorn::microhenry_t(c.ld);
        device.hw.lq = vorn::microhenry_t(c.lq);
        device.hw.mag_sat_frac = c.saturation;
        device.boot();
        float l = 0.0f, ripple = 0.0f, diff = 0.0f;
        device.run_printing([&](vorn_mc_t& mc) { l = mc.foc_instance().measure_inductance(0.1f, 40, &ripple, &diff); });
        // Pulses of 0.1 x 48 V / sqrt(3) for one 30 kHz period: the current
        // moves by V / (f L) along each direction.
        const float v = 0.1f * ri50_t::v_bus / std::sqrt(3.0f);
        const float mean = (c.ld + c.lq) / 2.0f;
        EXPECT_NEAR(l, mean, 0.05f * mean);
        EXPECT_NEAR(ripple, v / (ri50_t::f_pwm * mean * 1e-6f), 0.05f * ripple);
        // Twice the second harmonic of the profile: Lq - Ld, none on a round
        // rotor.
        // The pulses' timing and the magnet's saturation blur it by some
        // 20 percent of the RI50's 150 uH.
        const float saliency = c.lq - c.ld;
        EXPECT_NEAR(diff, saliency, 35.0f) << c.ld;
        device.expect_released();
        device.on_device([](vorn_mc_t& mc) {
            EXPECT_EQ(mc.get_controller().get_loop_frequency(), 30000.0f);
            EXPECT_EQ(mc.get_controller().hfi_setting, static_cast<int64_t>(vorn::hfi_sample_t::_32));
        });
    }
}

TEST(Inductance, ZeroRoundsGiveNotANumberAfterTheStart) {
    MeasuredActuator device;
    device.boot();
    float l = 0.0f;
    device.run_printing([&](vorn_mc_t& mc) { l = mc.foc_instance().measure_inductance(0.1f, 0, nullptr, nullptr); });
    EXPECT_TRUE(std::isnan(l));
    device.expect_released();
}

TEST(ResistanceAndInductance, ProbesForOneVoltThenMeasuresBoth) {
    MeasuredActuator device;
    device.boot();
    float r = NAN, l = NAN, diff = NAN;
    bool ok = false;
    const auto lines =
        device.run_printing([&](vorn_mc_t& mc) { ok = mc.foc_instance().measure_res_ind(r, l, &diff, 2000); });
    EXPECT_TRUE(ok);
    // 0.5, 0.75 and 1.125 A drop less than 1 V across 0.71 ohm; 1.6875 A
    // drops 1.2 V and is the test current.
    const auto results = starting_with(lines, "Measured R: ");
    ASSERT_EQ(results.size(), 5u);
    const float probes[] = {0.5f, 0.75f, 1.125f, 1.6875f};
    for (int k = 0; k < 4; ++k) {
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "(I=%.3f A, 20 samples)", static_cast<double>(probes[k]));
        EXPECT_NE(results[k].find(prefix), std::string::npos) << results[k];
    }
    EXPECT_NE(results[4].find("(I=1.688 A, 2000 samples)"), std::string::npos) << results[4];
    EXPECT_NEAR(r, ri50_t::resistance, 0.02f * ri50_t::resistance);
    EXPECT_NEAR(l, 750.0f, 0.05f * 750.0f);
    EXPECT_NEAR(diff, 150.0f, 0.3f * 150.0f);
    EXPECT_EQ(count_starting_with(lines, "measured resistance: "), 1u);
    EXPECT_EQ(count_starting_with(lines, "measured inductance: "), 1u);
    device.expect_released();
}

}  // namespace

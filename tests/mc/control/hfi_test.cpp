// High-frequency injection on a simulated actuator whose rotor is held: the
// start estimation finds the rotor's electrical angle from the saliency of
// the motor (Lq - Ld = 150 uH) and tells the north pole from the south pole
// from the saturation of the d axis, in every flavour; the tracking flavours
// then follow the rotor when it is turned.
#include "tests/mc/support/actuator_harness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::mc_hfi_style;
using vorn::sensor_mode_t;
using vorn::vorn_mc_t;
using vorn::testing::ActuatorHarness;

constexpr float deg_per_rad = 57.2957795f;

float angle_error_deg(float a_rad, float b_rad) {
    return std::fabs(utils::angle_difference(vorn::radian_t(a_rad), vorn::radian_t(b_rad)).value()) * deg_per_rad;
}

const std::vector<mc_hfi_style> all_flavours = {mc_hfi_style::HFI_ab, mc_hfi_style::HFI_45deg,
                                                mc_hfi_style::HFI_45deg_V0V7, mc_hfi_style::HFI_dqCoupling,
                                                mc_hfi_style::HFI_dqCoupling_V0V7};

// What the PWM timer runs at: 275 MHz over its top, 9166 at the 30 kHz loop
// frequency and 13750 at the 20 kHz of the start estimation.
constexpr float loop_frequency = 275e6f / 9166.0f;
constexpr float start_frequency = 275e6f / 13750.0f;

float switching_frequency(ActuatorHarness& device) {
    float f = 0.0f;
    device.on_device([&](vorn_mc_t& mc) { f = mc.foc_instance().get_switching_frequency_now(); });
    return f;
}

// A held rotor at electrical angle `e_deg`, HFI selected, 1 A asked for.
void set_up(ActuatorHarness& device, mc_hfi_style flavour, sensor_mode_t mode, float e_deg) {
    device.env.stiction_torque = newton_meter_t(100.0f);
    device.initial.init_pos = degree_t(e_deg / static_cast<float>(device.hw.pole_pairs));
    device.configuration.e_angle_sensor_mode = mode;
    device.configuration.hfi_flavor = flavour;
    device.script = [](vorn_mc_t& mc) { mc.foc_instance().set_current(1.0f, 0.0f); };
}

TEST(Hfi, TheStartEstimationFindsTheRotorAngleAndResolvesTheHalfTurn) {
    for (const mc_hfi_style flavour : all_flavours) {
        std::set<bool> flips;
        for (const float e_deg : {10.0f, 100.0f, 200.0f, 300.0f}) {
            const std::string what = std::to_string(static_cast<int>(flavour)) + " at " + std::to_string(e_deg);
            ActuatorHarness device;
            set_up(device, flavour, sensor_mode_t::HFI, e_deg);
            device.boot();
            device.run(400ms);
            const vorn::foc_controller_t& c = device.mc->foc_instance();
            // 65 revolutions of 32 pulse pairs at 20 kHz, then the loop frequency again.
            EXPECT_TRUE(c.is_hfi_estimation_done()) << what;
            EXPECT_EQ(c.hfi_count, 65u) << what;
            EXPECT_NEAR(switching_frequency(device), loop_frequency, 1.0f) << what;
            EXPECT_LT(angle_error_deg(c.get_phase_hfi(), device.model.get_phase().value()), 5.0f) << what;
            // The torque current flows where the rotor's q axis is.
            EXPECT_NEAR(device.model.iq, 1.0f, 0.2f) << what;
            flips.insert(c.hfi_votes >= 65u / 2u);
        }
        // The vote decided both ways among the four angles.
        EXPECT_EQ(flips.size(), 2u) << static_cast<int>(flavour);
    }
}

TEST(Hfi, APauseInTheInjectionReturnsThePwmToTheLoopFrequency) {
    // An angle override pauses the injection for 5 ms, during the start
    // estimation (it then finishes at 20 kHz) or after it (HFI goes on at the
    // loop frequency).
    for (const auto pause_at : {100ms, 400ms}) {
        const std::string what = std::to_string(pause_at.count()) + " ms";
        ActuatorHarness device;
        set_up(device, mc_hfi_style::HFI_ab, sensor_mode_t::HFI, 100.0f);
        device.boot();
        device.run(pause_at);
        const bool was_done = device.mc->foc_instance().is_hfi_estimation_done();
        EXPECT_NEAR(switching_frequency(device), was_done ? loop_frequency : start_frequency, 1.0f) << what;
        device.on_device([](vorn_mc_t& mc) {
            vorn::foc_controller_t& c = mc.foc_instance();
            c.override_angle = c.get_phase();
            c.angle_override = true;
        });
        device.run(5ms);
        EXPECT_FALSE(device.mc->foc_instance().hfi_previous) << what;
        EXPECT_NEAR(switching_frequency(device), loop_frequency, 1.0f) << what;
        device.on_device([](vorn_mc_t& mc) { mc.foc_instance().angle_override = false; });
        device.run(was_done ? 50ms : 400ms);
        const vorn::foc_controller_t& c = device.mc->foc_instance();
        EXPECT_TRUE(c.hfi_previous) << what;
        EXPECT_EQ(c.hfi_count, 65u) << what;
        EXPECT_NEAR(switching_frequency(device), loop_frequency, 1.0f) << what;
        EXPECT_LT(angle_error_deg(c.get_phase_hfi(), device.model.get_phase().value()), 5.0f) << what;
    }
}

TEST(Hfi, AtTheStartOnlyTheEstimateHandsTheAngleToTheObserver) {
    for (const float e_deg : {30.0f, 250.0f}) {
        ActuatorHarness device;
        set_up(device, mc_hfi_style::HFI_ab, sensor_mode_t::HFI_START, e_deg);
        device.boot();
        device.run(300ms);
        const vorn::foc_controller_t& c = device.mc->foc_instance();
        EXPECT_TRUE(c.is_hfi_estimation_done()) << e_deg;
        const float plant = device.model.get_phase().value();
        EXPECT_LT(angle_error_deg(c.get_phase_hfi(), plant), 5.0f) << e_deg;
        // No more pulses once the estimate stands; the observer, started
        // from it, puts the set-point current on the rotor's q axis.
        EXPECT_FALSE(c.hfi_previous) << e_deg;
        EXPECT_NEAR(device.model.iq, 1.0f, 0.05f) << e_deg;
        EXPECT_NEAR(device.model.id, 0.0f, 0.3f) << e_deg;
    }
}

TEST(Hfi, TheAngleFollowsARotorTurnedByHand) {
    for (const mc_hfi_style flavour : all_flavours) {
        ActuatorHarness device;
        set_up(device, flavour, sensor_mode_t::HFI, 100.0f);
        device.boot();
        device.run(400ms);
        float e_deg = 100.0f;
        for (int step = 0; step < 12; ++step) {
            e_deg += 15.0f;
            device.on_device([&](vorn_mc_t&) { device.model.set_phase(vorn::radian_t(e_deg / deg_per_rad)); });
            device.run(20ms);
            EXPECT_LT(angle_error_deg(device.mc->foc_instance().get_phase_hfi(), device.model.get_phase().value()),
                      6.0f)
                << static_cast<int>(flavour) << " at " << e_deg;
        }
    }
}

}  // namespace

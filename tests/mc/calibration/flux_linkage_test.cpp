// The device calibrations on a simulated 140 mm actuator, in simulated time:
// the flux linkage in closed loop at a fixed duty and from an open-loop
// spin-up, and the automatic run of the iC-MU calibration.
#include "mc/calibration/mc_calib.hpp"
#include "tests/mc/calibration/measurement_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

using vorn::vorn_mc_conf_t;
using vorn::vorn_mc_t;
using vorn::testing::count_starting_with;
using vorn::testing::MeasuredActuator;
using vorn::testing::ri50_t;
namespace mc_calib = vorn::mc_calib;

vorn_mc_conf_t live(MeasuredActuator& device) {
    vorn_mc_conf_t conf;
    device.on_device([&](vorn_mc_t& mc) { conf = mc.get_configuration(); });
    return conf;
}

bool same_image(const vorn_mc_conf_t& a, const vorn_mc_conf_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FluxLinkage, InClosedLoopTheBackEmfOverTheSpeedIsTheMagnetsFlux) {
    MeasuredActuator device;
    device.boot();
    const vorn_mc_conf_t before = live(device);
    float flux = 0.0f;
    device.run_printing([&](vorn_mc_t&) { flux = mc_calib::measure_flux_linkage(0.3f); });
    EXPECT_NEAR(flux, ri50_t::flux, 0.05f * ri50_t::flux);
    // The configuration comes back as it was, applied again.
    EXPECT_TRUE(same_image(live(device), before));
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_TRUE(mc.volatile_changes);
        EXPECT_FALSE(mc.input_locked);
        EXPECT_EQ(mc.get_controller().get_control_mode(), vorn::ControlMode::None);
    });
}

// A rotor that turns freely (little viscous friction), so that 1 A of open
// loop carries it to 12000 e-rpm.
void free_rotor(MeasuredActuator& device) { device.env.friction = vorn::newton_meter_per_rpm_t(1e-5f); }

TEST(FluxLinkage, OpenLoopSpinUpMeasuresAtTheTopSpeedWhenTheDutyIsOutOfReach) {
    MeasuredActuator device;
    free_rotor(device);
    device.boot();
    const vorn_mc_conf_t before = live(device);
    float driven = NAN, coasting = NAN;
    int count = -1;
    bool ok = false;
    const auto lines = device.run_printing([&](vorn_mc_t&) {
        ok = mc_calib::measure_flux_linkage_openloop(1.0f, 0.5f, 6000.0f, ri50_t::resistance, 750.0f, driven, coasting,
                                                     count);
    });
    ASSERT_TRUE(ok);
    // 12000 e-rpm after 2 s at 6000 e-rpm/s, before the duty reaches 0.5.
    ASSERT_EQ(count_starting_with(lines, "duty: 50.00%; duty_now "), 1u);
    EXPECT_NE(lines.front().find("; cnt 1999; rpm_now: 12000 erpm"), std::string::npos) << lines.front();
    // The open loop holds 1 A along the magnet (the torque-free position):
    // vq = w (flux + Ld i), vd = R i. The routine takes the flux as
    // (|v| - R i) / w - L i.
    const double w = 12000.0 * std::numbers::pi / 30.0;
    const double i = 1.0;
    const double vq = w * (ri50_t::flux * 1e-3 + ri50_t::ld * 1e-6 * i);
    const double vd = ri50_t::resistance * i;
    const double expected = ((std::hypot(vq, vd) - ri50_t::resistance * i) / w - 750e-6 * i) * 1e3;
    EXPECT_NEAR(driven, expected, 0.03 * expected);
    EXPECT_GT(count, 0);
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.get_fault(), vorn::FaultType::NoFault); });
    // The measured parameters are not kept.
    EXPECT_TRUE(same_image(live(device), before));
    device.expect_released();
}

TEST(FluxLinkage, OpenLoopFailsWhenTheDutyCannotRiseAboveTheStandstill) {
    MeasuredActuator device;
    device.env.stiction_torque = newton_meter_t(100.0f);
    device.boot();
    const vorn_mc_conf_t before = live(device);
    float driven = NAN, coasting = NAN;
    int count = -1;
    bool ok = true;
    // At a standstill 1 A takes a duty of R i x 1.5 / 48 V / 0.866 = 0.0256;
    // 0.0268 is within 10 percent of it, and a field that turns at 40 e-rpm
    // after 4 s adds nothing to it.
    const auto lines = device.run_printing([&](vorn_mc_t&) {
        ok = mc_calib::measure_flux_linkage_openloop(1.0f, 0.0268f, 10.0f, ri50_t::resistance, 750.0f, driven, coasting,
                                                     count);
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(lines, (std::vector<std::string>{"linkage measure error - duty still", "failed spin-up"}));
    EXPECT_TRUE(std::isnan(driven));
    EXPECT_TRUE(same_image(live(device), before));
    device.expect_released();
}

TEST(IcmuCalibration, SpinsWithoutTheEncoderThenGivesItBack) {
    // The observer carries the motor while the encoder streams raw tracks.
    MeasuredActuator device;
    device.configuration.e_angle_sensor_mode = vorn::sensor_mode_t::SENSORLESS;
    device.boot();
    bool ok = false;
    const auto lines = device.run_printing([&](vorn_mc_t& mc) {
        ok = mc_calib::calibrate_encoder(0);
        EXPECT_EQ(mc.get_configuration().position_sensor, vorn::sensor_port_mode::iCMU_SPI);
        EXPECT_EQ(mc.encoder().get_icmu_mode(), vorn::EncoderAdapter::icmu_normal);
        EXPECT_TRUE(vorn::EncoderAdapter::is_reader_running());
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(device.host.with_id(248).empty());
    device.expect_released();
}

TEST(IcmuCalibration, ADutyOutOfReachFailsAfterTenSecondsAndKeepsTheSensor) {
    MeasuredActuator device;
    device.configuration.dutycycle_max = dutycycle_t(0.05f);
    device.boot();
    double took_s = 0.0;
    bool ok = true;
    const auto lines = device.run_printing([&](vorn_mc_t& mc) {
        const double start = vorn::testing::now_us_exact();
        ok = mc_calib::calibrate_encoder(10);
        took_s = (vorn::testing::now_us_exact() - start) / 1e6;
        EXPECT_EQ(mc.get_configuration().position_sensor, vorn::sensor_port_mode::iCMU_SPI);
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(lines, std::vector<std::string>{"failed spinning motor to 0.100 duty"});
    EXPECT_NEAR(took_s, 10.0, 0.1);
    device.expect_released();
}

}  // namespace

// An actuator started where a long run would stand: its rotor a day's worth
// of turns away (1.6 million, a day at the K-520's top speed) and its clock
// 4 s before the system tick count wraps at 2^32 ticks of 100 us (4.97
// days). Speed and position control behave there as after a fresh start:
// what hours of simulated time would reach, in seconds.
#include "mc/configuration_utils.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/mc/mc_simulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

using vorn::MCSimulation;

constexpr auto model = vorn::VornModel::VORN_K_520;
/// 1.6 million turns of the rotor in degrees: a float exactly.
constexpr float day_of_turns = 576000000.0f;
/// 4 s before the 32-bit count of 100 us system ticks wraps.
constexpr auto to_the_wrap = 4s;
constexpr std::chrono::nanoseconds before_the_wrap{(int64_t{1} << 32) * 100'000 - to_the_wrap / 1ns};

vorn::vorn_mc_conf_t configuration() {
    vorn::vorn_mc_conf_t conf = vorn::get_default_configuration(model, "late");
    conf.heartbeat_timeout = vorn::millisecond_t(0.0f);  // no host sends one
    // The default integral gain takes minutes to take up the load; this one
    // holds the command within seconds, as a user's would.
    conf.speed_ki = hertz_t(1.0f);
    return conf;
}

std::unique_ptr<MCSimulation> late_device(const vorn::vorn_mc_conf_t& conf, float rotor_degrees) {
    vorn::initial_state_t physics;
    physics.init_pos = degree_t(rotor_degrees);
    auto device = std::make_unique<MCSimulation>(conf, vorn::get_defaults(model), physics, std::function<void()>{});
    device->set_device_clock_start(before_the_wrap);
    device->run_until_init_done();
    return device;
}

struct speed_case {
    float rpm;
};

void PrintTo(const speed_case& c, std::ostream* os) { *os << c.rpm << " rpm"; }

class LateStart : public ::testing::TestWithParam<speed_case> {};

// The K-520 saturates near 1114 rpm: 1100 is its top speed both ways.
TEST_P(LateStart, ASpeedIsHeldADaysTurnsAwayAcrossTheTickCountsWrap) {
    const float rpm = GetParam().rpm;
    const auto device = late_device(configuration(), day_of_turns);
    device->set_speed(rpm_t(rpm));
    device->run(3s);
    // Two seconds every 100 ms, the wrap among them.
    ASSERT_LT(device->simulated_time(), to_the_wrap);
    // The feed's timestamp is the 32-bit tick count in milliseconds.
    const uint32_t before = device->refresh_latest_state().timestamp;
    float low = std::numeric_limits<float>::infinity();
    float high = -low;
    float reported_low = low;
    float reported_high = -low;
    for (int step = 0; step < 20; ++step) {
        device->run(100ms);
        const float plant = device->get_motor_model()->get_output_shaft_speed().value();
        const float reported = device->refresh_latest_state().speed.value();
        low = std::min(low, plant);
        high = std::max(high, plant);
        reported_low = std::min(reported_low, reported);
        reported_high = std::max(reported_high, reported);
    }
    const float margin = 0.01f * std::fabs(rpm);
    EXPECT_NEAR(low, rpm, margin);
    EXPECT_NEAR(high, rpm, margin);
    EXPECT_NEAR(reported_low, rpm, margin);
    EXPECT_NEAR(reported_high, rpm, margin);
    EXPECT_EQ(device->get_vorn_mc()->get_fault(), vorn::FaultType::NoFault);
    const uint32_t after = device->refresh_latest_state().timestamp;
    EXPECT_GT(before, 429'490'000u) << "the device's clock started near the wrap";
    EXPECT_LT(after, 2'000u) << "the tick count wrapped";
}

INSTANTIATE_TEST_SUITE_P(Speeds, LateStart,
                         ::testing::Values(speed_case{1100.0f}, speed_case{-1100.0f}, speed_case{900.0f},
                                           speed_case{300.0f}));

// A multi-turn position 576 million degrees from the user's zero: a float
// there steps by 64 degrees, the position loop holds its target to a degree.
TEST(LateStartPosition, APositionIsHeldFarFromZero) {
    vorn::vorn_mc_conf_t conf = configuration();
    conf.use_multi_turn_position = true;
    conf.position_zero = degree_t(-day_of_turns);
    const auto device = late_device(conf, day_of_turns);
    // The firmware's encoder counts its turns from its start, within the
    // first: the target is 64 degrees into the rotor's turn.
    device->set_position(degree_t(day_of_turns + 64.0f));
    device->run(2s);
    float low = std::numeric_limits<float>::infinity();
    float high = -low;
    for (int step = 0; step < 10; ++step) {
        device->run(100ms);
        const float angle = device->get_motor_model()->get_angle_in_turn().value();
        low = std::min(low, angle);
        high = std::max(high, angle);
    }
    EXPECT_NEAR(low, 64.0f, 1.0f);
    EXPECT_NEAR(high, 64.0f, 1.0f);
    EXPECT_NEAR(device->get_motor_model()->get_output_shaft_speed().value(), 0.0f, 2.0f);
    EXPECT_EQ(device->get_vorn_mc()->get_fault(), vorn::FaultType::NoFault);
}

TEST(DeviceClockStart, IsRefusedBelowZeroBeyond2To62NsAndWhileRunning) {
    MCSimulation device(configuration(), vorn::get_defaults(model), std::function<void()>{});
    try {
        device.set_device_clock_start(-1ns);
        ADD_FAILURE() << "a start below 0 was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "set_device_clock_start: late takes a start from 0 to 2^62 ns, not -1 ns");
    }
    EXPECT_THROW(device.set_device_clock_start(std::chrono::nanoseconds((int64_t{1} << 62) + 1)),
                 std::invalid_argument);
    EXPECT_EQ(device.get_device_clock_start(), 0ns);
    device.set_device_clock_start(std::chrono::nanoseconds(int64_t{1} << 62));
    device.set_device_clock_start(before_the_wrap);
    device.run_until_init_done();
    EXPECT_THROW(device.set_device_clock_start(0ns), std::invalid_argument);
    EXPECT_EQ(device.get_device_clock_start(), before_the_wrap);
}

}  // namespace

// A simulated 140 mm direct-drive actuator for the measurement tests: the
// whole firmware on the motor model, with the console lines it prints.
//
// The expected figures come from the RI50 motor of the model table: 7 pole
// pairs, 0.71 ohm, Ld 675 uH and Lq 825 uH (750 uH on average, saliency
// 150 uH), 8.2043 mWb, on a 48 V supply with a 30 kHz control loop.
#pragma once

#include "mc/vorn_mc.hpp"
#include "tests/mc/support/firmware_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace vorn::testing {

struct ri50_t {
    static constexpr float resistance = 0.71f;  // ohm
    static constexpr float ld = 675.0f;         // uH
    static constexpr float lq = 825.0f;         // uH
    static constexpr float flux = 8.2043f;      // mWb
    static constexpr float v_bus = 48.0f;
    static constexpr float f_pwm = 30000.0f;
    static constexpr int pole_pairs = 7;
};

class MeasuredActuator : public FirmwareHarness {
public:
    using FirmwareHarness::FirmwareHarness;
    // The sim thread runs until stop() returns: it stops before this part goes.
    ~MeasuredActuator() override {
        try {
            stop();
        } catch (...) {
        }
    }

    // Runs `fn` on the device (it may sleep) and returns the console lines it
    // printed, one per text packet.
    std::vector<std::string> run_printing(const std::function<void(vorn_mc_t&)>& fn) {
        host.packets.clear();
        on_device(fn);
        rethrow_if_errored();
        std::vector<std::string> lines;
        for (const auto& packet : host.with_id(21))
            lines.emplace_back(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1);
        return lines;
    }

    // The state the measurements leave behind: bridge stopped, angle free,
    // set-points 0, input lock released, the controller on the live record.
    void expect_released() {
        on_device([](vorn_mc_t& mc) {
            const foc_controller_t& c = mc.get_controller();
            EXPECT_EQ(c.get_control_mode(), ControlMode::None);
            EXPECT_FALSE(c.angle_override);
            EXPECT_EQ(c.id_setpoint, 0.0f);
            EXPECT_EQ(c.iq_setpoint, 0.0f);
            EXPECT_FALSE(mc.input_locked);
            EXPECT_EQ(c.conf, &mc.get_configuration());
            EXPECT_EQ(mc.heartbeat.get_timeout(), std::chrono::milliseconds(1000));
        });
    }
};

inline size_t count_starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

inline std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

}  // namespace vorn::testing

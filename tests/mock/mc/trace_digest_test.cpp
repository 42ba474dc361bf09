// A directly stepped actuator repeats its trace bit for bit. A scripted second
// (speed, position, current, release) of a K-140 on its plant: every
// millisecond's state feed in its binary form and every phase-current sample
// go into one digest, which is pinned. Any change to the order in which the
// simulation runs the firmware, to the plant's stepping or to the control
// arithmetic moves it; a change meant to keep results must leave it alone.
#include "app_utils/reflexio.hpp"
#include "comm/records/feed_state.hpp"
#include "mc/configuration_utils.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mock/mc/mc_simulation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// FNV-1a, 64 bits: enough to tell two traces apart, simple enough to need no
// library.
class Digest {
public:
    void add(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            value_ ^= bytes[i];
            value_ *= 0x100000001b3ull;
        }
    }
    std::string hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value_));
        return text;
    }

private:
    uint64_t value_ = 0xcbf29ce484222325ull;
};

struct trace_t {
    std::string digest;
    size_t feeds = 0;
    size_t current_samples = 0;
};

trace_t scripted_second() {
    vorn::vorn_mc_conf_t conf = vorn::get_default_configuration(vorn::VornModel::VORN_K_140, "trace");
    conf.heartbeat_timeout = vorn::millisecond_t(0.0f);  // no host sends one
    vorn::MCSimulation device(conf, vorn::get_defaults(vorn::VornModel::VORN_K_140), {});
    device.initial_sim_state.environment.friction = vorn::newton_meter_per_rpm_t(1e-5f);
    device.run_until_init_done();
    device.start_sampling(0);

    Digest digest;
    trace_t trace;
    std::vector<std::byte> bytes(reflexio::binary_size<vorn::feed_state_t>());
    for (int ms = 0; ms < 1000; ++ms) {
        switch (ms) {
            case 0:
                device.set_speed(rpm_t(300.0f));
                break;
            case 400:
                device.set_position(degree_t(90.0f));
                break;
            case 700:
                device.set_current(ampere_t(1.5f), ampere_t(0.0f));
                break;
            case 900:
                device.release_motor();
                break;
            default:
                break;
        }
        device.run(1ms);
        reflexio::to_bytes(std::span<std::byte>(bytes), device.refresh_latest_state());
        digest.add(bytes.data(), bytes.size());
        ++trace.feeds;
    }
    device.stop_sampling();
    for (const std::array<float, 3>& currents : device.get_sampled_currents()) {
        digest.add(currents.data(), sizeof currents);
        ++trace.current_samples;
    }
    device.stop();
    trace.digest = digest.hex();
    return trace;
}

}  // namespace

TEST(TraceDigest, AScriptedSecondOfADirectlySteppedActuatorRepeatsBitForBit) {
    const trace_t first = scripted_second();
    EXPECT_EQ(first.feeds, 1000u);
    // At least one sample per control interrupt at 30 kHz; the steps of the
    // state refreshes between them take theirs too.
    EXPECT_GE(first.current_samples, 30000u);
    const trace_t second = scripted_second();
    EXPECT_EQ(second.digest, first.digest) << "two runs of one script differ";
    // Moved when the system ticks, the MCU's timer and the encoder's angle
    // became exact, and when the plant kept one angle (its electrical angle,
    // summed with compensation, and its whole turns) for the currents and the
    // encoder and the position loop took the position in double: each moves
    // it on its own.
    EXPECT_EQ(first.digest, "8591d0ba4dc97d5f") << "the trace moved";
}

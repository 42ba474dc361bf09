// The state sampler on a simulated actuator: triggers, history, completion
// and the records the host receives.
#include "mc/state_sampler.hpp"
#include "mc/vorn_mc.hpp"
#include "tests/mc/support/firmware_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <span>

using namespace std::chrono_literals;
using vorn::FaultType;
using vorn::SampleSendMode;
using vorn::SamplingMode;
using vorn::StateSampler;
using vorn::vorn_mc_t;
using vorn::testing::FirmwareHarness;

namespace {

// Drives the state sampler inside a simulated device, checking how it counts, stores and sends
// samples. Each sampler test boots a device, starts or provokes a capture through on_device, lets
// simulated time pass, then reads the sampler's counters or the packets with id 19 that reached
// the host. Run times follow from the 30 kHz control interrupt and the ring of 2000 samples.
// Packets carry one byte ahead of the record, which the helper here skips.
vorn::mc_sample_t sample_of(const std::vector<std::byte>& packet) {
    vorn::mc_sample_t sample;
    reflexio::from_bytes(std::span<const std::byte>(packet).subspan(1), sample);
    return sample;
}

}  // namespace

TEST(SampleCodes, CurrentsAndAnglesAsTheRecordsHoldThem) {
    // Zero sits at code 32767 and positive currents lie below it, about 124 codes per ampere:
    // 32767 - 124 = 32643. At that scale 300 A would need some 37000 codes, so both ends clamp
    // instead of wrapping to the opposite sign.
    EXPECT_EQ(vorn::encode_sample_current(1.0f), 32643);
    EXPECT_NEAR(vorn::decode_sample_current(32643), 0.9993f, 1e-4f);
    EXPECT_EQ(vorn::encode_sample_current(0.0f), 32767);
    EXPECT_EQ(vorn::encode_sample_current(300.0f), 0);
    EXPECT_EQ(vorn::encode_sample_current(-300.0f), 65535);
    // One code is 360 / 250 = 1.44 degrees and the division is cut, not rounded: 359.9 / 1.44 =
    // 249.9 gives 249.
    EXPECT_EQ(vorn::sample_angle_code::degree_to_byte(359.9f), 249);
    EXPECT_EQ(vorn::sample_angle_code::degree_to_byte(360.0f), 250);
    EXPECT_FLOAT_EQ(vorn::sample_angle_code::byte_to_degree(250), 360.0f);
    // The record writes back every code a sample holds; 360 degrees as 0.
    using record_angle = reflexio::member_kind<byte_degree_t>;
    // Code times 1.44 may land just below its exact value as a float, where a cutting encoder
    // would lose one code, so all 250 are tried.
    for (int code = 0; code < 250; ++code) {
        const auto byte = static_cast<uint8_t>(code);
        EXPECT_EQ(record_angle::encode(vorn::sample_angle_code::byte_to_degree(byte)), byte) << code;
    }
    EXPECT_EQ(record_angle::encode(vorn::sample_angle_code::byte_to_degree(250)), 0);
}

TEST(StateSampler, AnImmediateCaptureSendsItsSamplesAtTheEnd) {
    FirmwareHarness device;
    device.boot();
    device.host.packets.clear();
    device.on_device([](vorn_mc_t& mc) {
        mc.stateSampler().start_sampling(SamplingMode::Immediate, 100, 2, SampleSendMode::AtEnd, false);
    });
    // With every second interrupt kept, 100 samples take 200 / 30000 s = 6.7 ms: still running at
    // 5 ms, finished by 10 ms.
    device.run(5ms);
    EXPECT_TRUE(device.host.with_id(19).empty());
    device.run(5ms);
    const auto samples = device.host.with_id(19);
    ASSERT_EQ(samples.size(), 100u);
    EXPECT_EQ(samples[0].size(), 42u);
    const vorn::mc_sample_t first = sample_of(samples[0]);
    EXPECT_FLOAT_EQ(first.motor_control_freq.value(), 30000.0f);
    EXPECT_NEAR(first.phase_current_U.value(), 0.0f, 0.1f);
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_EQ(mc.stateSampler().mode, SamplingMode::Off);
        EXPECT_FALSE(mc.stateSampler().is_sampling_active());
    });
}

TEST(StateSampler, AnImmediateCaptureIgnoresASendPositionLeftByAnEarlierSend) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        StateSampler& s = mc.stateSampler();
        s.start_sampling(SamplingMode::Off, 0, 1, SampleSendMode::NoSend, false);
        // The first sample moves write_pos from 10 to 11, onto the stale send_pos. A capture that
        // took that meeting for a full ring would stop with one sample stored.
        s.write_pos = 10;
        s.send_pos = 11;  // where a partial send of older records stopped
        s.start_sampling(SamplingMode::Immediate, 100, 1, SampleSendMode::NoSend, false);
    });
    // 2 ms is about 60 interrupts, so the capture must be part way; all 100 are in after 3.3 ms.
    device.run(2ms);
    device.on_device([](vorn_mc_t& mc) {
        const StateSampler& s = mc.stateSampler();
        EXPECT_TRUE(s.sampling_triggered());
        EXPECT_GT(s.stored_count, 1u);
        EXPECT_LT(s.stored_count, 100u);
    });
    device.run(3ms);
    device.on_device([](vorn_mc_t& mc) {
        const StateSampler& s = mc.stateSampler();
        EXPECT_FALSE(s.is_sampling_active());
        EXPECT_EQ(s.stored_count, 100u);
        EXPECT_EQ(s.write_pos, 110u);
    });
}

TEST(StateSampler, AFaultFillsTheRingWhichAnOffRequestSendsOldestFirst) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) { mc.fault_stop(FaultType::OverCurrent); });
    // Filling the ring takes 2000 / 30000 s = 66.7 ms. The test never armed the sampler itself:
    // the fault alone starts this capture after boot.
    device.run(70ms);  // 2000 interrupts at 30 kHz
    device.on_device([](vorn_mc_t& mc) {
        const StateSampler& s = mc.stateSampler();
        EXPECT_FALSE(s.is_sampling_active());
        EXPECT_EQ(s.stored_count, 2000u);
        EXPECT_TRUE(s.ring_wrapped);
    });
    EXPECT_TRUE(device.host.with_id(19).empty());
    device.on_device(
        [](vorn_mc_t& mc) { mc.stateSampler().start_sampling(SamplingMode::Off, 0, 1, SampleSendMode::ASAP, false); });
    device.run(1ms);
    EXPECT_EQ(device.host.with_id(19).size(), 2000u);
    device.host.packets.clear();
    device.on_device([](vorn_mc_t& mc) {
        StateSampler& s = mc.stateSampler();
        // Sending does not use up the ring, so records already sent can be asked for again. A
        // count of 500 picks the newest ones: with write_pos at 100, sending starts at 1600.
        s.start_sampling(SamplingMode::Off, 500, 1, SampleSendMode::ASAP, false);
        EXPECT_EQ(s.send_pos, s.write_pos >= 500 ? s.write_pos - 500 : s.write_pos + 1500);
    });
    device.run(1ms);
    EXPECT_EQ(device.host.with_id(19).size(), 500u);
}

TEST(StateSampler, TheMotorStartTriggersACapture) {
    FirmwareHarness device;
    device.boot();
    device.host.packets.clear();
    device.on_device([](vorn_mc_t& mc) {
        mc.stateSampler().start_sampling(SamplingMode::OnStart, 50, 1, SampleSendMode::AtEnd, false);
    });
    device.run(10ms);
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_FALSE(mc.stateSampler().sampling_triggered());
        mc.heartbeat.reset();
        mc.set_current(0.5f, 0.0f);
    });
    device.run(10ms);
    const auto samples = device.host.with_id(19);
    ASSERT_EQ(samples.size(), 50u);
    device.on_device([](vorn_mc_t& mc) { mc.release_motor(); });
}

TEST(StateSampler, AHistoryCaptureKeepsTheSamplesBeforeItsTrigger) {
    FirmwareHarness device;
    device.boot();
    device.host.packets.clear();
    device.on_device([](vorn_mc_t& mc) {
        mc.stateSampler().start_sampling(SamplingMode::OnFault, -300, 1, SampleSendMode::AtEnd, false);
    });
    // About 600 interrupts pass, more than the 300 samples of history the trigger has to find in
    // the ring.
    device.run(20ms);
    uint64_t trigger_pos = 0;
    device.on_device([&](vorn_mc_t& mc) {
        EXPECT_EQ(mc.stateSampler().remaining, -1);
        mc.fault_stop(FaultType::OverCurrent);
    });
    device.run_while([] { return !vorn::vorn_mc.stateSampler().sampling_triggered(); });
    device.on_device([&](vorn_mc_t& mc) {
        const StateSampler& s = mc.stateSampler();
        // The trigger came a few interrupts before this task ran.
        const uint64_t taken = 1700 - static_cast<uint64_t>(s.remaining);
        // Of the 2000 places 300 are history, which leaves 1700 to take after the trigger. With
        // remaining at 1695 and write_pos at 2, 5 were taken and the trigger was at 1997. Adding
        // 2000 first keeps the unsigned subtraction from going below zero.
        trigger_pos = (s.write_pos + 2000 - taken) % 2000;
        EXPECT_EQ(s.send_pos, (trigger_pos + 2000 - 300) % 2000);
        EXPECT_EQ(s.to_send, -2000);
    });
    // The 1700 samples after the trigger need 56.7 ms; the host then gets them together with the
    // 300 older ones.
    device.run(80ms);
    EXPECT_EQ(device.host.with_id(19).size(), 2000u);
}

// The actuator firmware core on a simulated device: start-up, configuration,
// faults and limits, heartbeat and the state feed, in simulated time.
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/ChibiOS/ch_time.hpp"
#include "tests/mc/support/firmware_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using vorn::FaultType;
using vorn::vorn_mc_t;
using vorn::testing::FirmwareHarness;

namespace {

// Goes through double so that the time checks below can state their expected values and tolerances
// in seconds.
double seconds(std::chrono::microseconds t) { return static_cast<double>(t.count()) / 1e6; }

// Raw input-voltage counts of a supply voltage (12 bits at 3.3 V behind the
// board's divider).
uint16_t supply_counts(float volts) { return static_cast<uint16_t>(volts / 18.727272f * 4095.0f / 3.3f); }

}  // namespace

TEST(ActuatorStartUp, AFreshDeviceStartsFromTheDefaultsAfterItsOffsetCalibration) {
    FirmwareHarness device;
    // With this off, the start hook writes no image into the fresh flash, so the firmware finds an
    // empty store. That must count as a normal first start, without a fault.
    device.store_configuration = false;
    device.boot();
    // 4000 control interrupts of offset calibration at 30 kHz, after the
    // encoder's 20 ms of configuration.
    EXPECT_NEAR(seconds(device.simulated_time()), 0.14, 0.02);
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_TRUE(mc.is_init_done());
        EXPECT_EQ(mc.get_fault(), FaultType::NoFault);
        // Without a configured feed rate the period is the no_period marker rather than a number
        // of ticks.
        EXPECT_EQ(mc.state_feed_period_ticks(), HybridThread::no_period);
        EXPECT_FLOAT_EQ(mc.get_configuration().phase_current_max.value(), 5.0f);
        EXPECT_TRUE(mc.is_input_allowed());
        // Offsets measured around mid-scale with the bridge off.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(mc.get_configuration().phase_adc_offsets[k], 2048, 2);
        // The filtered readings start from the present ones.
        EXPECT_NEAR(mc.get_input_voltage_filtered(), 48.0f, 0.1f);
        EXPECT_NEAR(mc.temp_fet_filtered(), 25.0f, 1.0f);
    });
}

// Follows one value through the store: 3 A comes from the image written at the first start, 4 A is
// set at run time and stored, and 4 A must be what the restarted firmware reads.
TEST(ActuatorStartUp, TheStoredConfigurationIsAppliedAndAStoreSurvivesAReboot) {
    FirmwareHarness device;
    // Has to be set before boot(): the start hook copies `configuration` into the flash only while
    // that flash is still uninitialized.
    device.configuration.phase_current_max = ampere_t(3.0f);
    device.configuration.heartbeat_timeout = vorn::millisecond_t(250.0f);
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_FLOAT_EQ(mc.get_configuration().phase_current_max.value(), 3.0f);
        EXPECT_EQ(mc.heartbeat.get_timeout(), 250ms);
        EXPECT_FLOAT_EQ(mc.current_limits.rel_max, 3.0f);
        vorn::vorn_mc_conf_t next = mc.get_configuration();
        next.phase_current_max = ampere_t(4.0f);
        next.state_feed_freq = hertz_t(50.0f);
        mc.set_configuration(reflexio::reflexio_view<const vorn::vorn_mc_conf_t>(next));
        // A new configuration takes effect at once but is not yet in the flash. The flag tells the
        // two states apart until the store below succeeds.
        EXPECT_TRUE(mc.volatile_changes);
        // The ticks last 100 us, 10000 to the second, so 50 Hz is a period of 10000 / 50 = 200
        // ticks.
        EXPECT_EQ(mc.state_feed_period_ticks(), 200u);
        EXPECT_TRUE(mc.store_configuration(nullptr));
        EXPECT_FALSE(mc.volatile_changes);
        // An input lock refuses inputs and stretches the heartbeat time-out to 60000 ms. Neither
        // effect may outlast the store, so the lock is open and the configured 250 ms are back.
        EXPECT_FALSE(mc.input_locked);
        EXPECT_EQ(mc.heartbeat.get_timeout(), 250ms);
    });
    // The reboot surfaces as an exception that the harness counts and filters out. The firmware
    // then starts again on a new sim thread with the same flash, and boot() waits for that second
    // start-up.
    device.on_device([](vorn_mc_t& mc) { mc.reboot(); });
    device.boot();
    EXPECT_EQ(device.reboots, 1);
    device.on_device([](vorn_mc_t& mc) {
        // The harness still holds 3 A in `device.configuration`. Reading 4 A shows that the flash
        // was kept and not written afresh at the second start.
        EXPECT_FLOAT_EQ(mc.get_configuration().phase_current_max.value(), 4.0f);
        EXPECT_EQ(mc.state_feed_period_ticks(), 200u);
    });
}

TEST(ActuatorStartUp, AFeedRateSetWhileTheDeviceStartsUpHoldsOverTheStoredOne) {
    // The stored record asks for no feed; a host configures one as soon as the
    // device answers, while it still calibrates its offsets (links up at ~20 ms,
    // start-up done at ~140 ms).
    FirmwareHarness device;
    device.configuration.state_feed_freq = hertz_t(0.0f);
    // 60 ms falls between the links coming up and the end of the calibration, which is the window
    // this test is about.
    device.run(60ms);
    device.on_device([](vorn_mc_t& mc) {
        // Guards the premise: once start-up is over, setting the rate would no longer compete with
        // the stored value and the test would prove nothing.
        ASSERT_FALSE(mc.is_init_done());
        mc.set_state_feed_freq(100.0f);
    });
    device.boot();
    // Drops what was sent during start-up, so that the count below covers exactly the one second
    // that follows.
    device.host.packets.clear();
    device.run(1s);
    // Packets that begin with 235 are the state uploads. At 100 Hz one second holds 100 of them,
    // and the tolerance covers uploads at the edges of the window.
    EXPECT_NEAR(static_cast<double>(device.host.with_id(235).size()), 100.0, 2.0);
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.state_feed_period_ticks(), 100u); });
}

TEST(ActuatorStartUp, WithAnUnreadableStoreInputsStayRefused) {
    FirmwareHarness device;
    device.configuration.phase_current_max = ampere_t(3.0f);
    device.boot();
    // Lose chunk 5 of the stored image (its address word), then reboot.
    device.flash_sector(4)[64 + 5 * 32 + 30] = std::byte{0x77};
    // The damage shows only when the store is read again. The flash is no longer uninitialized, so
    // the start hook does not replace the damaged image.
    device.on_device([](vorn_mc_t& mc) { mc.reboot(); });
    device.boot();
    // One second is longer than the 500 ms after which a transient fault clears, so a fault still
    // present afterwards is one that stays.
    device.run(1s);
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_EQ(mc.get_fault(), FaultType::EEPROMRead);
        // The countdown has run out and the fault is still there: its expiry alone must not clear
        // a storage fault.
        EXPECT_LE(mc.fault_stop_countdown, 0.0f);
        // The controller was never initialised: setpoints must not reach it.
        EXPECT_FALSE(mc.is_input_allowed());
    });
}

// Written by a firmware that took such a member: a stored NaN would switch off
// the loop or the protection that compares with it at every start.
TEST(ActuatorStartUp, AStoredRecordWithAMemberThatIsNoFiniteNumberIsTakenAsUnreadable) {
    constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Each case pairs a member's name, which the refusal message must contain, with a function
    // that spoils that member. NaN and both infinities are covered, since a check for NaN alone
    // would let the infinities pass.
    const std::vector<std::pair<std::string, std::function<void(vorn::vorn_mc_conf_t&)>>> cases = {
        {"speed_ki", [&](auto& c) { c.speed_ki = decltype(c.speed_ki)(nan_f); }},
        {"supply_voltage_max", [&](auto& c) { c.supply_voltage_max = decltype(c.supply_voltage_max)(nan_f); }},
        {"phase_current_fault", [&](auto& c) { c.phase_current_fault = decltype(c.phase_current_fault)(inf); }},
        {"motor_speed_min", [&](auto& c) { c.motor_speed_min = decltype(c.motor_speed_min)(-inf); }},
    };
    for (const auto& [member, spoil] : cases) {
        FirmwareHarness device;
        // Spoiled before the first start, so the value reaches the firmware through the flash,
        // past the checks a host's configuration may meet.
        spoil(device.configuration);
        device.boot();
        device.run(100ms);
        device.on_device([&](vorn_mc_t& mc) {
            EXPECT_EQ(mc.get_fault(), FaultType::EEPROMRead) << member;
            // One bad member discards the whole record: the configuration equals the declared
            // defaults in every member, not just in the spoiled one.
            EXPECT_TRUE(reflexio::records_equal(mc.get_configuration(), vorn::vorn_mc_conf_t{})) << member;
            EXPECT_FALSE(mc.controller_ready) << member;
            EXPECT_FALSE(mc.is_input_allowed()) << member;
        });
        bool said = false;
        for (const auto& packet : device.host.with_id(21)) {
            // A text packet is its id byte, 21, followed by the characters without a terminator.
            // The string therefore starts at byte 1 and takes its length from the packet size.
            const std::string text(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1);
            // Other texts may be sent during the start as well, so the message may stand anywhere
            // among them.
            said = said || text == "stored configuration refused: " + member + " is not a finite number";
        }
        EXPECT_TRUE(said) << member;
    }
}

// The history has 25 slots, and record n, counted from 0, goes to slot n % 25. The counter keeps
// growing to 49 so that a reader can tell a full ring from a partly filled one; the 50th record
// sets it back to 25, not 0, because the ring is still full.
TEST(ActuatorFaults, TheHistoryRingCountsTo49ThenStaysFrom25) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_TRUE(mc.set_fault_state(FaultType::OverCurrent));
        EXPECT_FALSE(mc.set_fault_state(FaultType::OverCurrent));  // recorded once
        EXPECT_EQ(mc.fault_history_counter, 1u);
        // The two faults alternate because a repeated one is not recorded. Together with the
        // first, these 25 changes make 26 records.
        for (int i = 1; i < 26; ++i)
            mc.set_fault_state(i % 2 ? FaultType::BoardOverheat : FaultType::OverCurrent);
        EXPECT_EQ(mc.fault_history_counter, 26u);
        // The 26th record, i = 25, wraps to slot 25 % 25 = 0 and overwrites the oldest. Since 25
        // is odd, it is BoardOverheat.
        EXPECT_EQ(mc.get_fault_history()[0].fault, FaultType::BoardOverheat);
        for (int i = 26; i < 50; ++i)
            mc.set_fault_state(i % 2 ? FaultType::BoardOverheat : FaultType::OverCurrent);
        // The last change, i = 49, is the 50th record. It lands in slot 49 % 25 = 24, and the
        // counter reads 25 instead of 50.
        EXPECT_EQ(mc.fault_history_counter, 25u);
        EXPECT_EQ(mc.get_fault_history()[24].fault, FaultType::BoardOverheat);
        EXPECT_NEAR(mc.get_fault_history()[24].bus_voltage.value(), 48.0f, 0.1f);
        mc.set_fault_state(FaultType::OverCurrent);
        // After the step back the next record again goes to slot 25 % 25 = 0, so the order of the
        // slots is unbroken.
        EXPECT_EQ(mc.fault_history_counter, 26u);
        EXPECT_EQ(mc.get_fault_history()[0].fault, FaultType::OverCurrent);
    });
}

TEST(ActuatorFaults, TransientFaultsClearAfterTheCountdownStorageFaultsStay) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) { mc.fault_stop(FaultType::OverCurrent); });
    // 499 ms here and 3 ms below bracket the 500 ms countdown: the fault must still stand at the
    // first check and be gone at the second.
    device.run(499ms);
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_EQ(mc.get_fault(), FaultType::OverCurrent);
        EXPECT_FALSE(mc.is_input_allowed());
    });
    device.run(3ms);
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_EQ(mc.get_fault(), FaultType::NoFault);
        EXPECT_TRUE(mc.is_input_allowed());
        // Set without a fault_stop(), after the transient fault has cleared. The second that
        // follows is twice the countdown, yet this fault must remain.
        mc.set_fault_state(FaultType::EEPROMWrite);
    });
    device.run(1s);
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.get_fault(), FaultType::EEPROMWrite); });
    // Each change was notified to the host: raised, cleared, raised.
    const auto notes = device.host.with_id(20);
    // Byte 2 of a notification carries the fault: 4 for OverCurrent, 0 when it clears, 11 for
    // EEPROMWrite. The exact count also shows that an unchanged fault is not sent again.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0][2], std::byte{4});
    EXPECT_EQ(notes[1][2], std::byte{0});
    EXPECT_EQ(notes[2][2], std::byte{11});
}

TEST(ActuatorFaults, ARaisedFaultIsLoggedByName) {
    FirmwareHarness device;
    device.boot();
    device.set_verbose(1);
    ::testing::internal::CaptureStdout();
    // on_device() returns only after the task has run, so the log line is complete when the
    // capture ends.
    device.on_device([](vorn_mc_t& mc) { mc.set_fault_state(FaultType::OverCurrent); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Only the text up to the @ is compared; what follows it is left open.
    EXPECT_NE(out.find("xxxxxxxxxxxxxxxxx - FAULT: OverCurrent @"), std::string::npos) << out;
}

// The supply voltages are fed one per control interrupt, in order; `expected` is the fault after
// the last of them. `name` becomes part of the test's name, so it has to be unique and a plain
// identifier.
struct voltage_case {
    const char* name;
    std::vector<float> volts;
    FaultType expected;
};

class ActuatorSupplyVoltage : public ::testing::TestWithParam<voltage_case> {};

// The control interrupt is called by hand, once per voltage, so the test decides exactly how many
// consecutive periods are out of range, without simulated time in between.
TEST_P(ActuatorSupplyVoltage, RaisesOnlyAfterEightConsecutiveOutOfRangePeriods) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        ::mock::InterruptContextSwitch in_interrupt;
        const voltage_case& c = GetParam();
        for (float v : c.volts) {
            // Writes the raw count that the firmware converts back to volts. For 6 V that is 6 /
            // 18.727272 * 4095 / 3.3 = 397.6, cut to 397, or about 5.99 V when read back.
            mc.adcAdapter().group(1)[2] = supply_counts(v);
            mc.on_adc_interrupt(33.33f);
        }
        EXPECT_EQ(mc.get_fault(), c.expected);
    });
}

// In SevenThenInRange the 24 V reading ends a run of seven, and the last 6 V starts a new run at
// 1, so nothing is raised. In the mixed case 55 V and 6 V share one count, and the eighth reading,
// 6 V, decides that the fault is UnderVoltage.
INSTANTIATE_TEST_SUITE_P(
    Periods, ActuatorSupplyVoltage,
    ::testing::Values(voltage_case{"EightUnder", std::vector<float>(8, 6.0f), FaultType::UnderVoltage},
                      voltage_case{"EightOver", std::vector<float>(8, 55.0f), FaultType::OverVoltage},
                      voltage_case{"SevenThenInRange", {6, 6, 6, 6, 6, 6, 6, 24, 6}, FaultType::NoFault},
                      voltage_case{"OverAndUnderCountTogether", {55, 6, 55, 6, 55, 6, 55, 6}, FaultType::UnderVoltage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActuatorLimits, TheBoardDeratesAt85AndFaultsAbove90) {
    FirmwareHarness device;
    device.configuration.phase_current_max = ampere_t(5.0f);
    device.configuration.phase_current_min = ampere_t(-5.0f);
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        current_limits_t lim;
        // The temperatures are put straight into the feed and the limits computed into a local
        // record, so the test needs neither a hot plant nor the filters' settling time.
        mc.feed.board_temp = vorn::celsius_t(85.0f);
        mc.feed.motor_temp = vorn::celsius_t(85.0f);
        EXPECT_EQ(mc.update_current_limits(lim), FaultType::NoFault);
        // Band: 2.5 A both ways; the acceleration curve ends at 80.25 degC,
        // and the minimum window lifts the positive limit to 0.1 A.
        EXPECT_FLOAT_EQ(lim.phase_max, 0.1f);
        EXPECT_FLOAT_EQ(lim.phase_min, -2.5f);
        EXPECT_FLOAT_EQ(lim.rel_min, -2.5f);
        mc.feed.board_temp = vorn::celsius_t(90.5f);
        mc.feed.motor_temp = vorn::celsius_t(90.5f);
        EXPECT_EQ(mc.update_current_limits(lim), FaultType::BoardOverheat);
        EXPECT_FLOAT_EQ(lim.phase_max, 0.1f);
        // Above 90 degC both limits shrink to the minimum window of 0.1 A rather than to zero.
        EXPECT_FLOAT_EQ(lim.phase_min, -0.1f);
        // At 75 degC only the acceleration curve acts: 5 A x (80.25 - 75) / 8.5.
        mc.feed.board_temp = vorn::celsius_t(75.0f);
        mc.feed.motor_temp = vorn::celsius_t(75.0f);
        EXPECT_EQ(mc.update_current_limits(lim), FaultType::NoFault);
        // That is 5 A x 0.618, about 3.09 A. The negative limit stays at its full 5 A, since this
        // curve does not act on it.
        EXPECT_NEAR(lim.phase_max, 5.0f * 5.25f / 8.5f, 1e-4f);
        EXPECT_FLOAT_EQ(lim.phase_min, -5.0f);
        // Supply: 150 W at 48 V is 3.125 A; regeneration the same.
        EXPECT_NEAR(lim.supply_max, 150.0f / mc.read_input_voltage(), 1e-4f);
        // Divides by the measured voltage, not by 48: one ADC count is about 15 mV of supply,
        // which shifts the result by about 0.001 A, more than the tolerance allows.
        EXPECT_NEAR(lim.supply_min, -150.0f / mc.read_input_voltage(), 1e-4f);
    });
}

TEST(ActuatorLimits, AHotPlantRaisesBoardOverheatThroughTheChecks) {
    FirmwareHarness device;
    device.boot();
    // Heats the plant itself, on the sim thread that owns it. The value then reaches the firmware
    // through the simulated ADC and the temperature filter, the path the previous test leaves out.
    device.on_device([&](vorn_mc_t&) { device.model.motor_temp = 95.0f; });
    device.run(100ms);
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_EQ(mc.get_fault(), FaultType::BoardOverheat);
        // The fault depends on the filtered temperature, so 100 ms must be enough for the filter
        // to rise from about 25 to above 90 degC.
        EXPECT_GT(mc.temp_fet_filtered(), 90.0f);
        EXPECT_FLOAT_EQ(mc.current_limits.phase_max, 0.1f);
        EXPECT_FLOAT_EQ(mc.current_limits.phase_min, -0.1f);
    });
}

TEST(ActuatorHeartbeat, AnExpiryWhileRunningStopsTheMotorAndClearsLater) {
    FirmwareHarness device;
    device.boot();
    std::chrono::microseconds started{};
    device.on_device([&](vorn_mc_t& mc) {
        ASSERT_TRUE(mc.is_input_allowed());
        // Restarts the time-out at this moment, so the wait measured below begins at `started` and
        // not at some earlier point of the start-up.
        mc.heartbeat.reset();
        // The motor has to be running, because an expiry at rest raises nothing.
        mc.set_current(1.0f, 0.0f);
        started = device.simulated_time();
    });
    device.run_while([] { return vorn::vorn_mc.get_fault() != FaultType::Heartbeat; });
    const auto faulted = device.simulated_time();
    // Valid while at most 10000 ticks have passed; checked every millisecond.
    EXPECT_NEAR(seconds(faulted - started), 1.0, 0.0025);
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.get_controller().iq_setpoint, 0.0f); });
    device.run_while([] { return vorn::vorn_mc.is_running(); });
    // The fault and the end of running are separate steps: the setpoint is already zero when the
    // fault is seen, and the controller may take about one more millisecond to stop.
    EXPECT_LE(seconds(device.simulated_time() - faulted), 0.0011);
    device.run_while([] { return vorn::vorn_mc.get_fault() == FaultType::Heartbeat; });
    // Measured from the fault, not from the stop: the same 500 ms countdown as for the other
    // transient faults.
    EXPECT_NEAR(seconds(device.simulated_time() - faulted), 0.5, 0.003);
}

TEST(ActuatorHeartbeat, AnExpiryAtRestOrWithoutTimeOutRaisesNothing) {
    FirmwareHarness device;
    // A time-out of zero switches the heartbeat off. The motor then runs for 1500 ms, longer than
    // the default time-out of 1000 ms, without a fault.
    device.configuration.heartbeat_timeout = vorn::millisecond_t(0.0f);
    device.boot();
    device.on_device([](vorn_mc_t& mc) { mc.set_current(0.5f, 0.0f); });
    device.run(1500ms);
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_TRUE(mc.is_running());
        EXPECT_EQ(mc.get_fault(), FaultType::NoFault);
        mc.release_motor();
        // The second half turns the conditions around: the time-out is real and passes within the
        // 300 ms, but the motor has been released.
        mc.heartbeat.configure(100ms);
    });
    device.run(300ms);
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.get_fault(), FaultType::NoFault); });
}

TEST(ActuatorInputLock, AnOverrideLetsOneInputThrough) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        {
            vorn_mc_t::InputLock lock(mc);
            // While the lock is held the time-out is 60 s, so a long operation is not cut short by
            // a missing heartbeat. The end of the scope brings back the 1000 ms.
            EXPECT_EQ(mc.heartbeat.get_timeout(), 60000ms);
            EXPECT_FALSE(mc.is_input_allowed());
            mc.lock_override_once();
            // The query has a side effect: it uses up the override. The same call on the next line
            // is therefore refused, and an extra query before an input would cost that input its
            // permission.
            EXPECT_TRUE(mc.is_input_allowed());
            EXPECT_FALSE(mc.is_input_allowed());
        }
        EXPECT_EQ(mc.heartbeat.get_timeout(), 1000ms);
        EXPECT_TRUE(mc.is_input_allowed());
        {
            vorn_mc_t::InputLock lock(mc);
            mc.lock_override_once();  // left unused
        }
        // An override left over from the previous lock must not carry into this one, or the first
        // input under the new lock would slip through.
        vorn_mc_t::InputLock again(mc);
        EXPECT_FALSE(mc.is_input_allowed());
    });
}

TEST(ActuatorStateFeed, PeriodsFollowTheRateInTicks) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        mc.set_state_feed_freq(1000.0f);
        EXPECT_EQ(mc.state_feed_period_ticks(), 10u);
        mc.set_state_feed_freq(3.0f);
        EXPECT_EQ(mc.state_feed_period_ticks(), 3333u);
        mc.set_state_feed_freq(1500.0f);
        // 1500 Hz is refused and leaves the previous period in place; it is not cut down to the
        // highest rate.
        EXPECT_EQ(mc.state_feed_period_ticks(), 3333u);
        mc.set_state_feed_freq(-5.0f);
        // A negative rate, in contrast, is accepted as a request to stop the feed.
        EXPECT_EQ(mc.state_feed_period_ticks(), HybridThread::no_period);
    });
}

TEST(ActuatorStateFeed, APeriodLongerThanTheTicksHoldIsTheLongestTheyHold) {
    // The longest real period: all ones means no periodic upload.
    constexpr uint32_t longest = HybridThread::no_period - 1;
    struct period_case {
        float hertz;
        uint32_t ticks;
    };
    // The first row still fits: 429496696832 us / 100 = 4294966968 ticks, below the longest period
    // of 4294967294. The other rows exceed it and must end at that limit. A wrapped result would
    // turn a feed of one upload in days into a very fast one.
    const period_case cases[] = {
        {2.3283066e-06f, 4294966968u},                        // 429496696832 us: the last period below 2^32 ticks
        {2.3283064365386963e-06f, longest},                   // exactly 2^32 ticks, which would wrap to 0
        {2.3283062e-06f, longest},                            // 2^32 + 655 ticks, which would wrap to 655
        {1e-12f, longest},                                    // more ticks than 64-bit microsecond arithmetic holds
        {std::numeric_limits<float>::denorm_min(), longest},  // its reciprocal is infinite
    };
    FirmwareHarness device;
    device.boot();
    device.on_device([&](vorn_mc_t& mc) {
        for (const period_case& c : cases) {
            // Names the rate in a failure message, since all rows share the same two lines.
            SCOPED_TRACE(c.hertz);
            mc.set_state_feed_freq(c.hertz);
            EXPECT_EQ(mc.state_feed_period_ticks(), c.ticks);
        }
    });
}

struct feed_rate_case {
    float hertz;
    // The count that follows from the period in whole ticks, which can differ from the requested
    // rate.
    size_t uploads_per_second;
};

// The case's name in ctest: the default printer would show its bytes, padding included,
// which differ from build to build.
void PrintTo(const feed_rate_case& c, std::ostream* os) { *os << c.hertz << "Hz"; }

class ActuatorFeedRate : public ::testing::TestWithParam<feed_rate_case> {};

// 10000 / 600 = 16.67 is cut to 16 ticks, and 10000 / 16 gives 625 uploads in a second. A period
// in whole milliseconds would give 1000 or 500 instead, far outside the tolerance of 2.
TEST_P(ActuatorFeedRate, UploadsAtItsPeriodNotAtWholeMilliseconds) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) { mc.set_state_feed_freq(GetParam().hertz); });
    device.host.packets.clear();
    device.run(1s);
    const auto uploads = device.host.with_id(235);
    EXPECT_NEAR(static_cast<double>(uploads.size()), static_cast<double>(GetParam().uploads_per_second), 2.0);
}

// 600 Hz is a period of 16 ticks (1.6 ms), 3 Hz one of 3333 ticks; a rate of one
// upload in days uploads nothing within the second.
INSTANTIATE_TEST_SUITE_P(Rates, ActuatorFeedRate,
                         ::testing::Values(feed_rate_case{1000.0f, 1000}, feed_rate_case{600.0f, 625},
                                           feed_rate_case{3.0f, 3}, feed_rate_case{2.3283062e-06f, 0}));

TEST(ActuatorStateFeed, TheUploadCarriesTheDefaultMembersAndAnIntegerTimestamp) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        // The mask selects the members of an upload, so a change to this default also changes the
        // packet size checked below.
        EXPECT_EQ(mc.upload_mask, 0x1FBF02u);
        mc.set_state_feed_freq(100.0f);
    });
    device.host.packets.clear();
    device.run(100ms);
    const auto uploads = device.host.with_id(235);
    ASSERT_FALSE(uploads.empty());
    // board_temp, input_current, dutycycle, speed, input_voltage, fault,
    // position, input_power, timestamp.
    ASSERT_EQ(uploads.back().size(), 1u + 4 * 8 + 1);
    uint32_t timestamp = 0;
    // The timestamp is the last member, so it fills the final four bytes, 30 to 33 of the 34. It
    // is copied out because that position need not be aligned for a uint32_t.
    std::memcpy(&timestamp, uploads.back().data() + uploads.back().size() - 4, 4);
    // Both sides are in milliseconds. The newest upload can be up to one period old, which is 10
    // ms at 100 Hz.
    EXPECT_NEAR(static_cast<double>(timestamp), seconds(device.simulated_time()) * 1000.0, 10.0);
    // The interrupts of a millisecond without the feed's own refreshes.
    device.on_device([](vorn_mc_t& mc) { mc.set_state_feed_freq(0.0f); });
    // At 30 kHz one millisecond brings about 30 control interrupts, enough for the next refresh to
    // have something to average.
    device.run(1ms);
    device.on_device([](vorn_mc_t& mc) {
        // A refresh uses up what the interrupts have gathered. This is why the feed was stopped
        // first, and why the second refresh below finds nothing and reports NaN, which cannot be
        // mistaken for a measured zero.
        mc.refresh_mc_state();
        EXPECT_FALSE(std::isnan(mc.feed.input_current.value()));
        EXPECT_FALSE(std::isnan(mc.feed.input_power.value()));
        // No interrupt since: nothing was measured.
        mc.refresh_mc_state();
        EXPECT_TRUE(std::isnan(mc.feed.input_current.value()));
        EXPECT_TRUE(std::isnan(mc.feed.input_power.value()));
        // System ticks are 100 us long, so ten of them make one millisecond of the timestamp.
        EXPECT_EQ(mc.feed.timestamp, chVTGetSystemTime() / 10);
    });
}

TEST(ActuatorSetpoints, SignsFollowTheGearAndTheUserConvention) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        // A negative gear ratio turns the sign to -1, so the user's 2 A reach the controller as -2
        // A. Inverting the direction as well flips the sign back to +1.
        mc.configuration.gear_ratio = -8.0f;
        EXPECT_EQ(mc.e_to_m_sign(), -1.0f);
        mc.set_current(2.0f, 0.0f);
        EXPECT_FLOAT_EQ(mc.get_controller().iq_setpoint, -2.0f);
        mc.configuration.invert_direction = true;
        EXPECT_EQ(mc.e_to_m_sign(), 1.0f);
        mc.current_limits.rel_min = -4.0f;
        // A negative fraction scales the negative limit: half of 4 A, kept negative, times the
        // sign of +1 gives -2 A. Taking rel_max here would use the wrong limit.
        mc.set_current_rel(-0.5f);
        EXPECT_FLOAT_EQ(mc.get_controller().iq_setpoint, -2.0f);
        mc.release_motor();
        mc.configuration.gear_ratio = 1.0f;
        mc.configuration.invert_direction = false;
        // With single-turn positions the target is reduced to one turn: 370 - 360 = 10 degrees. In
        // multi-turn mode below, the same target passes unchanged.
        mc.set_position_target(370.0f);
        EXPECT_FLOAT_EQ(mc.get_controller().get_position_target(), 10.0f);
        mc.configuration.use_multi_turn_position = true;
        mc.set_position_target(370.0f);
        EXPECT_FLOAT_EQ(mc.get_controller().get_position_target(), 370.0f);
        mc.release_motor();
    });
}

TEST(ActuatorName, AnEmptyNameIsTheUniqueIdInHex) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        const std::string_view name = vorn_mc_t::get_name(mc.get_configuration());
        // The prefix "vorn_mc-" takes 8 characters and the id 24 hex digits. The first 26
        // characters compared below are thus the prefix and 18 zeros.
        EXPECT_EQ(name.size(), 32u);
        EXPECT_EQ(name.substr(0, 26), "vorn_mc-000000000000000000");
        EXPECT_EQ(name.substr(26, 4), "FEFF");
        vorn::vorn_mc_conf_t named = mc.get_configuration();
        // Nine is the length of the text without its terminator. The name returned must stop there
        // and not run on into the rest of the array.
        std::memcpy(named.vorn_name.data(), "left knee", 9);
        EXPECT_EQ(vorn_mc_t::get_name(named), "left knee");
    });
}

TEST(ActuatorReports, TheCommunicationReportNamesTheCanCounters) {
    FirmwareHarness device;
    device.boot();
    device.host.packets.clear();
    device.on_device([](vorn_mc_t& mc) { mc.print_comm_state(); });
    std::vector<std::string> lines;
    for (const auto& packet : device.host.with_id(21)) {
        lines.emplace_back(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1);
    }
    // Must abort the test, not just fail: with fewer than three lines the unsigned indices below
    // would wrap.
    ASSERT_GE(lines.size(), 3u);
    // The CAN counters are the last three lines of the report, so they are addressed from the end,
    // and lines before them may change freely.
    EXPECT_EQ(lines[lines.size() - 3].c_str(), std::string("CAN rx_frame_drop_count: 0"));
    EXPECT_EQ(lines[lines.size() - 2].c_str(), std::string("CAN rx_invalid_crc_count: 0"));
    EXPECT_EQ(lines[lines.size() - 1].c_str(), std::string("CAN rx_multi_frame_drop_count: 0"));
}

TEST(ActuatorReports, TheInterruptTimingsAreTheControllersEach) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        vorn::foc_controller_t& c = mc.foc_instance();
        // Three different values, so that a getter returning a neighbour's duration is caught.
        c.last_adc_meas_duration = 1.5f;
        c.last_tim_update_duration = 2.5f;
        c.last_adc_isr_duration = 3.5f;
        EXPECT_EQ(mc.get_last_adc_meas_duration(), 1.5f);
        EXPECT_EQ(mc.get_last_tim_update_duration(), 2.5f);
        EXPECT_EQ(mc.get_last_adc_isr_duration(), 3.5f);
    });
}

TEST(ActuatorPlantCopy, TheConnectedCopyDrivesTheReadingsUntilDisconnected) {
    FirmwareHarness device;
    device.boot();
    device.on_device([](vorn_mc_t& mc) {
        mc.motor_model().init(vorn::motor_hw_params_t{}, vorn::initial_state_t{}, vorn::env_state_t{});
        // Set after init(), which is handed a default environment. 24 V is well apart from the
        // simulation's 48 V and still inside the supply range, so the reading shows its source
        // without raising a fault.
        mc.motor_model().env.v_supply = vorn::volt_t(24.0f);
        mc.motor_model_connect();
        EXPECT_TRUE(mc.motor_model_connected);
    });
    device.run(100ms);
    device.on_device([](vorn_mc_t& mc) {
        // The copy's 24 V supply, not the simulation's 48 V.
        EXPECT_NEAR(mc.read_input_voltage(), 24.0f, 0.1f);
        EXPECT_EQ(mc.get_fault(), FaultType::NoFault);
        mc.motor_model_disconnect();
        EXPECT_FALSE(mc.motor_model_connected);
        EXPECT_TRUE(mc.is_init_done());
    });
    device.run(10ms);
    // After the disconnect the readings come from the simulation's plant again; 10 ms are enough
    // for fresh samples to replace those of the copy.
    device.on_device([](vorn_mc_t& mc) { EXPECT_NEAR(mc.read_input_voltage(), 48.0f, 0.1f); });
}

TEST(ActuatorCounters, ChargeAndEnergyIntegrateOnlyWhileCurrentFlows) {
    FirmwareHarness device;
    // Switches the heartbeat off, so that no expiry can stop the current while the counters
    // integrate.
    device.configuration.heartbeat_timeout = vorn::millisecond_t(0.0f);
    device.boot();
    device.run(100ms);
    device.on_device([](vorn_mc_t& mc) {
        // 100 ms at rest must leave both counters at exactly zero: with the motor idle, measuring
        // noise may not add up over time.
        EXPECT_EQ(mc.get_charge_drawn(false), 0.0f);
        EXPECT_EQ(mc.get_energy_drawn(false), 0.0f);
        mc.set_current(2.0f, 0.0f);
    });
    device.run(500ms);
    device.on_device([](vorn_mc_t& mc) {
        const float charge = mc.get_charge_drawn(false);
        const float energy = mc.get_energy_drawn(false);
        EXPECT_GT(charge, 0.0f);
        // Drawn from the 48 V supply: watt hours are ampere hours times volts.
        EXPECT_NEAR(energy / charge, 48.0f, 0.5f);
        // Passing true returns the charge and then clears it, so the next read gives 0. The exact
        // comparison relies on nothing being integrated between the calls of one task.
        EXPECT_EQ(mc.get_charge_drawn(true), charge);
        EXPECT_EQ(mc.get_charge_drawn(false), 0.0f);
        mc.release_motor();
    });
}

// The simulated watchdog, reset, unique id, device identification, chrono
// timer and GPIO of the MCU.
#include "fake_actuator.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/chrono_timer.hpp"
#include "mock/mc/hw.gpio.hpp"
#include "mock/mc/mcu_identity.hpp"
#include "mock/mc/reset.hpp"
#include "mock/mc/watchdog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vorn::testing::FakeActuator;
using vorn::testing::message_of;
using vorn::testing::now_us;
using vorn::testing::text_on_fresh_thread;

std::string uid_text(const uint8_t* uid) {
    std::string text;
    char hex[3];
    for (int i = 0; i < 12; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", uid[i]);
        text += hex;
    }
    return text;
}

// What one boot of a test firmware saw.
struct Boot {
    int64_t time_us;
    bool watchdog_reset;
    std::string uid;
};

// Boots, records, then does `then` at 1 ms on the first boot only.
std::function<void()> recording_firmware(std::vector<Boot>& boots, std::function<void()> then) {
    return [&boots, then] {
        boots.push_back({now_us(), watchdog::had_reset(), uid_text(hw::getSTM32_UUID())});
        if (boots.size() == 1) {
            chThdSleepMilliseconds(1);
            then();
        }
        for (;;) {
            chThdSleepMilliseconds(100);
        }
    };
}

TEST(Watchdog, ExpiryAfterInitRebootsWithTheWatchdogResetMarked) {
    std::vector<Boot> boots;
    FakeActuator device(recording_firmware(boots,
                                           [] {
                                               watchdog::init();
                                               watchdog::mock::trigger_watchdog();
                                           }),
                        "wdg");
    device.run(10ms);
    ASSERT_EQ(boots.size(), 2u);
    EXPECT_FALSE(boots[0].watchdog_reset);
    EXPECT_TRUE(boots[1].watchdog_reset);  // re-marked by the device simulation
    EXPECT_EQ(boots[1].time_us, 1000);     // the same simulated time
}

TEST(Watchdog, ExpiryBeforeInitIsAnErrorAndNoReboot) {
    std::vector<Boot> boots;
    FakeActuator device(recording_firmware(boots, [] { watchdog::mock::trigger_watchdog(); }), "wdg");
    EXPECT_EQ(message_of([&] { device.run(10ms); }), "watchdog called when not initialized");
    EXPECT_EQ(boots.size(), 1u);
}

TEST(Watchdog, MarksAreClearedAndSetOnTheCallingThread) {
    EXPECT_EQ(text_on_fresh_thread([] {
                  watchdog::mock::set_was_triggered();
                  const bool marked = watchdog::had_reset();
                  watchdog::clear_reset();
                  if (!marked || watchdog::had_reset()) {
                      throw std::runtime_error("marks wrong");
                  }
                  watchdog::indulgent_context relaxed;
                  watchdog::reload_counter();
              }),
              "(nothing raised)");
}

TEST(Reset, SystemResetRebootsWithoutAWatchdogMarkAndTheUniqueIdStays) {
    for (auto reset : {&NVIC_SystemReset, &Reset_Handler, &recovery_rst_handler}) {
        std::vector<Boot> boots;
        FakeActuator device(recording_firmware(boots, reset), "reset");
        device.run(10ms);
        ASSERT_EQ(boots.size(), 2u);
        EXPECT_FALSE(boots[1].watchdog_reset);
        EXPECT_EQ(boots[1].uid, boots[0].uid);
    }
}

TEST(UniqueId, DevicesTakeSerialBytesInTheOrderTheyFirstAsk) {
    std::vector<Boot> boots[3];
    std::vector<std::unique_ptr<FakeActuator>> devices;
    for (auto& b : boots) {
        devices.push_back(std::make_unique<FakeActuator>(recording_firmware(b, NVIC_SystemReset), "uid"));
        devices.back()->run(10ms);
    }
    // The first device of a process reports ...FEFF00; the others follow.
    const std::string& first = boots[0][0].uid;
    ASSERT_EQ(first.substr(0, 22), "000000000000000000FEFF");
    const int serial = std::stoi(first.substr(22), nullptr, 16);
    for (int i = 0; i < 3; ++i) {
        char expected[3];
        std::snprintf(expected, sizeof expected, "%02X", (serial + i) % 256);
        EXPECT_EQ(boots[i][0].uid, first.substr(0, 22) + expected);
        EXPECT_EQ(boots[i][1].uid, boots[i][0].uid) << "kept across the reboot";
    }
}

TEST(UniqueId, TheSerialByteRepeatsAfter256Devices) {
    std::string first, after;
    for (int i = 0; i <= 256; ++i) {
        std::thread([&] {
            const std::string uid = uid_text(hw::getSTM32_UUID());
            if (i == 0) first = uid;
            if (i == 256) after = uid;
            if (uid_text(hw::getSTM32_UUID()) != uid) after = "changed";
        }).join();
    }
    EXPECT_EQ(after, first);
}

TEST(DeviceIdentification, ReportsTheDeviceCode) {
    EXPECT_EQ(DBGMCU->IDCODE & 0xFFF, 0x033u);
    EXPECT_EQ(DBGMCU->IDCODE, 0xF033u);
}

TEST(ChronoTimer, CountsSimulatedTimeAtTheTickFrequencyOnceStarted) {
    std::vector<uint32_t> ticks;
    FakeActuator device(
        [&] {
            chThdSleepMicroseconds(1000);
            ticks.push_back(chrono_timer::ticks_now());  // not started
            chrono_timer::init();
            ticks.push_back(chrono_timer::ticks_now());  // counts from the simulation's start
            chThdSleepMicroseconds(250);
            ticks.push_back(chrono_timer::ticks_now());
            chThdSleepSeconds(16);
            ticks.push_back(chrono_timer::ticks_now());  // wrapped after 15.3 s
            chrono_timer::deinit();
            ticks.push_back(chrono_timer::ticks_now());
        },
        "chrono");
    device.run(20s);
    // 16.00125 s at 2.8e8 /s is 4480350000 ticks, modulo 2^32.
    EXPECT_THAT(ticks, ElementsAre(0u, 280000u, 350000u, 185382704u, 0u));
}

TEST(ChronoTimer, EachTickBeginsWhereTheTickFrequencyPutsIt) {
    // 7 ticks every 25 ns: tick k begins at the k x 25 / 7th nanosecond,
    // rounded up. The first 2^24 ticks (60 ms) and the ticks around the
    // 32-bit wrap (15.3 s). Exact, so wherever float nanoseconds over a
    // single-precision tick length were exact, the count is the same as theirs.
    for (const int64_t from : {int64_t{1}, (int64_t{1} << 32) - 100}) {
        const int64_t to = from == 1 ? int64_t{1} << 24 : (int64_t{1} << 32) + 100;
        for (int64_t tick = from; tick < to; ++tick) {
            const int64_t first_ns = (tick * 25 + 6) / 7;
            for (const auto& [ns, expected] : {std::pair{first_ns, tick}, std::pair{first_ns - 1, tick - 1}})
                ASSERT_EQ(chrono_timer::ticks_at(ns), static_cast<uint32_t>(expected)) << ns << " ns";
        }
    }
}

TEST(ChronoTimer, PeriodsOfTheControlLoopsCountTheSameTicksAfterHours) {
    // The speed loop's 1 ms and the encoder's 250 us, at the start, at 2^12 s,
    // at two hours and past the system tick's wrap (4.97 days): the counts the
    // firmware takes its control period and encoder speed from.
    for (const int64_t start_s : {0, 4096, 7200, 430'000}) {
        for (const auto& [period_ns, period_ticks] : {std::pair{1'000'000, 280'000u}, std::pair{250'000, 70'000u}}) {
            for (int64_t k = 0; k < 1000; ++k) {
                const int64_t ns = start_s * 1'000'000'000 + k * period_ns + k % 7;
                ASSERT_EQ(chrono_timer::ticks_at(ns + period_ns) - chrono_timer::ticks_at(ns), period_ticks)
                    << "at " << ns << " ns";
            }
        }
    }
}

TEST(Gpio, LedPinsKeepTheirStateAndThePowerStageReportsNoFault) {
    EXPECT_EQ(text_on_fresh_thread([] {
                  hw::init_gpio();
                  hw::turn_on_run_led();
                  hw::turn_on_fault_led();
                  hw::turn_off_fault_led();
                  uint16_t a = 1, b = 2;
                  power_stage::fill_fault_details_async(a, b);
                  if (!vorn::mock::run_led_lit || vorn::mock::fault_led_lit || hw::has_gates_driver_fault() ||
                      power_stage::read_fault_register() != 0 || !power_stage::is_drv_initialized() || a != 0 ||
                      b != 0) {
                      throw std::runtime_error("pins wrong");
                  }
              }),
              "(nothing raised)");
}

}  // namespace

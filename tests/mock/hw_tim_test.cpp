// The simulated PWM and sampling timers: periods from frequencies, the
// interrupt spacing with the carried fraction, centre-aligned counting, the
// bridge states written into the plant, start and stop, and their errors.
#include "mock/mc/hw.tim.hpp"

#include "fake_actuator.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/hw.adc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::testing::FakeActuator;
using vorn::testing::message_of;
using vorn::testing::now_us;

// What the sampling handler saw at each interrupt.
struct Interrupt {
    int64_t time_us;
    bool counting_down;
    bool in_isr;
};

// Each test points this at its own vector from inside its firmware, on the sim thread, because the
// variable is thread-local and a value set on the test's thread would not be seen there. It has to
// be set before the timer starts: the handler uses it without a null check, and the first
// interrupt comes within start().
thread_local std::vector<Interrupt>* recorded = nullptr;

void record_interrupt() {
    // The direction and the interrupt flag are sampled inside the handler, since both describe the
    // moment of the interrupt and cannot be recovered once the run is over.
    recorded->push_back({now_us(), hw::timer::is_counting_down(*hw::timer::TIM_PWM), mock::is_in_interrupt_context});
}

// Gives one value fewer than there are interrupts: times 0, 50, 100 give 50, 50. With none or one
// the result is empty.
std::vector<int64_t> spacings(const std::vector<Interrupt>& interrupts) {
    std::vector<int64_t> out;
    for (size_t i = 1; i < interrupts.size(); ++i) {
        out.push_back(interrupts[i].time_us - interrupts[i - 1].time_us);
    }
    return out;
}

// Runs `firmware` on a fresh test actuator for `duration`; returns the text of
// the error the run ended with, or "".
std::string simulate(const std::function<void()>& firmware, std::chrono::microseconds duration,
                     FakeActuator** device_out = nullptr) {
    // After the firmware body the thread sleeps in an endless loop, so the firmware function does
    // not return and the run is ended by its duration or by an error.
    FakeActuator device(
        [&] {
            firmware();
            for (;;) {
                chThdSleepMilliseconds(100);
            }
        },
        "timer");
    // The device is a local of this function, so the pointer handed out is good only during the
    // run; it is set before the run and cleared before the device is destroyed.
    if (device_out != nullptr) {
        *device_out = &device;
    }
    std::string error = message_of([&] { device.run(duration); });
    // message_of() reports a run without an error by this text. Turning it into "" keeps the
    // result distinct from any expected message in the misuse table.
    if (error == "(nothing raised)") {
        error.clear();
    }
    if (device_out != nullptr) {
        *device_out = nullptr;
    }
    return error;
}

TEST(HwTimer, InitSetsThePeriodFromTheFrequencyTruncated) {
    struct Case {
        float hz;
        uint32_t arr;
        float period_us;
    };
    // The expected values fit 275 counts per microsecond. At 30 kHz, 275,000,000 / 30,000 is
    // 9166.67, cut to 9166, and the period is worked out from the cut value: 9166 / 275 = 33.33091
    // us rather than 33.33333 us.
    const std::vector<Case> cases = {{20000.0f, 13750, 50.0f},
                                     {30000.0f, 9166, 33.33091f},
                                     {16000.0f, 17187, 62.498184f},
                                     {10000.0f, 27500, 100.0f}};
    for (const Case& c : cases) {
        uint32_t arr = 0, samp_arr = 0;
        float period = 0;
        bool centre = false;
        simulate(
            [&] {
                // Results are copied into the test's locals while the firmware runs, because the
                // registers belong to the device and simulate() destroys it before the checks
                // below are reached.
                hw::timer::init(c.hz, true, false);
                arr = hw::timer::TIM_PWM->ARR;
                samp_arr = hw::timer::TIM_SAMP->ARR;
                period = hw::timer::get_pwm_period();
                centre = hw::timer::TIM_PWM->centre_aligned;
            },
            1ms);
        EXPECT_EQ(arr, c.arr) << c.hz;
        EXPECT_FLOAT_EQ(period, c.period_us) << c.hz;
        EXPECT_EQ(samp_arr, 65535u);
        EXPECT_TRUE(centre);
    }
}

TEST(HwTimer, InterruptsComeAtThePeriodTruncatedWithTheFractionCarried) {
    struct Case {
        uint32_t arr;
        std::vector<int64_t> spacings;
    };
    // The part of the period below a microsecond is added to the next spacing. For 9166 the period
    // is 33.3309 us, so the fractions add up to 0.33, 0.66, 0.99 and then 1.32: the fourth spacing
    // is 34 and 0.32 is carried on. For 17187 the sum first passes 1 at the third spacing, hence
    // 62, 62, 63.
    const std::vector<Case> cases = {
        {13750, {50, 50, 50, 50, 50, 50}},  // 20 kHz
        {9166, {33, 33, 33, 34, 33, 33}},   // 30 kHz: 33.3309 us
        {17188, {62, 63, 62, 63, 62, 63}},  // 62.5018 us
        {17187, {62, 62, 63, 62, 63, 62}},  // 62.4982 us
    };
    for (const Case& c : cases) {
        std::vector<Interrupt> interrupts;
        simulate(
            [&] {
                recorded = &interrupts;
                hw::timer::init(20000.0f, true, false);
                // Replaces the top that init() derived from 20 kHz, so each case sets its exact
                // count instead of one rounded from a frequency.
                hw::timer::update_samp_top(0, c.arr);
                hw::timer::enable_samp_interrupt(&record_interrupt);
                // Starting at 1000 us rather than at 0 shows that the interrupts are timed from
                // start() and not from the beginning of the simulation.
                chThdSleepMicroseconds(1000);
                hw::timer::start();
            },
            1400us);
        // Six spacings need seven interrupts. The slowest case reaches its seventh at about 1375
        // us, just inside the 1400 us run. The check must stop the test when there are fewer, as
        // resize() would otherwise pad the vector with zeroed entries.
        ASSERT_GE(interrupts.size(), 7u) << c.arr;
        interrupts.resize(7);
        EXPECT_EQ(interrupts.front().time_us, 1000) << "the first interrupt comes at the start";
        EXPECT_EQ(spacings(interrupts), c.spacings) << c.arr;
    }
}

TEST(HwTimer, TheFirstInterruptRunsBeforeStartReturnsAndTheDirectionAlternates) {
    std::vector<Interrupt> interrupts;
    size_t seen_at_start_return = 0;
    FakeActuator* device = nullptr;
    simulate(
        [&] {
            recorded = &interrupts;
            hw::timer::init(20000.0f, true, false);
            hw::timer::enable_samp_interrupt(&record_interrupt);
            hw::timer::start();
            // Read straight after start() with no sleep between, so the one interrupt counted here
            // can only have run within the call.
            seen_at_start_return = interrupts.size();
        },
        1000us, &device);
    EXPECT_EQ(seen_at_start_return, 1u);
    ASSERT_EQ(interrupts.size(), 20u);  // 0, 50, ..., 950 us: the run pauses on reaching 1000 us
    for (size_t i = 0; i < interrupts.size(); ++i) {
        EXPECT_EQ(interrupts[i].time_us, static_cast<int64_t>(50 * i));
        // The first interrupt, at 0 us, sees the timer counting down and the next sees it counting
        // up, so one up-and-down cycle spans two interrupts, 100 us at this setting.
        EXPECT_EQ(interrupts[i].counting_down, i % 2 == 0) << i;
        EXPECT_TRUE(interrupts[i].in_isr);
    }
}

TEST(HwTimer, EveryInterruptMarksASampleReadyAndTheAdcPathRunsOnlyOnceInitialised) {
    struct Counts {
        int regular = 0;
        int injected = 0;
    };
    // The ADC handlers are lambdas without captures, so they reach the counters through this
    // pointer. It is thread-local and therefore set inside the firmware, on the thread that runs
    // the handlers.
    static thread_local Counts* counts = nullptr;
    Counts seen;
    uint64_t samples_before_adc = 0;
    uint64_t samples_total = 0;
    int regular_at_end = 0;
    std::array<uint16_t, 3> currents{};
    FakeActuator device(
        [&] {
            counts = &seen;
            // Thread-local storage keeps the adapter alive after the firmware function returns,
            // which matters because the device holds a pointer to it from the next line on.
            thread_local vorn::ADCAdapter adapter;
            FakeActuator::current().adc = &adapter;
            FakeActuator::current().model.currents = {1.0f, 0.0f, -1.0f};
            hw::timer::init(20000.0f, true, false);
            hw::timer::start();
            chThdSleepMicroseconds(500);  // interrupts at 0, 50, ..., 500 us
            samples_before_adc = FakeActuator::current().samples_ready.load();
            // The interrupt due at 500 us is given up for the stop: it marks no sample, or the
            // total taken later would exceed the handler calls by one.
            hw::timer::stop();
            hw::adc::set_adc_interrupt_handlers([] { ++counts->regular; }, [] { ++counts->injected; });
            hw::adc::init(adapter, false);
            // The second start comes at 500 us, so its interrupts fall at 500, 550, ..., 950 us:
            // ten samples and ten calls of each handler. The one due at 1000 us has not run when
            // the sleeper reads the counts.
            hw::timer::start();
            chThdSleepMicroseconds(500);
            currents = {adapter.getInjADCCurrent_U(), adapter.getInjADCCurrent_V(), adapter.getInjADCCurrent_W()};
            samples_total = FakeActuator::current().samples_ready.load();
            regular_at_end = seen.regular;
            // The interrupt due at this instant would run after the run has
            // ended, while the test reads the counts.
            hw::timer::stop();
        },
        "timer");
    device.run(2ms);
    EXPECT_EQ(samples_before_adc, 10u);  // at 500 us the sleeper resumes first
    EXPECT_EQ(regular_at_end, static_cast<int>(samples_total - samples_before_adc));
    EXPECT_EQ(regular_at_end, 10);
    EXPECT_EQ(seen.injected, seen.regular);
    // Zero current reads 2048 and one ampere moves the reading by 124 counts, downwards for a
    // positive current: 1 A gives 1924 and -1 A gives 2172.
    EXPECT_EQ(currents, (std::array<uint16_t, 3>{1924, 2048, 2172}));
}

TEST(HwTimer, StopEndsTheInterruptsWithinOnePeriodAndStartWorksAgain) {
    std::vector<Interrupt> interrupts;
    int64_t stopped_at = 0;
    simulate(
        [&] {
            recorded = &interrupts;
            hw::timer::init(20000.0f, true, false);
            hw::timer::enable_samp_interrupt(&record_interrupt);
            hw::timer::start();
            chThdSleepMicroseconds(120);
            // stop() blocks until the timer's fiber has seen the request. Asked at 120 us, it
            // returns at 150 us, and the interrupt that was due then is not delivered.
            hw::timer::stop();
            stopped_at = now_us();
            EXPECT_FALSE(hw::timer::is_started());
            chThdSleepMicroseconds(1000);
            // Runs at 150 + 1000 = 1150 us and brings an interrupt at once. The next would be due
            // at 1200 us, where the run ends, so just one more time is recorded.
            hw::timer::start();
        },
        1200us);
    EXPECT_EQ(stopped_at, 150);  // the fiber sees the request at its next wake-up
    std::vector<int64_t> times;
    for (const Interrupt& i : interrupts) {
        times.push_back(i.time_us);
    }
    EXPECT_THAT(times, ::testing::ElementsAre(0, 50, 100, 1150));
}

TEST(HwTimer, MisuseRaisesClearErrors) {
    // Each entry pairs a firmware body with the exact error text its run must end with. Every body
    // gets a fresh device, so the order of the entries does not matter.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] {
             hw::timer::init(20000.0f, true, false);
             hw::timer::start();
             hw::timer::start();
         },
         "timer already started"},
        {[] { hw::timer::deinit(); }, "stop when not running"},
        {[] { hw::timer::stop(); }, "stop when not running"},
        {[] { hw::timer::init(0.0f, true, false); }, "PWM frequency out of range: 0 Hz"},
        {[] { hw::timer::init(-1.0f, true, false); }, "PWM frequency out of range: -1 Hz"},
        {[] { hw::timer::start(); }, "the PWM timer's period is 0: the timer interrupts cannot run"},
        {[] {
             hw::timer::init(20000.0f, true, false);
             // The handler first runs inside start(), so this error already arises during the
             // start call below, without any sleep.
             hw::timer::enable_samp_interrupt([] { hw::timer::stop(); });
             hw::timer::start();
         },
         "the timer cannot be stopped from an interrupt handler"},
        {[] {
             hw::timer::start_pwm();
             hw::timer::enable_single_bridge(hw::timer::U);
         },
         "the PWM period in effect is 0: set the timer's period before driving a bridge"},
        // Duties taken with a period are not driven on once the period is gone.
        {[] {
             hw::timer::init(20000.0f, true, false);
             hw::timer::start_pwm();
             hw::timer::update_duty(1375, 6875, 13750);
             hw::timer::apply_preloaded_settings();
             hw::timer::update_samp_top(0, 0);
             hw::timer::apply_preloaded_settings();
         },
         "the PWM period in effect is 0: set the timer's period before driving a bridge"},
    };
    for (const auto& [firmware, message] : cases) {
        // A body that raises nothing yields "" and so fails the comparison. The error has to come
        // within the first simulated millisecond.
        EXPECT_EQ(simulate(firmware, 1ms), message);
    }
}

TEST(HwTimer, BridgeStatesFollowThePwmSwitchesAndTheRegistersInEffect) {
    FakeActuator* device = nullptr;
    std::vector<std::array<float, 3>> bridges;
    std::vector<std::array<float, 3>> enables;
    std::array<uint32_t, 3> samp{};
    simulate(
        [&] {
            vorn::testing::FakePlant& model = FakeActuator::current().model;
            // Copies both arrays after each step, as the model is changed in place by the calls
            // that follow. NaN in a bridge stands for a leg that is not driven, and it goes with
            // an enable of 0.
            const auto snapshot = [&] {
                bridges.push_back(model.bridges);
                enables.push_back(model.enables);
            };
            hw::timer::init(20000.0f, true, false);
            hw::timer::update_duty(1375, 6875, 13750);
            hw::timer::apply_preloaded_settings();  // PWM off
            snapshot();
            // Switching PWM on enables all legs but leaves them at duty 0; the compare values set
            // earlier reach the plant only with the next apply: 1375, 6875 and 13750 of 13750 give
            // 0.1, 0.5 and 1.0.
            hw::timer::start_pwm();
            snapshot();
            hw::timer::apply_preloaded_settings();
            snapshot();
            // The enables are read as well as written: a leg disabled in the model becomes NaN at
            // the next apply, while the other two keep their duties.
            model.enables[2] = 0.0f;
            hw::timer::apply_preloaded_settings();
            snapshot();
            // Leaves V at its duty of 0.5 and disables U and W. full_brake() below then enables
            // all three again at duty 0, including the leg disabled by hand.
            hw::timer::enable_single_bridge(hw::timer::V);
            snapshot();
            hw::timer::full_brake();
            snapshot();
            hw::timer::stop_pwm();
            snapshot();
            // The compare value is a byte: a wider value is cut to its low byte, 0x34.
            hw::timer::update_samp_top(static_cast<uint8_t>(0x1234), 13750);
            samp = {hw::timer::TIM_SAMP->CCR1, hw::timer::TIM_SAMP->CCR2, hw::timer::TIM_SAMP->CCR3};
        },
        1ms, &device);
    const float nan = std::nanf("");
    // NaN never compares equal to itself, so comparing the arrays with == would fail for every
    // undriven leg; two NaNs count as a match here.
    const auto same = [](const std::array<float, 3>& a, const std::array<float, 3>& b) {
        for (int k = 0; k < 3; ++k) {
            if (!(a[k] == b[k] || (std::isnan(a[k]) && std::isnan(b[k])))) {
                return false;
            }
        }
        return true;
    };
    const std::vector<std::array<float, 3>> expected_bridges = {
        {nan, nan, nan}, {0, 0, 0}, {0.1f, 0.5f, 1.0f}, {0.1f, 0.5f, nan}, {nan, 0.5f, nan}, {0, 0, 0}, {nan, nan, nan},
    };
    const std::vector<std::array<float, 3>> expected_enables = {
        {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 0}, {1, 1, 1}, {0, 0, 0},
    };
    ASSERT_EQ(bridges.size(), expected_bridges.size());
    for (size_t i = 0; i < bridges.size(); ++i) {
        EXPECT_TRUE(same(bridges[i], expected_bridges[i])) << "step " << i;
        EXPECT_TRUE(same(enables[i], expected_enables[i])) << "step " << i;
    }
    // Only the low 8 bits reach the sampling compare values 1 and 3.
    EXPECT_EQ(samp, (std::array<uint32_t, 3>{0x34, 0, 0x34}));
}

// The legs' duties follow every change of a compare value or of the period,
// and stay as they are while neither changes.
TEST(HwTimer, AppliedDutiesFollowEachChangeOfTheComparesOrThePeriod) {
    std::vector<std::array<float, 3>> bridges;
    std::vector<float> periods;
    simulate(
        [&] {
            vorn::testing::FakePlant& model = FakeActuator::current().model;
            const auto apply = [&] {
                hw::timer::apply_preloaded_settings();
                bridges.push_back(model.bridges);
                periods.push_back(hw::timer::get_pwm_period());
            };
            hw::timer::init(20000.0f, true, false);  // top 13750
            hw::timer::start_pwm();
            hw::timer::update_duty(1375, 6875, 13750);
            apply();
            // A second apply with nothing changed must give the same duties and period again.
            apply();
            // Doubling the top halves the duties although no compare value changed: 1375 / 27500 =
            // 0.05, 6875 / 27500 = 0.25 and 13750 / 27500 = 0.5. The PWM period doubles with it,
            // from 50 to 100 us.
            hw::timer::update_samp_top(0, 27500);
            apply();
            hw::timer::update_duty(1375, 13750, 0);
            apply();
            // Going back to the first top doubles the duties just set: 13750 of 27500 was 0.5 and
            // is now 1.0, while 0 stays 0.
            hw::timer::update_samp_top(0, 13750);
            apply();
        },
        1ms);
    const std::vector<std::array<float, 3>> expected = {
        {0.1f, 0.5f, 1.0f}, {0.1f, 0.5f, 1.0f}, {0.05f, 0.25f, 0.5f}, {0.05f, 0.5f, 0.0f}, {0.1f, 1.0f, 0.0f},
    };
    EXPECT_EQ(bridges, expected);
    EXPECT_EQ(periods, (std::vector<float>{50.0f, 50.0f, 100.0f, 100.0f, 50.0f}));
}

// The roles name fixed register blocks, as on the MCU; each device has its
// own, all zero at its start, whatever another device wrote into its own.
TEST(HwTimer, EachDeviceStartsWithItsOwnRegistersAtZero) {
    struct Registers {
        uint32_t pwm_arr, pwm_ccr1, pwm_ccr3, samp_ccr1, samp_ccr3;
        bool operator==(const Registers&) const = default;
    };
    // To be called from within a firmware body, where the register names lead to the running
    // device's own block.
    auto read = [] {
        return Registers{hw::timer::TIM_PWM->ARR, hw::timer::TIM_PWM->CCR1, hw::timer::TIM_PWM->CCR3,
                         hw::timer::TIM_SAMP->CCR1, hw::timer::TIM_SAMP->CCR3};
    };
    Registers first{}, second{};
    simulate(
        [&] {
            hw::timer::init(20000.0f, true, false);
            // The fourth argument goes to both sampling compare values, 1 and 3. The values are
            // read back without an apply, so the register writes themselves take effect at once.
            hw::timer::update_duty_samp(1, 2, 3, 4);
            first = read();
        },
        1ms);
    simulate([&] { second = read(); }, 1ms);
    EXPECT_EQ(first, (Registers{13750, 1, 3, 4, 4}));
    EXPECT_EQ(second, (Registers{0, 0, 0, 0, 0}));
}

TEST(HwTimer, InitAndDeinitSwitchSynchronisedSamplingWhenTheSimulationAllowsIt) {
    for (bool allowed : {true, false}) {
        // Both flags start opposite to what the allowed case expects, so a firmware that ends
        // early cannot pass unnoticed; in the other case after_deinit alone guards against that.
        bool after_init = false;
        bool after_deinit = true;
        FakeActuator device(
            [&] {
                FakeActuator& self = FakeActuator::current();
                hw::timer::init(20000.0f, true, false);
                after_init = self.sync_sampling;
                hw::timer::start();
                // Called on a running timer, since deinit() stops it itself and raises an error
                // when it is not running.
                hw::timer::deinit();
                after_deinit = self.sync_sampling;
            },
            "timer");
        // Set before the run, so that the firmware's init() already finds the permission in place.
        device.sync_sampling_allowed = allowed;
        device.run(1ms);
        EXPECT_EQ(after_init, allowed);
        EXPECT_FALSE(after_deinit);
    }
}

TEST(HwTimer, AStoppedTimerLetsTheWorldAdvanceInPiecesOfAtMostOnePeriod) {
    FakeActuator* device = nullptr;
    uint64_t steps_while_stopped = 0;
    simulate(
        [&] {
            FakeActuator& self = FakeActuator::current();
            self.model.motor_speed = 1000.0f;
            hw::timer::init(30000.0f, true, false);
            // Taken after init(), so that only the steps made during the sleep are counted. The
            // timer is never started here; its period alone limits the pieces.
            const uint64_t before = self.model.steps;
            chThdSleepMicroseconds(1000);  // one step of 1 ms
            steps_while_stopped = self.model.steps - before;
            EXPECT_LE(self.longest_piece_us, hw::timer::get_pwm_period());
            // 1000 rpm for 1 ms is 6 degrees.
            EXPECT_NEAR(self.model.motor_pos, 6.0, 1e-4);
        },
        2ms, &device);
    // Thirty pieces of 33.33 us cover only 999.93 us, so a short thirty-first is needed to reach
    // the full millisecond.
    EXPECT_EQ(steps_while_stopped, 31u);  // ceil(1000 / 33.33)
}

}  // namespace

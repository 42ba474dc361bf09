// The firmware's hardware helpers: dead time, timer top, chrono elapsed time,
// the LED PWM and its gamma table, the conversion of plant values into ADC
// counts, the offset calibration and the register dump.
#include "mc/hw/chrono_timer.hpp"
#include "mc/hw/hw.adc.common.hpp"
#include "mc/hw/hw.tim.common.hpp"
#include "mc/hw/ledpwm.hpp"
#include "mc/threads/printer.hpp"

#include "tests/mock/fake_actuator.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/hw.gpio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::testing::FakeActuator;
using vorn::testing::FakePlant;
using vorn::testing::message_of;

// The low byte holds the STM32 dead-time code, whose step grows with the range. At 275 MHz 200 ns
// are 55 ticks, stored directly as 0x37. 500 ns are 137.5 ticks: in steps of two, 68 - 64 = 4
// gives 0x84. 1000 ns are 275 ticks: in steps of eight, 34 - 32 = 2 gives 0xC2. 3700 ns reach the
// end of the scale, 0xFF.
TEST(DeadTime, RegisterSettingsAt275MHz) {
    const std::vector<std::pair<float, uint32_t>> cases = {
        {0.0f, 0x00},          {200.0f, 0x37},        {500.0f, 0xFFFFFF84},
        {1000.0f, 0xFFFFFFC2}, {2000.0f, 0xFFFFFFE2}, {3700.0f, 0xFFFFFFFF},
    };
    for (const auto& [ns, reg] : cases) {
        EXPECT_EQ(hw::timer::calculate_DTG_reg(ns, 2.75e8f), reg) << ns << " ns";
    }
    EXPECT_EQ(hw::timer::calculate_DTG_reg(1000.0f, 2.75e8f) & 0xFF, 0xC2u);
}

// The top is 275 MHz divided by the frequency: 30 kHz gives 9166.67, rounded to 9167.
TEST(TimerTop, FrequenciesRoundToTheNearestTop) {
    EXPECT_EQ(hw::timer::freq_to_top(16000.0f), 17188u);  // 17187.5, where init truncates to 17187
    EXPECT_EQ(hw::timer::freq_to_top(20000.0f), 13750u);
    EXPECT_EQ(hw::timer::freq_to_top(30000.0f), 9167u);
    EXPECT_EQ(message_of([] { hw::timer::freq_to_top(0.0f); }), "frequency out of the timer's range: 0 Hz");
    // NaN compares false with everything, so the range check has to be written in a way that
    // refuses it too.
    EXPECT_EQ(message_of([] { hw::timer::freq_to_top(std::nanf("")); }), "frequency out of the timer's range: nan Hz");
}

// Unsigned subtraction makes the wrap harmless: 0x10 - 0xFFFFFFF0 is 0x20, so 32 ticks, given in
// microseconds. The result is unambiguous only for spans shorter than one full turn of the 32-bit
// count.
TEST(ChronoTimer, ElapsedTimeIsTakenAcrossTheWrapOfTheTickCount) {
    EXPECT_FLOAT_EQ(chrono_timer::time_elapsed(0xFFFFFFF0u, 0x10u), 32.0f / 2.8e8f * 1e6f);
    EXPECT_FLOAT_EQ(chrono_timer::time_elapsed(0, 280000), 1000.0f);
    EXPECT_EQ(chrono_timer::tick_frequency, 2.8e8f);
}

TEST(ChronoTimer, AStopWatchMeasuresSimulatedTime) {
    float measured = 0, first_lap = 0;
    FakeActuator device(
        [&] {
            chrono_timer::init();
            chrono_timer::StopWatch watch;
            chThdSleepMicroseconds(250);
            // Returns the lap and starts the next one at the same moment, so the later reading is
            // 2000 us and not 2250.
            first_lap = watch.time_elapsed_reset();
            chThdSleepMilliseconds(2);
            measured = watch.time_elapsed();
        },
        "chrono");
    device.run(5ms);
    // 0.01 us is just under three ticks of the 280 MHz count.
    EXPECT_NEAR(first_lap, 250.0f, 0.01f);
    EXPECT_NEAR(measured, 2000.0f, 0.01f);
}

TEST(LedPwm, GammaMakesIntensitiesLookLinear) {
    ledpwm::init();
    for (int i = 0; i <= 13; ++i) {
        EXPECT_EQ(ledpwm::gamma_entry(i), 0) << i;
    }
    EXPECT_EQ(ledpwm::gamma_entry(14), 1);
    EXPECT_EQ(ledpwm::gamma_entry(100), 43);
    EXPECT_EQ(ledpwm::gamma_entry(199), 198);
    EXPECT_EQ(ledpwm::gamma_entry(200), 200);
    // Values outside 0 to 1 are clamped to the nearer end, and NaN turns the LED off instead of
    // reaching the table as an index.
    const std::vector<std::pair<float, int>> intensities = {{0.5f, 43},  {-1.0f, 0}, {1.5f, 200},
                                                            {1.0f, 200}, {0.0f, 0},  {std::nanf(""), 0}};
    for (const auto& [x, level] : intensities) {
        ledpwm::set_intensity(ledpwm::run_led, x);
        EXPECT_EQ(ledpwm::level(ledpwm::run_led), level) << x;
    }
    EXPECT_EQ(message_of([] { ledpwm::set_intensity(ledpwm::LedType{2}, 1.0f); }), "no such LED: 2");
}

TEST(LedPwm, ALevelLightsTheLedForThatManyOf200Interrupts) {
    ledpwm::init();
    ledpwm::set_intensity(ledpwm::run_led, 0.5f);
    ledpwm::led_on(ledpwm::fault_led);
    int run_on = 0, fault_on = 0;
    // One whole PWM cycle of 200 calls, so the sums do not depend on where in the cycle the
    // counter stands at the start.
    for (int i = 0; i < 200; ++i) {
        ledpwm::update_pwm();
        run_on += vorn::mock::run_led_lit;
        fault_on += vorn::mock::fault_led_lit;
    }
    EXPECT_EQ(run_on, 43);
    EXPECT_EQ(fault_on, 200);
    ledpwm::led_off(ledpwm::fault_led);
    // Switching off only sets the level; the pin follows with the next interrupt.
    ledpwm::update_pwm();
    EXPECT_FALSE(vorn::mock::fault_led_lit);
}

TEST(AdcMockValues, PlantValuesBecomeCountsThroughTheOffsets) {
    vorn::ADCAdapter adc;
    // Only the V channel gets an offset, so the 10 counts must show up in its terminal voltage and
    // nowhere else.
    adc.voltage_offsets.offset_v = 10;
    FakePlant plant;
    plant.currents = {1.0f, -1.0f, 100.0f};
    plant.v_term = {24.0f, 0.0f, -5.0f};
    plant.bus_voltage = 48.0f;
    plant.winding_temp = 25.0f;
    plant.board_mcu_temp = 100.0f;
    // Converts the whole plant state at once. For 1 A the shunt and amplifier give 0.002 x 50 =
    // 0.1 V, which is 124 counts.
    hw::adc::update_mock_values(adc, vorn::mock::analog_inputs_of(plant));
    // Currents: -I x 2 mohm x 50 x 4095 / 3.3 V around mid-scale; into the
    // phase reads low, and 100 A clamps at 0.
    EXPECT_EQ(adc.getInjADCCurrent_U(), 2048 - 124);
    EXPECT_EQ(adc.getInjADCCurrent_V(), 2048 + 124);
    EXPECT_EQ(adc.getInjADCCurrent_W(), 0);
    // Voltages: V / 18.727272 x 4095 / 3.3.
    EXPECT_EQ(adc.group(0)[0], 1590);  // 1590.29
    // V is at 0 V, so only its offset is left.
    EXPECT_EQ(adc.group(1)[0], 10);
    EXPECT_EQ(adc.group(2)[0], 0);     // -331 clamps
    EXPECT_EQ(adc.group(1)[2], 3181);  // 3180.58
    // NTC: 10 kohm at 25 C reads half scale, rounded away from zero.
    EXPECT_EQ(adc.group(0)[3], 2048);
    // The board temperature is read in group 2 and the winding temperature in group 0, both
    // through the same conversion.
    EXPECT_EQ(adc.group(2)[3], hw::adc::ntc_counts(100.0f));
    EXPECT_EQ(hw::adc::ntc_counts(100.0f), 330);  // R = 877.3 ohm
}

// One adapter converts a sequence of plant states that repeat, alternate and
// change by a float's step: every state reads what converting it alone gives.
// Voltages: V / 18.727272 x 4095 / 3.3, rounded, plus the channel's offset.
TEST(AdcMockValues, RepeatedAndChangingInputsReadAsTheirOwnConversion) {
    // One step of the sequence: the plant's inputs, the V offset and the counts expected from
    // them. The temperature counts are compared with ntc_counts directly and need no field.
    struct state_t {
        std::array<float, 3> v_term;
        float bus;
        float winding;
        float mcu;
        uint16_t offset_v;
        std::array<uint16_t, 3> terminal_counts;
        uint16_t bus_counts;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The next float above 37, the smallest change an input can make; it must still be treated as
    // a different value.
    const float warmer = std::nextafter(37.0f, 100.0f);
    // The order matters: values return after a change, and single inputs change while others stay,
    // so a count left over from an earlier state would be noticed. A NaN bus voltage reads 0, and
    // the state after it must read normally again. The V offset moves only the V terminal: 1590 +
    // 40 = 1630.
    const state_t states[] = {
        {{24.0f, 24.0f, 24.0f}, 48.0f, 25.0f, 30.0f, 0, {1590, 1590, 1590}, 3181},
        {{0.0f, 0.0f, 0.0f}, 48.0f, 25.0f, 30.0f, 0, {0, 0, 0}, 3181},  // the legs low
        {{24.0f, 24.0f, 24.0f}, 48.0f, 25.0f, 30.0f, 0, {1590, 1590, 1590}, 3181},
        {{24.0f, 24.0f, 24.0f}, 48.0f, warmer, 30.0f, 0, {1590, 1590, 1590}, 3181},
        {{24.0f, 24.0f, 24.0f}, 48.0f, 37.0f, 30.0f, 0, {1590, 1590, 1590}, 3181},  // a float's step apart
        {{24.0f, 24.0f, 24.0f}, 48.0f, 37.01f, 30.0f, 0, {1590, 1590, 1590}, 3181},
        {{12.0f, 0.0f, 24.0f}, 48.0f, 37.01f, 30.0f, 0, {795, 0, 1590}, 3181},    // three voltages, two kept
        {{12.0f, 0.0f, 24.0f}, 48.0f, 37.01f, 30.0f, 40, {795, 40, 1590}, 3181},  // another offset on V
        {{24.0f, 24.0f, 24.0f}, 47.5f, -0.0f, 0.0f, 40, {1590, 1630, 1590}, 3147},
        {{24.0f, 24.0f, 24.0f}, nan, nan, 0.0f, 40, {1590, 1630, 1590}, 0},
        {{24.0f, 24.0f, 24.0f}, 48.0f, 25.0f, 30.0f, 0, {1590, 1590, 1590}, 3181},
    };
    vorn::ADCAdapter adc;
    FakePlant plant;
    for (size_t i = 0; i < std::size(states); ++i) {
        const state_t& state = states[i];
        plant.v_term = state.v_term;
        plant.bus_voltage = state.bus;
        plant.winding_temp = state.winding;
        plant.board_mcu_temp = state.mcu;
        // Has to be set before the update, because the offset is added during the conversion.
        adc.voltage_offsets.offset_v = state.offset_v;
        hw::adc::update_mock_values(adc, vorn::mock::analog_inputs_of(plant));
        const std::array<uint16_t, 3> terminal = {adc.group(0)[0], adc.group(1)[0], adc.group(2)[0]};
        EXPECT_EQ(terminal, state.terminal_counts) << "state " << i;
        EXPECT_EQ(adc.group(1)[2], state.bus_counts) << "state " << i;
        EXPECT_EQ(adc.group(0)[3], hw::adc::ntc_counts(state.winding)) << "state " << i;
        EXPECT_EQ(adc.group(2)[3], hw::adc::ntc_counts(state.mcu)) << "state " << i;
    }
}

TEST(AdcCalibration, MeasuresTheOffsetsOverTheTimerInterruptsAndRestoresTheHandlers) {
    // The handler lambda captures nothing, so its counter needs static storage.
    static thread_local int control_calls = 0;
    int control_calls_after = 0;
    std::array<uint16_t, 3> offsets{};
    std::array<uint16_t, 3> readings{};
    bool calibrated = false;
    int control_during_calibration = -1;
    std::string refused;
    FakeActuator device(
        [&] {
            // The actuator below keeps a pointer to this adapter, so it must live as long as the
            // firmware's thread.
            thread_local vorn::ADCAdapter adc;
            FakeActuator& self = FakeActuator::current();
            self.adc = &adc;
            self.model.currents = {0.5f, 0.0f, -0.5f};
            // Done before the timer starts, because a running timer makes this call raise an
            // error.
            hw::adc::set_adc_interrupt_handlers([] { ++control_calls; }, nullptr);
            hw::adc::init(adc, false);
            hw::timer::init(20000.0f, true, false);
            // Calibration counts timer interrupts and would wait for ever without them, so it
            // refuses to begin while the timer stands still.
            refused = message_of([&] { adc.calibrate_phase_adc_offsets(4000); });
            hw::timer::start();
            refused += " / " + message_of([] { hw::adc::set_adc_interrupt_handlers(nullptr, nullptr); });
            const int before = control_calls;
            // Swaps its own sampling handler in for the control handler, averages 4000 readings
            // and puts the control handler back, so control code does not run on uncalibrated
            // readings.
            adc.calibrate_phase_adc_offsets(4000);
            // 4000 interrupts later, only the restart after it ran the
            // control handler.
            control_during_calibration = control_calls - before;
            offsets = {adc.current_offsets.offset_u, adc.current_offsets.offset_v, adc.current_offsets.offset_w};
            calibrated = adc.current_offsets.calibrated;
            // Two periods of the 20 kHz timer, enough for new readings that use the measured
            // offsets.
            chThdSleepMicroseconds(100);
            readings = {adc.getInjADCCurrent_U(), adc.getInjADCCurrent_V(), adc.getInjADCCurrent_W()};
            control_calls_after = control_calls;
            // Keeps the firmware's thread, and so the adapter the actuator points to, alive until
            // the run ends.
            for (;;) {
                chThdSleepMilliseconds(100);
            }
        },
        "calibration");
    device.run(1s);
    EXPECT_EQ(refused,
              "pwm timer must be started before calibrating offsets / timer should be stopped when updating handlers");
    EXPECT_EQ(control_during_calibration, 1);
    EXPECT_GT(control_calls_after, 2);  // the control handler is back
    // The readings of +-0.5 A around mid-scale (2048 -+ 62) average to the
    // offsets they were made with.
    EXPECT_EQ(offsets, (std::array<uint16_t, 3>{1986, 2048, 2110}));
    EXPECT_TRUE(calibrated);
    // The fake chip centres its readings on the stored offsets, so the same 0.5 A appears as
    // another 62 counts beyond them: 1986 - 62 = 1924.
    EXPECT_EQ(readings, (std::array<uint16_t, 3>{1986 - 62, 2048, 2110 + 62}));
}

// Samples are gathered as sums with a count: 1 and 2 on U leave sum_u at 3. A reset clears both,
// so a new calibration does not inherit earlier samples.
TEST(AdcCalibration, MeansAreRoundedToNearest) {
    vorn::phase_adc_offsets_t offsets;
    offsets.add_adc_sample(1, 2, 3);
    offsets.add_adc_sample(2, 2, 4);
    EXPECT_EQ(offsets.count, 2u);
    EXPECT_EQ(offsets.sum_u, 3);
    offsets.reset();
    EXPECT_EQ(offsets.count, 0u);
    EXPECT_EQ(offsets.sum_w, 0);
    EXPECT_FALSE(offsets.calibrated);
}

// A packet sender that keeps the texts of AsciiProtocol packets.
struct TextSink : vorn::PacketSender {
    std::vector<std::string> texts;
    bool send_packet(const std::byte* data, size_t size) override {
        // Checked on every packet, since the text kept below no longer contains the type byte.
        EXPECT_EQ(data[0], std::byte{21});
        texts.emplace_back(reinterpret_cast<const char*>(data + 1), size - 1);
        return true;
    }
};

TEST(TimerState, PrintsTheRegistersThroughTheConsole) {
    TextSink sink;
    FakeActuator device(
        [&] {
            thread_local comm::Printer printer(sink);
            // Must come before print_state, whose lines go through the device's console and would
            // otherwise be dropped.
            vorn::comm::set_console_printer(&printer);
            hw::timer::init(20000.0f, true, false);
            // Three duty values and the voltage sample point, in timer ticks. With a top of 13750,
            // 1375 is a duty of 0.1 or 5 us, 2 is 0.000145, and sample point 4 is 0.0145 us,
            // printed as 0.01.
            hw::timer::update_duty_samp(1375, 2, 3, 4);
            hw::timer::start_pwm();
            // Comes before the dump so that the values handed over above are the ones the
            // registers show.
            hw::timer::apply_preloaded_settings();
            hw::timer::print_state();
        },
        "state");
    device.run(1ms);
    // Requires exactly these texts in this order, one packet for each line; only the last one ends
    // in a newline.
    EXPECT_THAT(sink.texts,
                ::testing::ElementsAre("Top          :  13750 - 50.00 us - 20.000 kHz", "TIM_PWM   CNT:  0",
                                       "TIM_SAMP  CNT:  0", "Duty cycle1:    1375 - 5.00 us", "Duty cycle2:    2",
                                       "Duty cycle3:    3", "bridge U:    0.100000", "bridge V:    0.000145",
                                       "bridge W:    0.000218", "DirPWM  :       0", "DirSAMP :       0",
                                       "Voltage sample: 4 - 0.01 us", "adc2 sample   : 0", "adc4 sample   : 4",
                                       "Curr 1 sample:  0 - 0.00 us", "Curr 2 sample:  0\n"));
}

}  // namespace

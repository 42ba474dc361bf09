// A simulated actuator whose fake plant turns at a fixed speed with fixed
// phase currents: firmware-style code reads both encoders over the simulated
// SPI port and the currents through the simulated ADC, and finds the plant.
#include "mc/hw/adc_adapter.hpp"
#include "mc/hw/chrono_timer.hpp"
#include "mc/hw/hw.adc.common.hpp"
#include "mc/threads/looping_thread.hpp"

#include "tests/mock/fake_actuator.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/enc_spi.hpp"
#include "mock/mc/hw.tim.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace std::chrono_literals;
using vorn::sensor_port_mode;
using vorn::testing::FakeActuator;

// Position tracking as an encoder reader does it: wrap detection and speed
// from two reads.
struct Tracker {
    float resolution;
    int turns = 0;
    float position = 0;
    float speed_rad_s = 0;
    uint32_t last_tick = 0;
    bool first = true;

    float absolute() const { return static_cast<float>(turns) * 360.0f + position; }
    void update(uint32_t raw, uint32_t tick) {
        const float previous = absolute();
        const float now = static_cast<float>(raw) * resolution;
        if (!first && std::fabs(now - position) > 180.0f) {
            turns += now > position ? -1 : 1;
        }
        position = now;
        const float dt_us = chrono_timer::time_elapsed(last_tick, tick);
        if (!first && dt_us > 0) {
            speed_rad_s = (absolute() - previous) / dt_us * 1e6f * std::numbers::pi_v<float> / 180.0f;
        }
        last_tick = tick;
        first = false;
    }
};

uint32_t read_as5047p() {
    uint8_t frame[2] = {0x7F, 0xFE};
    vorn::mock::enc_spi_transfer(frame, 2);
    frame[0] = frame[1] = 0;
    vorn::mock::enc_spi_transfer(frame, 2);
    return static_cast<uint32_t>((frame[0] & 0x3F) << 8 | frame[1]);
}

uint32_t read_icmu() {
    uint8_t frame[4] = {0xA6, 0, 0, 0};
    vorn::mock::enc_spi_transfer(frame, 4);
    return static_cast<uint32_t>(frame[1] << 8 | frame[2]);
}

struct Readings {
    Tracker as5047p{360.0f / 16384};
    Tracker icmu{360.0f / 65536};
    double plant_pos = 0;        // at the last read
    double plant_pos_first = 0;  // at the first read
    float currents[3] = {};
    uint16_t offsets[3] = {};
    int reads = 0;
};

thread_local Readings* readings = nullptr;
thread_local vorn::ADCAdapter* adc = nullptr;

// The encoder reader: both sensors every 250 us.
struct EncoderReader : PeriodicThread {
    EncoderReader() : PeriodicThread("encoder::spi", 250) {}
    void run_inside_loop() override {
        FakeActuator& device = FakeActuator::current();
        device.sensor = sensor_port_mode::AS5047P_SPI;
        readings->as5047p.update(read_as5047p(), chrono_timer::ticks_now());
        device.sensor = sensor_port_mode::iCMU_SPI;
        readings->icmu.update(read_icmu(), chrono_timer::ticks_now());
        readings->plant_pos = device.model.motor_pos;
        if (readings->reads == 0) {
            readings->plant_pos_first = device.model.motor_pos;
        }
        readings->reads += 1;
    }
};

// The control interrupt: phase currents from the ADC as the firmware reads
// them, 0.1 V per ampere around the offsets.
void control_interrupt() {
    const uint16_t raw[3] = {adc->getInjADCCurrent_U(), adc->getInjADCCurrent_V(), adc->getInjADCCurrent_W()};
    const uint16_t offsets[3] = {adc->current_offsets.offset_u, adc->current_offsets.offset_v,
                                 adc->current_offsets.offset_w};
    for (int k = 0; k < 3; ++k) {
        readings->currents[k] = -(static_cast<float>(raw[k]) - static_cast<float>(offsets[k])) * 3.3f / 4095.0f / 0.1f;
    }
}

TEST(PlantRun, EncodersAndAdcFollowAPlantTurningAtAFixedSpeed) {
    Readings seen;
    float longest_piece = 0;
    FakeActuator device(
        [&] {
            readings = &seen;
            thread_local vorn::ADCAdapter adapter;
            adc = &adapter;
            FakeActuator& self = FakeActuator::current();
            self.adc = &adapter;
            self.model.motor_speed = 600.0f;  // 10 turns a second
            self.model.motor_pos = 350.0;
            hw::adc::set_adc_interrupt_handlers(&control_interrupt, nullptr);
            hw::adc::init(adapter, false);
            hw::timer::init(20000.0f, true, false);
            hw::timer::start();
            adapter.calibrate_phase_adc_offsets(400);
            for (int k = 0; k < 3; ++k) {
                seen.offsets[k] = (&adapter.current_offsets.offset_u)[k];
            }
            self.model.currents = {1.5f, -0.5f, -1.0f};
            chrono_timer::init();
            thread_local EncoderReader reader;
            reader.start(NORMALPRIO);
            for (;;) {
                chThdSleepMilliseconds(100);
            }
        },
        "plant");
    device.run(1s);
    longest_piece = device.longest_piece_us;

    EXPECT_EQ(seen.offsets[0], 2048);
    EXPECT_EQ(seen.offsets[1], 2048);
    EXPECT_EQ(seen.offsets[2], 2048);
    // One ADC count is 8 mA.
    EXPECT_NEAR(seen.currents[0], 1.5f, 0.005f);
    EXPECT_NEAR(seen.currents[1], -0.5f, 0.005f);
    EXPECT_NEAR(seen.currents[2], -1.0f, 0.005f);

    EXPECT_GT(seen.reads, 3900);
    // The readers count turns from the turn of their first read.
    const double turns = std::floor(seen.plant_pos / 360.0);
    const double within = seen.plant_pos - turns * 360.0;
    const int turns_counted = static_cast<int>(turns - std::floor(seen.plant_pos_first / 360.0));
    EXPECT_GE(turns_counted, 9);  // about 10 turns a second
    for (const Tracker* t : {&seen.as5047p, &seen.icmu}) {
        EXPECT_EQ(t->turns, turns_counted);
        EXPECT_NEAR(t->position, within, t->resolution);
        // 600 rpm = 62.83 rad/s, from reads 0.9 degrees apart: within one
        // count of the sensor per 250 us.
        const double one_count = t->resolution / 250e-6 * std::numbers::pi / 180.0;
        EXPECT_NEAR(t->speed_rad_s, 600.0 * 2.0 * std::numbers::pi / 60.0, one_count * 1.01);
    }
    // While the timer runs the plant moves one PWM period at a time.
    EXPECT_LE(longest_piece, 50.0f);
}

}  // namespace

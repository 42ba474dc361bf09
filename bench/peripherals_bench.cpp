// Simulated seconds per wall-clock second of the simulated MCU peripherals on
// their own: the PWM timer's interrupt emulation at 30 kHz refreshing the ADC
// from a fake plant and running an empty control handler, the plant advanced
// once per period, and an encoder read over the simulated SPI every 250 us.
// What the peripherals leave of the time budget to the control firmware.
#include "tests/mock/fake_actuator.hpp"

#include "mc/hw/adc_adapter.hpp"
#include "mc/hw/hw.adc.common.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/enc_spi.hpp"
#include "mock/mc/hw.tim.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace std::chrono_literals;
using vorn::testing::FakeActuator;

void firmware() {
    thread_local vorn::ADCAdapter adc;
    FakeActuator& device = FakeActuator::current();
    device.adc = &adc;
    device.sensor = vorn::sensor_port_mode::AS5047P_SPI;
    device.model.motor_speed = 1000.0f;
    hw::adc::set_adc_interrupt_handlers([] {}, nullptr);
    hw::adc::init(adc, false);
    hw::timer::init(30000.0f, true, false);
    hw::timer::start();
    for (;;) {
        uint8_t frame[2] = {0x7F, 0xFE};
        vorn::mock::enc_spi_transfer(frame, 2);
        frame[0] = frame[1] = 0;
        vorn::mock::enc_spi_transfer(frame, 2);
        benchmark::DoNotOptimize(frame);
        chThdSleepMicroseconds(250);
    }
}

void BM_PeripheralsSimulatedSecond(benchmark::State& state) {
    FakeActuator device(&firmware, "bench");
    device.run(10ms);
    for (auto _ : state) {
        device.run(1s);
    }
    state.counters["sim_s_per_wall_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["interrupts_per_sim_s"] =
        static_cast<double>(device.samples_ready.load()) / (static_cast<double>(state.iterations()) + 0.01);
}
BENCHMARK(BM_PeripheralsSimulatedSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

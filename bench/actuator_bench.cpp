// Simulated seconds per wall-clock second of one complete simulated actuator:
// the whole firmware (`vorn_mc_main`: control interrupt and threads, checks,
// state feed, sampler, encoder reader, transports, LEDs) on the motor model,
// with pacing off. At rest (holding its position) and turning at 300 rpm,
// both with the state feed at 100 Hz.
//
// The profiled variants time the control interrupt and the plant's steps on
// the host clock; the rest of each simulated second is the kernel (steps,
// fiber switches, timers), the peripherals and the firmware's threads. The
// clock reads themselves cost a little, so the rates come from the plain
// variants.
#include "mock/mc/hw.adc.hpp"
#include "mock/mc/hw.tim.hpp"
#include "tests/mc/support/firmware_harness.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using vorn::vorn_mc_t;

class ProfiledActuator final : public vorn::testing::FirmwareHarness {
public:
    bool profile = false;
    steady::duration plant_time{};
    // The sim thread calls the override below until stop() returns.
    ~ProfiledActuator() override {
        try {
            stop();
        } catch (...) {
        }
    }

    void update_world(microseconds now, microseconds dt) override {
        if (!profile) {
            FirmwareHarness::update_world(now, dt);
            return;
        }
        const auto start = steady::now();
        FirmwareHarness::update_world(now, dt);
        plant_time += steady::now() - start;
    }
};

// The control interrupt, timed: the firmware's own handler behind a wrapper.
thread_local hw::adc::handler_t control_handler = nullptr;
steady::duration control_time{};

void timed_control_interrupt() {
    const auto start = steady::now();
    control_handler();
    control_time += steady::now() - start;
}

void at_rest(vorn_mc_t& mc) { mc.set_position_target(mc.get_output_position(true)); }
void at_300_rpm(vorn_mc_t& mc) { mc.set_speed_target(300.0f); }

void run(benchmark::State& state, void (*script)(vorn_mc_t&), bool profile) {
    ProfiledActuator device;
    device.configuration.heartbeat_timeout = vorn::millisecond_t(0.0f);
    device.configuration.state_feed_freq = hertz_t(100.0f);
    device.boot();
    device.on_device([&](vorn_mc_t& mc) {
        script(mc);
        if (profile) {
            hw::timer::stop();
            control_handler = hw::adc::m_adc_regular_handler;
            hw::adc::set_adc_interrupt_handlers(&timed_control_interrupt, hw::adc::m_adc_injected_handler);
            hw::timer::start();
        }
    });
    device.run(1s);  // settled
    device.profile = profile;
    device.plant_time = {};
    control_time = {};
    device.host.packets.clear();
    const auto start = steady::now();
    for (auto _ : state) {
        device.run(1s);
        device.host.packets.clear();
    }
    const double wall = std::chrono::duration<double>(steady::now() - start).count();
    const double seconds = static_cast<double>(state.iterations());
    state.counters["sim_s_per_wall_s"] = seconds / wall;
    state.counters["rpm"] = device.model.get_output_shaft_speed().value();
    if (profile) {
        const double control = std::chrono::duration<double>(control_time).count();
        const double plant = std::chrono::duration<double>(device.plant_time).count();
        state.counters["control_ms_per_sim_s"] = control * 1e3 / seconds;
        state.counters["plant_ms_per_sim_s"] = plant * 1e3 / seconds;
        state.counters["rest_ms_per_sim_s"] = (wall - control - plant) * 1e3 / seconds;
    }
}

void BM_CompleteActuatorAtRest(benchmark::State& state) { run(state, &at_rest, false); }
void BM_CompleteActuatorAt300Rpm(benchmark::State& state) { run(state, &at_300_rpm, false); }
void BM_CompleteActuatorAtRestProfiled(benchmark::State& state) { run(state, &at_rest, true); }
void BM_CompleteActuatorAt300RpmProfiled(benchmark::State& state) { run(state, &at_300_rpm, true); }

BENCHMARK(BM_CompleteActuatorAtRest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CompleteActuatorAt300Rpm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CompleteActuatorAtRestProfiled)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CompleteActuatorAt300RpmProfiled)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

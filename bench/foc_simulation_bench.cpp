// Simulated seconds per wall-clock second of one simulated actuator: the
// firmware's controller, encoder reader and control threads on the motor
// model, with the kernel's fibers and the simulated peripherals; no
// communication. At rest (holding a position) and turning at 300 rpm, both
// with every loop closed at the default 30 kHz.
//
// The profiled variants time the control interrupt and the plant's steps on
// the host clock; the rest of each simulated second is the kernel (steps,
// fiber switches, timers), the peripherals and the other firmware threads.
// The clock reads themselves cost a little, so the rates come from the plain
// variants.
#include "tests/mc/support/actuator_harness.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using vorn::vorn_mc_t;
using vorn::testing::ActuatorHarness;

void at_rest(vorn_mc_t& mc) { mc.foc_instance().set_position_target(mc.get_output_position(true)); }
void at_300_rpm(vorn_mc_t& mc) { mc.foc_instance().set_speed_target(300.0f); }

void run(benchmark::State& state, void (*script)(vorn_mc_t&), bool profile) {
    ActuatorHarness device;
    device.script = script;
    device.profile = profile;
    device.boot();
    device.run(1s);  // settled
    device.control_time = device.plant_time = {};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        device.run(1s);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double seconds = static_cast<double>(state.iterations());
    state.counters["sim_s_per_wall_s"] = seconds / wall;
    state.counters["rpm"] = device.model.get_motor_speed().value();
    if (profile) {
        const double control = std::chrono::duration<double>(device.control_time).count();
        const double plant = std::chrono::duration<double>(device.plant_time).count();
        state.counters["control_ms_per_sim_s"] = control * 1e3 / seconds;
        state.counters["plant_ms_per_sim_s"] = plant * 1e3 / seconds;
        state.counters["rest_ms_per_sim_s"] = (wall - control - plant) * 1e3 / seconds;
    }
}

void BM_ActuatorAtRest(benchmark::State& state) { run(state, &at_rest, false); }
void BM_ActuatorAt300Rpm(benchmark::State& state) { run(state, &at_300_rpm, false); }
void BM_ActuatorAtRestProfiled(benchmark::State& state) { run(state, &at_rest, true); }
void BM_ActuatorAt300RpmProfiled(benchmark::State& state) { run(state, &at_300_rpm, true); }

BENCHMARK(BM_ActuatorAtRest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ActuatorAt300Rpm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ActuatorAtRestProfiled)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ActuatorAt300RpmProfiled)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// Simulated seconds per wall-clock second of the synthetic firmware (threads
// every 250 us, 1 ms, 10 ms and 100 ms, an interrupt loop every 33 us) with
// pacing off: what the simulation kernel leaves of the time budget to a real
// firmware.
#include "tests/mock/synthetic_firmware.hpp"

#include "mock/simulation_controller.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace std::chrono_literals;

void BM_SyntheticFirmwareSimulatedSecond(benchmark::State& state) {
    vorn::testing::SyntheticCounts counts;
    vorn::SimulationController sim(vorn::testing::synthetic_firmware(counts), "bench");
    sim.run(10ms);
    const uint64_t steps_before = sim.simulated_steps();
    for (auto _ : state) {
        sim.run(1s);
    }
    const double simulated_seconds = static_cast<double>(state.iterations());
    // Rates over the wall-clock time of the iterations: the host thread only
    // waits while the sim thread works.
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(simulated_seconds, benchmark::Counter::kIsRate);
    state.counters["steps_per_wall_s"] =
        benchmark::Counter(static_cast<double>(sim.simulated_steps() - steps_before), benchmark::Counter::kIsRate);
    state.counters["steps_per_sim_s"] = static_cast<double>(sim.simulated_steps() - steps_before) / simulated_seconds;
    sim.stop();
}
BENCHMARK(BM_SyntheticFirmwareSimulatedSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

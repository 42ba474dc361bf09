// Simulated seconds per wall-clock second of the synthetic firmware (threads
// every 250 us, 1 ms, 10 ms and 100 ms, an interrupt loop every 33 us) with
// pacing off: what the simulation kernel leaves of the time budget to a real
// firmware. The lock-step cases link a hub that steps once a millisecond, as
// a gateway does, with N members running the synthetic firmware (its
// actuators), each member's step costing about a microsecond of host work as
// an actuator's control interrupt does, and run them all at once: what
// waiting for the partners costs, and how the set-up scales with the cores.
#include "tests/mock/synthetic_firmware.hpp"

#include "mock/simulation_controller.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A device whose every step does a fixed amount of arithmetic.
class BusyDevice final : public vorn::SimulationController {
public:
    BusyDevice(std::function<void()> firmware, std::string name, int work)
        : SimulationController(std::move(firmware), name), work_(work) {}
    ~BusyDevice() override { stop(); }

    void update_world(microseconds /*now*/, microseconds /*dt*/) override {
        float x = 1.0f;
        for (int i = 0; i < work_; ++i) {
            x = x * 0.999f + 0.001f;
        }
        benchmark::DoNotOptimize(x);
    }

private:
    const int work_;
};

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void BM_LockStepHubWithMembers(benchmark::State& state) {
    const auto members = static_cast<size_t>(state.range(0));
    constexpr int member_work = 300;  // about a microsecond
    std::vector<std::unique_ptr<vorn::testing::SyntheticCounts>> counts;
    std::vector<std::unique_ptr<BusyDevice>> sims;
    sims.push_back(std::make_unique<BusyDevice>(
        [] {
            for (;;) {
                chThdSleepMilliseconds(1);
            }
        },
        "hub", 0));
    for (size_t i = 1; i <= members; ++i) {
        counts.push_back(std::make_unique<vorn::testing::SyntheticCounts>());
        sims.push_back(std::make_unique<BusyDevice>(vorn::testing::synthetic_firmware(*counts.back()),
                                                    "member" + std::to_string(i), member_work));
    }
    for (auto& sim : sims) {
        sim->init(false);
    }
    for (size_t i = 1; i <= members; ++i) {
        sims[0]->sync_with_sim(*sims[i]);
    }
    static constexpr auto slice = 100ms;
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        std::vector<std::thread> runners;
        for (auto& sim : sims) {
            runners.emplace_back([&sim] { sim->run(slice); });
        }
        for (std::thread& runner : runners) {
            runner.join();
        }
    }
    const double simulated = std::chrono::duration<double>(slice).count() * static_cast<double>(state.iterations());
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
    state.counters["member_s_per_wall_s"] =
        benchmark::Counter(simulated * static_cast<double>(members), benchmark::Counter::kIsRate);
    state.counters["cores"] = benchmark::Counter(process_cpu_seconds() - cpu_start, benchmark::Counter::kIsRate);
    for (auto& sim : sims) {
        sim->stop();
    }
}
BENCHMARK(BM_LockStepHubWithMembers)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

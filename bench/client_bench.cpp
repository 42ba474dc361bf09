// Round trip of a setpoint with acknowledgement through a pseudo-terminal: the client sends
// [232, rpm, 1] over a real serial port and waits for [232, 0] from a minimal actuator on
// the terminal's master side. Reported: the median and the 99th percentile in microseconds.
//
// Also the choice of update packages from a folder of 4000 and 20000 of them (it holds the
// interpreter lock when called from Python): its cost should grow with the folder, no faster.
//
//   build-bench/bench/client_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/common/version_utils.hpp"
#include "client/support/pty_device.hpp"
#include "client/vorn_client.hpp"

namespace {

using namespace std::chrono_literals;

// An actuator that answers GetVersion and acknowledges setpoints, nothing else: the
// pseudo-terminal device of the tests.
std::optional<vorn::testing::bytes_t> actuator_reply(vorn::testing::PtyDevice&, const vorn::testing::bytes_t& request) {
    if (request[0] == std::byte{static_cast<uint8_t>(vorn::VornPacketID::GetVersion)}) {
        static const std::string version = "vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1|GCC10.2.1-02|t|g|bench|0011";
        vorn::testing::bytes_t reply{request[0]};
        for (const char c : version)
            reply.push_back(static_cast<std::byte>(c));
        return reply;
    }
    if (request.size() == 6 && request[5] == std::byte{1}) return vorn::testing::bytes_t{request[0], std::byte{0}};
    return std::nullopt;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_SetpointRoundTripThroughPty(benchmark::State& state) {
    vorn::testing::PtyDevice actuator(actuator_reply);
    auto hub = std::make_shared<vorn::VornSerialHub>(actuator.path());
    if (!hub->connect()) {
        state.SkipWithError("no connection to the pseudo-terminal");
        return;
    }
    hub->set_auto_heartbeat(false);
    vorn::VornClient client(hub, 1);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = client.command_speed(rpm_t(10.0f), 100ms);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!ok) state.SkipWithError("setpoint not acknowledged");
    }
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_SetpointRoundTripThroughPty)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A folder of `count` packages of one device, every version newer than the device's.
class package_folder_t {
public:
    explicit package_folder_t(int count)
        : path(std::filesystem::temp_directory_path() /
               ("vorn_bench_packages_" + std::to_string(::getpid()) + "_" + std::to_string(count))) {
        std::filesystem::create_directories(path);
        for (int i = 0; i < count; ++i)
            std::ofstream(path / ("vorn_mc-2023." + std::to_string(i / 100 + 4) + "." + std::to_string(i % 100) +
                                  "-h725.update"));
    }
    ~package_folder_t() { std::filesystem::remove_all(path); }
    const std::filesystem::path path;
};

void BM_SelectBinaries(benchmark::State& state) {
    const package_folder_t folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto selected = vorn::select_binaries("vorn_mc-2023.3.0-h725|gcc", "", folder.path.string(), false);
        benchmark::DoNotOptimize(selected.data());
    }
}
BENCHMARK(BM_SelectBinaries)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

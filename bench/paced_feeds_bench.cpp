// Paced state feeds that the bus has room for, as a user sees them on a busy machine: a
// gateway and its actuators paced to real time behind the mock port, every actuator
// feeding at the rate asked, for a span of wall time. Run it pinned beside busy loops
// (e.g. `taskset -c 6,7` with four `while :; do :; done` on the same cores) to see what
// a held-back set-up delivers.
//
// Figures (counters), each over the span of wall time:
// - states_per_s_least / _mean / _most: the states a wall second of each feed that the
//   host took in (the hub's received count of GetState per node).
// - wire_states_per_s_least / _mean: the same of the states each actuator put on the
//   wire (its GetState replies in the bus's history): what is lost before the wire and
//   what after it.
// - gw_sim_per_wall / act_sim_per_wall_least: simulated seconds a wall second of the
//   gateway and of the slowest actuator (1: real time kept).
// - bus_frames_per_ms: frames on the wire over the span of bus time they went at, and
//   bus_frames_per_ms_peak: the most in any 10 ms of it (the wire carries 16 at 1 Mbit/s).
//
// Arguments: actuators, asked rate (Hz), span of wall time (s). Each benchmark runs once.
#include "client/mock_serial_port.hpp"
#include "client/vorn_client.hpp"
#include "client/vorn_serial_hub.hpp"
#include "mock/devices/can_bus.hpp"
#include "mock/devices/can_frame.hpp"
#include "mock/gateway/gw_simulation.hpp"
#include "mock/mc/mc_simulation.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::VornClient;
using vorn::VornGatewaySim;
using vorn::VornSerialHub;
using steady = std::chrono::steady_clock;

constexpr const char* port = "COM_PACED_FEEDS_BENCH";
constexpr uint8_t get_state = static_cast<uint8_t>(vorn::VornPacketID::GetState);

double seconds_of(std::chrono::microseconds d) { return std::chrono::duration<double>(d).count(); }

void BM_PacedFeeds(benchmark::State& state) {
    const int actuators = static_cast<int>(state.range(0));
    const auto rate = static_cast<float>(state.range(1));
    const auto span = std::chrono::seconds(state.range(2));
    for (auto _ : state) {
        std::string spec = std::string(port) + "=VORN_GW:gw";
        for (int i = 0; i < actuators; ++i)
            spec += "+VORN_K_140:a" + std::to_string(i);
        vorn::register_mock_device(spec, true, ConnectionType::USB);
        std::shared_ptr<VornGatewaySim> gateway;
        {
            const auto lock = vorn::make_mock_registry_lock();
            gateway = std::dynamic_pointer_cast<VornGatewaySim>(vorn::get_mock_device_registry().at(port).sim_instance);
        }
        const auto members = gateway->mock_mc_sims();
        auto hub = std::make_shared<VornSerialHub>(port);
        std::vector<std::unique_ptr<VornClient>> clients;
        for (int node = 2; node < 2 + actuators; ++node) {
            clients.push_back(std::make_unique<VornClient>(hub, static_cast<uint8_t>(node)));
            if (!clients.back()->connect())
                throw std::runtime_error("node " + std::to_string(node) + " did not connect");
        }
        for (auto& client : clients)
            if (!client->configure_state_feed(hertz_t(rate), nullptr)) throw std::runtime_error("no feed");
        std::this_thread::sleep_for(1s);  // every feed running
        const auto bus = gateway->get_can_bus();

        std::vector<std::chrono::microseconds> act_start;
        for (const auto& member : members)
            act_start.push_back(member->simulated_time());
        const auto gw_start = gateway->simulated_time();
        hub->clear_received_stats();
        bus->clear_history(4'000'000);
        const auto wall_start = steady::now();
        std::this_thread::sleep_for(span);
        const auto received = hub->received_stats();
        const auto history = bus->get_bus_history();
        const double wall = std::chrono::duration<double>(steady::now() - wall_start).count();
        const double gw_sim = seconds_of(gateway->simulated_time() - gw_start);
        double act_least = INFINITY;
        for (size_t i = 0; i < members.size(); ++i)
            act_least = std::min(act_least, seconds_of(members[i]->simulated_time() - act_start[i]));

        double least = INFINITY, most = 0, sum = 0;
        for (int node = 2; node < 2 + actuators; ++node) {
            const auto it = received.find(VornSerialHub::make_reply_id(static_cast<uint8_t>(node), get_state));
            const double each = (it == received.end() ? 0.0 : static_cast<double>(it->second)) / wall;
            least = std::min(least, each);
            most = std::max(most, each);
            sum += each;
        }
        // The states on the wire: the frames that end a GetState transfer, by sender.
        std::map<uint8_t, size_t> wire_states;
        int64_t first_ns = INT64_MAX, last_ns = INT64_MIN;
        std::vector<int64_t> at;
        for (const auto& entry : history) {
            if (entry.at_ns == 0) continue;
            at.push_back(entry.at_ns);
            first_ns = std::min(first_ns, entry.at_ns);
            last_ns = std::max(last_ns, entry.at_ns);
            const auto kind = static_cast<CANPacketId>(comm::can::kind_of(entry.frame->id));
            const bool ends_state =
                (kind == CANPacketId::MULTI_FRAME_END || kind == CANPacketId::MULTI_FRAME_PACKET_END) &&
                std::to_integer<uint8_t>(entry.frame->data[1]) == get_state;
            if (ends_state) ++wire_states[entry.sender_id];
        }
        double wire_least = INFINITY, wire_sum = 0;
        for (int node = 2; node < 2 + actuators; ++node) {
            const double each = static_cast<double>(wire_states[static_cast<uint8_t>(node)]) / wall;
            wire_least = std::min(wire_least, each);
            wire_sum += each;
        }
        std::sort(at.begin(), at.end());
        size_t peak = 0;
        for (size_t lo = 0, hi = 0; hi < at.size(); ++hi) {
            while (at[hi] - at[lo] >= 10'000'000)
                ++lo;
            peak = std::max(peak, hi - lo + 1);
        }
        clients.clear();
        hub.reset();
        gateway.reset();
        vorn::clear_mock_devices();

        state.counters["asked_hz"] = rate;
        state.counters["states_per_s_least"] = least;
        state.counters["states_per_s_mean"] = sum / actuators;
        state.counters["states_per_s_most"] = most;
        state.counters["wire_states_per_s_least"] = wire_least;
        state.counters["wire_states_per_s_mean"] = wire_sum / actuators;
        state.counters["gw_sim_per_wall"] = gw_sim / wall;
        state.counters["act_sim_per_wall_least"] = act_least / wall;
        state.counters["bus_frames_per_ms"] =
            at.size() < 2 ? 0.0 : static_cast<double>(at.size()) / (static_cast<double>(last_ns - first_ns) / 1e6);
        state.counters["bus_frames_per_ms_peak"] = static_cast<double>(peak) / 10.0;
    }
}

BENCHMARK(BM_PacedFeeds)
    ->ArgNames({"actuators", "hz", "s"})
    ->Args({16, 100, 10})
    ->Args({8, 1000, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

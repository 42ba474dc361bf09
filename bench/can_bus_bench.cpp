// What a user sees of the simulated CAN bus: a gateway with actuators behind it on the
// mock port, driven by the host client, paced to real time or not.
//
// - Feeds: every actuator sends its state feed at the rate asked; the states a second
//   each one got to the host (least and mean), and the frames a millisecond the bus
//   carried. A feed the bus can carry reaches its rate; on a saturated bus (16 frames a
//   millisecond at 1 Mbit/s, a state is 6 frames) the feeds share what it carries.
// - A feed beside acknowledged setpoints, and sixteen actuators taking setpoints: rates
//   and the median acknowledgement and configuration pull.
// - Requests beside feeds that fill the bus: a configuration pull and a setpoint.
// - A lone actuator's multi-frame transfers (configuration pull and push), alternating,
//   median round trip; paced they are wall-clock milliseconds, unpaced simulated ones.
// - A collection of 2000 samples, on a quiet bus and beside other traffic.
// - A lone actuator's feed at 100 Hz: the share of gaps of exactly one period, and the
//   share of configuration pulls that take 5 ms or less.
//
// Each benchmark runs once; its figures are the counters. Unpaced figures are in
// simulated time and do not depend on the machine's speed; paced ones do, a little.
#include "client/mock_serial_port.hpp"
#include "client/vorn_client.hpp"
#include "client/vorn_serial_hub.hpp"
#include "mock/gateway/gw_simulation.hpp"
#include "mock/mc/mc_simulation.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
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

constexpr ConnectionType USB = ConnectionType::USB;
constexpr const char* port = "COM_BUS_BENCH";

struct set_up_t {
    std::shared_ptr<VornGatewaySim> gateway;
    std::shared_ptr<VornSerialHub> hub;
    std::vector<std::unique_ptr<VornClient>> clients;  // nodes 2, 3, ...

    set_up_t(int actuators, bool paced) {
        std::string spec = std::string(port) + "=VORN_GW:gw";
        for (int i = 0; i < actuators; ++i)
            spec += "+VORN_K_140:a" + std::to_string(i);
        vorn::register_mock_device(spec, paced, USB);
        {
            const auto lock = vorn::make_mock_registry_lock();
            gateway = std::dynamic_pointer_cast<VornGatewaySim>(vorn::get_mock_device_registry().at(port).sim_instance);
        }
        hub = std::make_shared<VornSerialHub>(port);
        for (int node = 2; node < 2 + actuators; ++node) {
            clients.push_back(std::make_unique<VornClient>(hub, static_cast<uint8_t>(node)));
            if (!clients.back()->connect())
                throw std::runtime_error("node " + std::to_string(node) + " did not connect");
        }
    }
    ~set_up_t() {
        clients.clear();
        hub.reset();
        gateway.reset();
        vorn::clear_mock_devices();
    }

    // The gateway's simulated time in milliseconds.
    double now_ms() const { return std::chrono::duration<double, std::milli>(gateway->simulated_time()).count(); }

    // Waits until the gateway's clock has moved on by `d`.
    void let_pass(std::chrono::microseconds d) const {
        const auto target = vorn::sim_clock::to_time_point(gateway->simulated_time() + d);
        const auto give_up = steady::now() + 120s;
        while (!gateway->get_clock().wait_until(target, 100ms)) {
            if (steady::now() > give_up) throw std::runtime_error("the gateway's clock stands still");
        }
    }

    size_t states_received(uint8_t node) const {
        const auto received = hub->received_stats();
        const auto it =
            received.find(VornSerialHub::make_reply_id(node, static_cast<uint8_t>(vorn::VornPacketID::GetState)));
        return it == received.end() ? 0 : static_cast<size_t>(it->second);
    }
};

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The time a call takes: wall-clock milliseconds on a paced set-up, simulated ones else.
template <class F>
double timed_ms(const set_up_t& s, bool paced, F&& call) {
    const auto wall = steady::now();
    const double sim = s.now_ms();
    call();
    return paced ? std::chrono::duration<double, std::milli>(steady::now() - wall).count() : s.now_ms() - sim;
}

// The bus's time in nanoseconds (see mock/devices/can_bus.hpp): the wall clock's on a
// paced set-up, the simulated clock's else.
int64_t bus_now_ns(const set_up_t& s, bool paced) {
    if (paced) return vorn::SimulationController::wall_clock_ns() - s.gateway->get_can_bus()->epoch_ns();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(s.gateway->simulated_time()).count();
}

void BM_Feeds(benchmark::State& state) {
    const int actuators = static_cast<int>(state.range(0));
    const float rate = static_cast<float>(state.range(1));
    const bool paced = state.range(2) != 0;
    const auto span = paced ? 3s : 5s;
    for (auto _ : state) {
        set_up_t s(actuators, paced);
        const auto bus = s.gateway->get_can_bus();
        for (auto& client : s.clients)
            if (!client->configure_state_feed(hertz_t(rate), nullptr)) throw std::runtime_error("no feed");
        s.let_pass(200ms);  // every feed running
        // Unpaced, the set-up stands still at both ends of the span, so that the host's
        // own pace takes no part in the count; what the gateway sent on is read once
        // the host has taken it in. Paced, the set-up cannot stand still: the devices
        // pace themselves apart, and the span is measured on the gateway's clock.
        if (!paced) {
            s.gateway->run(1us);
            std::this_thread::sleep_for(100ms);
        }
        s.hub->clear_received_stats();
        bus->clear_history(1'000'000);
        const int64_t bus_start = bus_now_ns(s, paced);
        const double start = s.now_ms();
        if (paced) {
            s.let_pass(span);
        } else {
            s.gateway->run(span);
            std::this_thread::sleep_for(100ms);
        }
        const double seconds = (s.now_ms() - start) / 1000.0;
        const int64_t bus_end = bus_now_ns(s, paced);
        double least = INFINITY, sum = 0;
        for (int node = 2; node < 2 + actuators; ++node) {
            const double each = static_cast<double>(s.states_received(static_cast<uint8_t>(node))) / seconds;
            least = std::min(least, each);
            sum += each;
        }
        const auto history = bus->get_bus_history();
        const auto on_the_wire = std::count_if(history.begin(), history.end(), [&](const auto& entry) {
            return entry.at_ns >= bus_start && entry.at_ns < bus_end;
        });
        if (!paced) s.gateway->resume(false);
        state.counters["asked_hz"] = rate;
        state.counters["states_per_s_least"] = least;
        state.counters["states_per_s_mean"] = sum / actuators;
        state.counters["bus_frames_per_ms"] =
            static_cast<double>(on_the_wire) / (static_cast<double>(bus_end - bus_start) / 1e6);
    }
}

void BM_FeedBesideSetpoints(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    for (auto _ : state) {
        set_up_t s(1, paced);
        VornClient& client = *s.clients[0];
        if (!client.configure_state_feed(hertz_t(1000.0f), nullptr)) throw std::runtime_error("no feed");
        s.let_pass(200ms);
        s.hub->clear_received_stats();
        const double start = s.now_ms();
        std::vector<double> acks;
        while (s.now_ms() - start < 3000.0) {
            acks.push_back(timed_ms(s, paced, [&] { client.command_speed(rpm_t(100.0f), 100ms); }));
            s.let_pass(10ms);
        }
        const double seconds = (s.now_ms() - start) / 1000.0;
        state.counters["states_per_s"] = static_cast<double>(s.states_received(2)) / seconds;
        state.counters["setpoints_per_s"] = static_cast<double>(acks.size()) / seconds;
        state.counters["ack_median_ms"] = median(acks);
    }
}

void BM_SixteenActuatorsTakingSetpoints(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    for (auto _ : state) {
        set_up_t s(16, paced);
        std::atomic<bool> stop{false};
        std::vector<std::future<std::vector<double>>> senders;
        for (auto& client : s.clients) {
            senders.push_back(std::async(std::launch::async, [&s, &stop, &client, paced] {
                std::vector<double> acks;
                while (!stop.load()) {
                    acks.push_back(timed_ms(s, paced, [&] { client->command_speed(rpm_t(100.0f), 100ms); }));
                    s.let_pass(10ms);
                }
                return acks;
            }));
        }
        auto pulls = std::async(std::launch::async, [&s, &stop, paced] {
            std::vector<double> times;
            while (!stop.load()) {
                times.push_back(
                    timed_ms(s, paced, [&] { s.clients[0]->pull_configuration(false, VornClient::config_mask_t{}); }));
                s.let_pass(10ms);
            }
            return times;
        });
        const double start = s.now_ms();
        s.let_pass(3s);
        stop = true;
        const double seconds = (s.now_ms() - start) / 1000.0;
        std::vector<double> acks;
        for (auto& sender : senders) {
            const auto each = sender.get();
            acks.insert(acks.end(), each.begin(), each.end());
        }
        state.counters["setpoints_per_s_each"] = static_cast<double>(acks.size()) / 16.0 / seconds;
        state.counters["ack_median_ms"] = median(acks);
        state.counters["pull_median_ms"] = median(pulls.get());
    }
}

// Requests beside eight feeds of 1000 Hz, which ask for three times what the bus carries:
// a configuration pull of a feeding actuator, and a setpoint.
void BM_RequestsOnASaturatedBus(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    for (auto _ : state) {
        set_up_t s(8, paced);
        for (auto& client : s.clients)
            if (!client->configure_state_feed(hertz_t(1000.0f), nullptr)) throw std::runtime_error("no feed");
        s.let_pass(100ms);
        std::vector<double> pulls, acks;
        for (int i = 0; i < 10; ++i) {
            pulls.push_back(
                timed_ms(s, paced, [&] { s.clients[0]->pull_configuration(false, VornClient::config_mask_t{}); }));
            acks.push_back(timed_ms(s, paced, [&] { s.clients[1]->command_speed(rpm_t(100.0f), 100ms); }));
        }
        state.counters["pull_median_ms"] = median(pulls);
        state.counters["pull_most_ms"] = *std::max_element(pulls.begin(), pulls.end());
        state.counters["ack_median_ms"] = median(acks);
        state.counters["ack_most_ms"] = *std::max_element(acks.begin(), acks.end());
    }
}

// A lone actuator's configuration pull and push, alternating; with `others` actuators
// more on the bus that do nothing.
void BM_LoneActuatorTransfers(benchmark::State& state) {
    const int others = static_cast<int>(state.range(0));
    const bool paced = state.range(1) != 0;
    for (auto _ : state) {
        set_up_t s(1 + others, paced);
        VornClient& client = *s.clients[0];
        const vorn::vorn_mc_conf_t conf = client.pull_configuration(false, VornClient::config_mask_t{});
        std::vector<double> pulls, pushes;
        for (int i = 0; i < 16; ++i) {
            pulls.push_back(timed_ms(s, paced, [&] { client.pull_configuration(false, VornClient::config_mask_t{}); }));
            pushes.push_back(
                timed_ms(s, paced, [&] { client.push_configuration(conf, false, VornClient::config_mask_t{}); }));
        }
        state.counters["pull_median_ms"] = median(pulls);
        state.counters["push_median_ms"] = median(pushes);
    }
}

// 2000 samples from node 2: 0 alone, 1 while the host polls node 3 every 5 ms, 2 while
// seven others feed at 50 Hz.
void BM_Collection(benchmark::State& state) {
    const int beside = static_cast<int>(state.range(0));
    for (auto _ : state) {
        set_up_t s(beside == 2 ? 8 : 2, false);
        std::atomic<bool> stop{false};
        std::future<void> poller;
        if (beside == 1) {
            poller = std::async(std::launch::async, [&s, &stop] {
                while (!stop.load()) {
                    s.clients[1]->pull_state(nullptr);
                    s.let_pass(5ms);
                }
            });
        } else if (beside == 2) {
            for (size_t i = 1; i < s.clients.size(); ++i)
                s.clients[i]->configure_state_feed(hertz_t(50.0f), nullptr);
        }
        s.let_pass(100ms);
        size_t got = 0;
        const double ms = timed_ms(s, false, [&] { got = s.clients[0]->collect_samples(2000, 1).size(); });
        stop = true;
        if (poller.valid()) poller.get();
        if (got != 2000) throw std::runtime_error("the collection came short: " + std::to_string(got));
        state.counters["collection_s"] = ms / 1000.0;
    }
}

void BM_LoneActuatorFeedGapsAndPulls(benchmark::State& state) {
    for (auto _ : state) {
        set_up_t s(1, false);
        VornClient& client = *s.clients[0];
        client.configure_state_feed(hertz_t(100.0f), nullptr);
        s.let_pass(100ms);
        client.reset_states(1000);
        s.let_pass(5s);
        const auto states = client.collected_states();
        // Gaps as the host received the states, and as the actuator stamped them (ms).
        size_t gaps = 0, exact = 0, stamped_exact = 0;
        for (size_t i = 1; i < states.size(); ++i) {
            ++gaps;
            if (std::abs((states[i].time - states[i - 1].time) - 0.010f) < 50e-6f) ++exact;
            if (states[i].state.timestamp - states[i - 1].state.timestamp == 10) ++stamped_exact;
        }
        client.stop_state_feed();
        std::vector<double> pulls;
        for (int i = 0; i < 60; ++i)
            pulls.push_back(timed_ms(s, false, [&] { client.pull_configuration(false, VornClient::config_mask_t{}); }));
        state.counters["gaps_of_one_period"] = gaps == 0 ? 0.0 : static_cast<double>(exact) / gaps;
        state.counters["stamped_gaps_of_one_period"] = gaps == 0 ? 0.0 : static_cast<double>(stamped_exact) / gaps;
        state.counters["pulls_within_5ms"] =
            static_cast<double>(std::count_if(pulls.begin(), pulls.end(), [](double ms) { return ms <= 5.0; })) /
            pulls.size();
        state.counters["pull_median_ms"] = median(pulls);
    }
}

BENCHMARK(BM_Feeds)
    ->ArgNames({"actuators", "hz", "paced"})
    ->Args({2, 100, 0})
    ->Args({2, 100, 1})
    ->Args({2, 500, 0})
    ->Args({2, 500, 1})
    ->Args({16, 100, 0})
    ->Args({16, 100, 1})
    ->Args({4, 1000, 0})
    ->Args({8, 1000, 0})
    ->Args({8, 1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_FeedBesideSetpoints)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_SixteenActuatorsTakingSetpoints)
    ->ArgName("paced")
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_RequestsOnASaturatedBus)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_LoneActuatorTransfers)
    ->ArgNames({"others", "paced"})
    ->Args({0, 1})
    ->Args({4, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_Collection)
    ->ArgName("beside")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_LoneActuatorFeedGapsAndPulls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

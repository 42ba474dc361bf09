// Simulated seconds per wall-clock second of the simulated devices, pacing off: a lone
// actuator and a gateway with four (and sixteen) actuators in lock-step, each idle and with one
// actuator spinning under commands of the host client (hub and client on the mock port:
// speed set-point, heartbeat, state feed at 100 Hz).
//
// The set-up runs free on its own sim threads; every iteration lets it run for a slice of
// wall-clock time and counts the simulated time the gateway (or the lone actuator) moved
// meanwhile. The profiled variants time, on the host clock, the control interrupt of
// every actuator and the plant's steps; the rest of each simulated second is the kernel
// (steps, fiber switches, lock-step waits), the firmware's threads and the communication
// (pipes, CAN bus, transports, host client). The clock reads cost a little themselves,
// so the rates come from the plain variants.
#include "client/mock_serial_port.hpp"
#include "client/vorn_client.hpp"
#include "client/vorn_serial_hub.hpp"
#include "mc/configuration_utils.hpp"
#include "mc/hw/hw.adc.common.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mock/gateway/gw_simulation.hpp"
#include "mock/mc/hw.adc.hpp"
#include "mock/mc/hw.tim.hpp"
#include "mock/mc/mc_simulation.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr ConnectionType USB = ConnectionType::USB;

std::atomic<int64_t> control_ns{0};
std::atomic<int64_t> plant_ns{0};

// The control interrupt, timed: the firmware's own handler behind a wrapper.
thread_local hw::adc::handler_t control_handler = nullptr;

void timed_control_interrupt() {
    const auto start = steady::now();
    control_handler();
    control_ns.fetch_add((steady::now() - start).count(), std::memory_order_relaxed);
}

class ProfiledActuator final : public vorn::MCSimulation {
public:
    ProfiledActuator(const vorn::vorn_mc_conf_t& conf, bool profile)
        : MCSimulation(conf, vorn::get_defaults(vorn::VornModel::VORN_K_140), {}), profile_(profile) {}
    ~ProfiledActuator() override { stop_and_log_error(); }

    void update_world(microseconds now, microseconds dt) override {
        if (!profile_) {
            MCSimulation::update_world(now, dt);
            return;
        }
        const auto start = steady::now();
        MCSimulation::update_world(now, dt);
        plant_ns.fetch_add((steady::now() - start).count(), std::memory_order_relaxed);
    }

    // Puts the timer wrapper around the firmware's control interrupt.
    void time_control_interrupt() {
        run_custom_task(
            "profile",
            [] {
                hw::timer::stop();
                control_handler = hw::adc::m_adc_regular_handler;
                hw::adc::set_adc_interrupt_handlers(&timed_control_interrupt, hw::adc::m_adc_injected_handler);
                hw::timer::start();
            },
            true, true);
        resume(false);
    }

private:
    const bool profile_;
};

vorn::vorn_mc_conf_t actuator_configuration(int node_id) {
    vorn::vorn_mc_conf_t conf =
        vorn::get_default_configuration(vorn::VornModel::VORN_K_140, "a" + std::to_string(node_id));
    conf.can_bus_id = static_cast<uint8_t>(node_id);
    // The host still sends its heartbeat, but its lapse no longer releases the motor: an
    // unpaced set-up runs many simulated seconds per wall-clock second (some 25 for a
    // lone actuator on a quiet machine), so a hub reader that waits 40 ms for a core
    // misses the 1 s time-out, and the spinning actuator stops (its speed estimate then
    // settles on -2.87e-43). That measures the machine's load, not the simulation.
    conf.heartbeat_timeout = vorn::millisecond_t(0.0f);
    return conf;
}

struct set_up_t {
    std::shared_ptr<vorn::CommSimController> device;  // on the mock port
    std::vector<std::shared_ptr<ProfiledActuator>> actuators;
    std::shared_ptr<vorn::VornSerialHub> hub;
    std::unique_ptr<vorn::VornClient> client;

    ~set_up_t() {
        client.reset();
        hub.reset();
        vorn::clear_mock_devices();
    }
};

void build(set_up_t& s, int actuators, bool profile) {
    if (actuators == 0) {
        auto actuator = std::make_shared<ProfiledActuator>(actuator_configuration(2), profile);
        actuator->init_mock_sim(false, &USB);
        s.actuators.push_back(actuator);
        s.device = actuator;
    } else {
        gw_configuration conf{};
        conf.can_bus_id = 1;
        conf.can_baudrate = CAN_Baudrate::_1M;
        auto gateway = std::make_shared<vorn::VornGatewaySim>("gw", 0, &conf);
        gateway->init_mock_sim(false, &USB);
        gateway->plug_can();
        for (int i = 0; i < actuators; ++i) {
            auto actuator = std::make_shared<ProfiledActuator>(actuator_configuration(2 + i), profile);
            gateway->add_vorn_mc_sim(actuator, true);
            s.actuators.push_back(actuator);
        }
        s.device = gateway;
    }
    if (profile) {
        for (const auto& actuator : s.actuators)
            actuator->time_control_interrupt();
    }
    vorn::register_mock_instance("COM_BENCH", s.device, USB);
}

void spin_one_under_host_commands(set_up_t& s, bool behind_gateway) {
    s.hub = std::make_shared<vorn::VornSerialHub>("COM_BENCH");
    s.client = std::make_unique<vorn::VornClient>(s.hub, behind_gateway ? 2 : vorn::VornClient::unassigned_node);
    if (!s.client->connect()) throw std::runtime_error("the host did not connect");
    if (!s.client->configure_state_feed(hertz_t(100.0f), nullptr)) throw std::runtime_error("no state feed");
    if (!s.client->command_speed(rpm_t(300.0f), 200ms)) throw std::runtime_error("speed refused");
}

void run(benchmark::State& state, int actuators, bool host, bool profile) {
    set_up_t s;
    build(s, actuators, profile);
    if (host) spin_one_under_host_commands(s, actuators != 0);
    std::this_thread::sleep_for(200ms);  // settled
    control_ns.store(0);
    plant_ns.store(0);
    const auto sim_start = s.device->simulated_time();
    const auto wall_start = steady::now();
    for (auto _ : state)
        std::this_thread::sleep_for(250ms);
    const double wall = std::chrono::duration<double>(steady::now() - wall_start).count();
    const double simulated = std::chrono::duration<double>(s.device->simulated_time() - sim_start).count();
    state.counters["sim_s_per_wall_s"] = simulated / wall;
    if (host) state.counters["rpm"] = s.client->get_latest_state().speed.value();
    if (profile) {
        const double control = static_cast<double>(control_ns.load()) * 1e-9;
        const double plant = static_cast<double>(plant_ns.load()) * 1e-9;
        // Host time of every thread of the set-up per simulated second: with several
        // sim threads these add up to more than the wall time.
        state.counters["control_ms_per_sim_s"] = control * 1e3 / simulated;
        state.counters["plant_ms_per_sim_s"] = plant * 1e3 / simulated;
        state.counters["wall_ms_per_sim_s"] = wall * 1e3 / simulated;
    }
}

void BM_LoneActuatorIdle(benchmark::State& state) { run(state, 0, false, false); }
void BM_LoneActuatorSpinningUnderHostCommands(benchmark::State& state) { run(state, 0, true, false); }
void BM_GatewayWithFourActuatorsIdle(benchmark::State& state) { run(state, 4, false, false); }
void BM_GatewayWithSixteenActuatorsIdle(benchmark::State& state) { run(state, 16, false, false); }
void BM_GatewayWithFourActuatorsOneSpinningUnderHostCommands(benchmark::State& state) { run(state, 4, true, false); }
void BM_LoneActuatorSpinningUnderHostCommandsProfiled(benchmark::State& state) { run(state, 0, true, true); }
void BM_GatewayWithFourActuatorsOneSpinningProfiled(benchmark::State& state) { run(state, 4, true, true); }

BENCHMARK(BM_LoneActuatorIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);
BENCHMARK(BM_LoneActuatorSpinningUnderHostCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);
BENCHMARK(BM_GatewayWithFourActuatorsIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);
BENCHMARK(BM_GatewayWithSixteenActuatorsIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);
BENCHMARK(BM_GatewayWithFourActuatorsOneSpinningUnderHostCommands)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(12);
BENCHMARK(BM_LoneActuatorSpinningUnderHostCommandsProfiled)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(12);
BENCHMARK(BM_GatewayWithFourActuatorsOneSpinningProfiled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

}  // namespace

BENCHMARK_MAIN();

// What the tests of a whole simulated set-up share: a gateway with its actuators behind a
// mock port and their connected clients, the frames the devices dropped, the states the
// actuators put on the bus and the host received, and what was printed meanwhile.
//
// host_test.cpp keeps its own set-up (busy_set_up_t, with its own checks at the end).
#pragma once

#include "client/mock_serial_port.hpp"
#include "client/serial_vorn_sim.hpp"
#include "client/vorn_client.hpp"
#include "client/vorn_serial_hub.hpp"
#include "comm/support/eventually.hpp"
#include "gateway/app_gateway.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/gateway/gw_simulation.hpp"
#include "mock/host_waits.hpp"
#include "mock/mc/mc_simulation.hpp"
#include "support/thread_sched.hpp"

#include "app_utils/scope_exit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::testing {

using namespace std::chrono_literals;

// Lets `d` of the device's simulated time pass, however much real time a busy machine
// takes for it (a single wait on a simulation's clock ends after 3 s of real time).
inline void let_pass(const SimulationController& device, std::chrono::microseconds d) {
    const auto target = sim_clock::to_time_point(device.simulated_time() + d);
    EXPECT_TRUE(eventually([&] { return device.get_clock().wait_until(target, 100ms); }, 60s));
}

// A gateway with `actuators` actuators (nodes 2, 3, ...) behind it on `port`, a hub on
// that port and the actuators' clients, connected; all taken down at the end of the scope.
// With no actuator, one actuator sits on the port alone, with one client; `link` is the
// port's link (UART only for an actuator alone).
struct set_up_t {
    std::shared_ptr<CommSimController> device;  // on the port
    std::shared_ptr<VornGatewaySim> gateway;    // null for a lone actuator
    std::shared_ptr<VornSerialHub> hub;
    std::vector<std::unique_ptr<VornClient>> clients;

    set_up_t(const std::string& port, int actuators, bool paced, ConnectionType link = ConnectionType::USB) {
        std::string spec = port + "=";
        if (actuators == 0) {
            spec += "VORN_K_140:a0";
        } else {
            spec += "VORN_GW:gw";
            for (int i = 0; i < actuators; ++i)
                spec += "+VORN_K_140:a" + std::to_string(i);
        }
        register_mock_device(spec, paced, link);
        {
            const auto lock = make_mock_registry_lock();
            device = std::dynamic_pointer_cast<CommSimController>(get_mock_device_registry().at(port).sim_instance);
        }
        gateway = std::dynamic_pointer_cast<VornGatewaySim>(device);
        hub = std::make_shared<VornSerialHub>(port);
        if (actuators == 0) clients.push_back(std::make_unique<VornClient>(hub));
        for (int node = 2; node < 2 + actuators; ++node)
            clients.push_back(std::make_unique<VornClient>(hub, static_cast<uint8_t>(node)));
        for (const auto& client : clients)
            EXPECT_TRUE(client->connect()) << "node " << int(client->get_node_id());
    }
    set_up_t(const set_up_t&) = delete;
    set_up_t& operator=(const set_up_t&) = delete;
    ~set_up_t() {
        clients.clear();
        hub.reset();
        gateway.reset();
        device.reset();
        clear_mock_devices();
    }

    std::vector<std::shared_ptr<MCSimulation>> actuators() const {
        if (gateway) return gateway->mock_mc_sims();
        return {std::dynamic_pointer_cast<MCSimulation>(device)};
    }
    // The device on the port first, then the actuators behind it.
    std::vector<SimulationController*> devices() const { return devices_on(*device); }

    // The device on a port first, then the actuators behind it when it is a gateway.
    static std::vector<SimulationController*> devices_on(SimulationController& port) {
        std::vector<SimulationController*> all{&port};
        if (const auto* gateway = dynamic_cast<const VornGatewaySim*>(&port)) {
            for (const auto& actuator : gateway->mock_mc_sims())
                all.push_back(actuator.get());
        }
        return all;
    }
};

// Stops and starts `devices` at the same moment, each from a thread of its own, as a user
// resets every member of a set-up, and lets them run on.
inline void reset_at_once(const std::vector<SimulationController*>& devices) {
    std::latch ready(static_cast<std::ptrdiff_t>(devices.size()));
    std::vector<std::future<void>> resets;
    for (SimulationController* device : devices) {
        resets.push_back(std::async(std::launch::async, [&ready, device] {
            ready.arrive_and_wait();
            device->stop_and_reset();
            device->run_then_go_on(1ms);
        }));
    }
    for (auto& reset : resets)
        reset.get();
}

// The hub gives a request up on its real-time guard ("failed real-time timeout") when a
// paced set-up stays too far behind the wall for it: on a machine too busy to run the set-up
// at real time, its making may end that way. The part of `e`'s text that says so.
inline std::optional<std::string_view> given_up_in_real_time(const std::exception& e) {
    const std::string_view what(e.what());
    const size_t at = what.find("failed real-time timeout");
    if (at == std::string_view::npos) return std::nullopt;
    return what.substr(at);
}

// Makes a set-up as set_up_t does; or says why a machine too busy kept a paced one from
// being made: it gave up on the real-time guard while its devices, which stay registered
// when the making fails, were behind real time by no more than `allowed` and the measured
// hold of the making cover. Anything else is thrown on, a device that stood still by itself
// (a firmware that hangs) among it.
inline std::optional<std::string> make_set_up(std::optional<set_up_t>& set_up, const std::string& port, int actuators,
                                              bool paced, ConnectionType link = ConnectionType::USB,
                                              std::chrono::microseconds allowed = 10ms) {
    hold_sampler_t machine(std::vector<SimulationController*>{});
    const auto began = hold_sampler_t::wall_clock::now();
    try {
        set_up.emplace(port, actuators, paced, link);
        return std::nullopt;
    } catch (const app_utils::Exception& e) {
        const auto given_up = given_up_in_real_time(e);
        std::optional<std::string> why;
        if (paced && given_up) {
            std::shared_ptr<SimulationController> device;
            {
                const auto lock = make_mock_registry_lock();
                device = get_mock_device_registry().at(port).sim_instance;
            }
            std::chrono::microseconds behind{0};
            for (const SimulationController* each : set_up_t::devices_on(*device))
                behind = std::max(behind, each->real_time() - each->simulated_time());
            machine.stop();
            const auto v = judge("a device was behind real time", behind, allowed,
                                 machine.held(began, hold_sampler_t::wall_clock::now(), held_t::paced_apart));
            if (v.excused()) why = std::string(*given_up) + ": " + v.reason;
        }
        clear_mock_devices();
        if (!why) throw;
        return why;
    }
}

// The states (GetState packets) that node `sender` put on the bus, among the frames it
// keeps: their end frames, in either packet style.
inline size_t states_sent(const ::comm::can::CANBus& bus, uint8_t sender) {
    const auto history = bus.get_bus_history();
    return static_cast<size_t>(std::count_if(history.begin(), history.end(), [sender](const auto& entry) {
        const auto kind = static_cast<CANPacketId>(::comm::can::kind_of(entry.frame->id));
        const bool end = kind == CANPacketId::MULTI_FRAME_END || kind == CANPacketId::MULTI_FRAME_PACKET_END;
        return entry.sender_id == sender && end &&
               entry.frame->data[1] == std::byte{static_cast<uint8_t>(VornPacketID::GetState)};
    }));
}

// The states the client's feed brought to the host since its counts were last cleared.
// A lone actuator's replies name no node.
inline size_t states_received(const VornClient& client) {
    const auto received = client.get_vorn_hub().received_stats();
    const int id = client.make_reply_id(VornPacketID::GetState);
    const auto it = received.find(id);
    return it == received.end() ? 0 : it->second;
}

// With the set-up standing still: returns once nothing more has reached the host for
// 100 ms, so what the devices passed on is in. With the device on the port, also not
// before the host has read every byte it sent: a host that gets no processor for a
// while may take in nothing for longer than that.
inline void let_host_take_in(const VornSerialHub& hub, const CommSimController* port = nullptr) {
    const auto received = [&] {
        size_t total = 0;
        for (const auto& [id, count] : hub.received_stats())
            total += count;
        return total;
    };
    // Either link of the port: a lone actuator may talk to the host over its UART.
    const auto unread = [&] {
        size_t usb = 0;
        size_t uart = 0;
        return port != nullptr && ((port->available_bytes(ConnectionType::USB, usb) && usb != 0) ||
                                   (port->available_bytes(ConnectionType::UART, uart) && uart != 0));
    };
    // A host that reads nothing more while bytes wait for it (its link taken down under
    // it) is reported, not waited for: one held back by the machine reads on within that.
    constexpr auto standing_limit = 30s;
    auto read_last = std::chrono::steady_clock::now();
    for (size_t last = received();;) {
        std::this_thread::sleep_for(100ms);
        const size_t now = received();
        if (now == last && !unread()) return;
        if (now != last) read_last = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - read_last > standing_limit) {
            ADD_FAILURE() << "the host read nothing for 30 s while its port held bytes for it";
            return;
        }
        last = now;
    }
}

// The CAN frames the set-up's devices dropped for a full receive ring, read on their sim
// threads.
inline uint64_t frames_dropped(VornGatewaySim& gateway) {
    uint64_t dropped = read_while_still(
        gateway, [&gateway] { return gateway.get_app_gateway()->can_adapter().rx_frame_drop_count(); });
    for (const auto& actuator : gateway.mock_mc_sims()) {
        dropped += read_while_still(*actuator,
                                    [actuator] { return actuator->get_vorn_mc()->canAdapter().rx_frame_drop_count(); });
    }
    return dropped;
}
inline uint64_t frames_dropped(const set_up_t& set_up) { return set_up.gateway ? frames_dropped(*set_up.gateway) : 0; }

// The faults an actuator's firmware recorded since its start.
inline std::vector<FaultType> faults_recorded(MCSimulation& actuator) {
    return read_while_still(actuator, [&actuator] {
        std::vector<FaultType> faults;
        const vorn_mc_t* mc = actuator.get_vorn_mc();
        if (mc == nullptr) return faults;
        for (const auto& entry : mc->get_fault_history())
            if (entry.fault != FaultType::NoFault) faults.push_back(entry.fault);
        return faults;
    });
}

// The failures the running test has reported so far.
inline int failures_so_far() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

// What `f` writes to the standard output. The capture ends on every way out of `f`, and
// when `f` failed, what it wrote is printed again: the failures' own messages are in it.
template <class F>
std::string printed_by(F&& f) {
    std::string out;
    const int failures = failures_so_far();
    const int unwinding = std::uncaught_exceptions();
    ::testing::internal::CaptureStdout();
    const app_utils::scope_exit end([&] {
        out = ::testing::internal::GetCapturedStdout();
        if (failures_so_far() > failures || std::uncaught_exceptions() > unwinding) std::cout << out;
    });
    f();
    return out;
}

}  // namespace vorn::testing

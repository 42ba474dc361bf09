// Test-only extension module: small simulated devices for the Python tests of the
// simulation classes, the mock-device functions and hubs on mock ports.
//
// The module links none of the project's libraries: the simulation kernel, the simulated
// links, the mock-device registry and the serial facade it uses are _vorn_pybind's own,
// which sim_probe.py makes global before importing it. A copy of its own would come with a
// registry and sim-thread variables of its own, which _vorn_pybind would never see.
//
// What it offers:
//   make_simulation(name, fail_after=-1 us, step_delay=0)  a plain simulation whose
//       firmware sleeps in 1 ms steps and, from `fail_after` of simulated time on (a
//       timedelta; negative: never), fails with "probe firmware failed"; each step takes
//       `step_delay` of real time on top"
//   install_builders() / remove_builders()  the registry's device builders: a probe
//       actuator ("vorn_mc" version, description "probe_mc: <name>") for every actuator of
//       a specification, a probe gateway ("vorn_gw", "probe_gw: <name>" and " + " and each
//       actuator's description) for a gateway
// A probe device answers GetVersion on USB and UART with its version text and echoes every
// other packet on the link it came from.

#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/mock_serial_port.hpp"
#include "comm/packet_handler.hpp"
#include "gil.hpp"
#include "mc/threads/looping_thread.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/comm_simulation_controller.hpp"
#include "mock/devices/link_ports.hpp"
#include "mock/simulation_controller.hpp"
#include "tests/support/link_endpoint.hpp"

namespace py = pybind11;

namespace {

using bytes_t = std::vector<std::byte>;
using std::chrono::microseconds;

constexpr std::byte version_id{230};

// --- a plain simulation ---------------------------------------------------------------------------

class ProbeSimulation : public vorn::SimulationController {
public:
    ProbeSimulation(std::string_view name, microseconds fail_after, microseconds step_delay)
        : SimulationController([this] { firmware_main(); }, name), fail_after(fail_after), step_delay(step_delay) {}
    ~ProbeSimulation() override {
        try {
            stop();
        } catch (...) {
        }
    }

    // A world that takes real time to compute: the simulation runs slower than real time.
    void update_world(microseconds, microseconds) override {
        if (step_delay.count() > 0) std::this_thread::sleep_for(step_delay);
    }

private:
    void firmware_main() {
        for (;;) {
            chThdSleepMilliseconds(1);
            if (fail_after.count() >= 0 && simulated_time() >= fail_after)
                throw std::runtime_error("probe firmware failed");
        }
    }

    const microseconds fail_after;
    const microseconds step_delay;
};

// --- a device on the simulated links ------------------------------------------------------------

using vorn::testing::LinkEndpoint;

// The USB reader, a firmware thread as device firmware has it: it reads until the link
// is unplugged, then waits to be signalled by the next plug.
class UsbReader : public HybridThread {
public:
    explicit UsbReader(LinkEndpoint& endpoint) : HybridThread("usb", HybridThread::no_period), endpoint(endpoint) {}

    void run_inside_loop() override {
        while (vorn::mock::serial_pipe_port_t* connection = vorn::mock::usb_connection.get()) {
            std::byte byte{};
            if (connection->pop_data(byte))
                endpoint.process_byte(byte);
            else
                connection->wait_data_thread_local();
        }
    }

private:
    LinkEndpoint& endpoint;
};

class ProbeDevice : public vorn::CommSimController {
public:
    ProbeDevice(std::string_view name, std::string version)
        : CommSimController([this] { firmware_main(); }, name), version(std::move(version)) {}
    ~ProbeDevice() override { stop_and_log_error(); }

    std::string description() const override { return "probe_mc: " + name; }
    void run_until_init_done() override {
        run_while([this] { return !firmware_ready.load(); });
    }
    const std::string& usb_vid_pid() const override { return vid_pid; }
    bool has_usb() const override { return true; }
    bool has_uart() const override { return true; }
    bool has_can() const override { return true; }
    void wait_messages_processed() override {
        run_until_input_processed([] { return true; });
    }
    void sim_thread_local_init_hook() override {
        firmware_ready.store(false);
        CommSimController::sim_thread_local_init_hook();
    }

private:
    void firmware_main() {
        const auto on_packet = [this](LinkEndpoint& endpoint, const bytes_t& packet) {
            bytes_t reply = packet;
            if (!packet.empty() && packet[0] == version_id) {
                reply = {version_id};
                for (const char c : version)
                    reply.push_back(static_cast<std::byte>(c));
            }
            endpoint.send_packet(reply.data(), reply.size());
        };
        thread_local LinkEndpoint usb;
        thread_local LinkEndpoint uart;
        usb.on_packet = on_packet;
        usb.link = &vorn::mock::usb_connection;
        uart.on_packet = on_packet;
        uart.link = &vorn::mock::uart_connection;

        thread_local UsbReader usb_reader(usb);
        usb_reader.start(NORMALPRIO);
        // The USB start: the reader is handed to a plugged link.
        vorn::mock::usb_reader = &usb_reader;
        if (vorn::mock::serial_pipe_port_t* connection = vorn::mock::usb_connection.get()) {
            connection->set_reader_thread(&usb_reader);
            connection->on_plug();
        }
        chThdCreateStatic(
            nullptr, 0, NORMALPRIO, [](void*) { vorn::testing::serve_uart_link(uart); }, nullptr);
        firmware_ready.store(true);
        for (;;)
            chThdSleepMilliseconds(1);
    }

    const std::string version;
    const std::string vid_pid = "USB VID:PID=F055:F0AA";
    std::atomic<bool> firmware_ready{false};
};

class ProbeGateway : public ProbeDevice {
public:
    using ProbeDevice::ProbeDevice;
    // The sim thread may log with the description until the stop returns.
    ~ProbeGateway() override { stop_and_log_error(); }

    std::string description() const override {
        std::string text = "probe_gw: " + name;
        std::lock_guard lock(mutex);
        for (const auto& actuator : actuators)
            text += " + " + actuator->description();
        return text;
    }

    void add(std::shared_ptr<vorn::CommSimController> actuator) {
        std::lock_guard lock(mutex);
        actuators.push_back(std::move(actuator));
    }

private:
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<vorn::CommSimController>> actuators;  // guarded by mutex
};

vorn::mock_device_builders_t probe_builders() {
    vorn::mock_device_builders_t builders;
    builders.actuator = [](const vorn::vorn_mc_conf_t& conf, const vorn::motor_hw_params_t&) {
        const std::string name(conf.vorn_name.data(), strnlen(conf.vorn_name.data(), conf.vorn_name.size()));
        return std::make_shared<ProbeDevice>(name, "vorn_mc-1.2.3-probe");
    };
    builders.gateway = [](std::string_view name, const gw_configuration&) {
        return std::make_shared<ProbeGateway>(name, "vorn_gw-1.0.0-probe");
    };
    builders.add_actuator = [](vorn::CommSimController& gateway, std::shared_ptr<vorn::CommSimController> actuator,
                               bool plug) {
        actuator->set_can_bus_from(gateway);
        actuator->init_mock_sim(gateway.is_tracking_real_time(), nullptr);
        if (plug) actuator->plug_can();
        dynamic_cast<ProbeGateway&>(gateway).add(std::move(actuator));
    };
    return builders;
}

}  // namespace

PYBIND11_MODULE(_vorn_sim_probe, m) {
    m.def(
        "make_simulation",
        [](const std::string& name, microseconds fail_after, microseconds step_delay) {
            std::shared_ptr<vorn::SimulationController> sim =
                std::make_shared<ProbeSimulation>(name, fail_after, step_delay);
            return py::cast(vorn::python::share_releasing_gil(std::move(sim)));
        },
        py::arg("name"), py::arg("fail_after") = microseconds(-1), py::arg("step_delay") = microseconds(0));
    m.def("install_builders", [] { vorn::set_mock_device_builders(probe_builders()); });
    m.def("remove_builders", [] { vorn::set_mock_device_builders({}); });
    m.def("restore_builders", [] { vorn::set_mock_device_builders(vorn::simulated_device_builders()); });
}

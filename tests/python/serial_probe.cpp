// Test-only extension module: a serial packet handler that checks versions as a hub does
// (GetVersion and a prefix) and owns a firmware updater, so that Python tests drive the
// real-port path against a fake device on a pseudo-terminal (the device runs in a process
// of its own); and the C++ loop of the setpoint round-trip benchmark.

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "binding.hpp"
#include "client/serial_packet_handler.hpp"
#include "client/vorn_app_updater.hpp"
#include "client/vorn_client.hpp"

namespace py = pybind11;
using namespace vorn::python;

namespace {

class ProbeLink : public vorn::SerialPacketHandler {
public:
    explicit ProbeLink(std::string prefix)
        : SerialPacketHandler(34, {}),
          prefix(std::move(prefix)),
          updater(
              [this](std::span<const std::byte> packet) { send_bytes(packet); },
              [this](std::span<const std::byte> packet, milliseconds t) { return send_bytes_wait_reply(packet, t); }) {}
    ~ProbeLink() override { disconnect(true); }

    std::string_view get_app_version_prefix() const override { return prefix; }
    std::string pull_version(milliseconds timeout) override { return updater.pull_version(timeout); }

    std::string prefix;
    vorn::VornAppUpdater updater;
};

using scan_row_t = std::tuple<std::string, std::string, bool>;

}  // namespace

PYBIND11_MODULE(_vorn_serial_probe, m) {
    // PortInfo is the module's own class.
    py::module_::import("_vorn_pybind");

    m.def("list_serial_ports", &vorn::listSerialPorts, py::arg("filter") = "");

    // The C++ side of the setpoint benchmark: the seconds each command_current (with the
    // time-out given; 0 sends without waiting) takes when no Python runs between them.
    m.def(
        "time_setpoints",
        [](vorn::VornClient& client, int count, int timeout_ms) {
            std::vector<double> seconds;
            seconds.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                const auto start = std::chrono::steady_clock::now();
                client.command_current(ampere_t(1.0f), std::chrono::milliseconds(timeout_ms));
                seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
            return seconds;
        },
        py::call_guard<py::gil_scoped_release>());

    py::class_<ProbeLink, std::shared_ptr<ProbeLink>>(m, "SerialLink")
        .def(py::init<std::string>(), py::arg("prefix") = "vorn_")
        .def("connect", py::overload_cast<std::string_view>(&ProbeLink::connect), py::arg("port") = "")
        .def("disconnect", &ProbeLink::disconnect, py::arg("stop_auto_connect") = true)
        .def("is_connected", &ProbeLink::is_connected)
        .def("is_serial_connected", &ProbeLink::is_serial_connected)
        .def("get_port_name", &ProbeLink::get_port_name)
        .def("set_port_name", &ProbeLink::set_port_name)
        .def("get_connected_version", &ProbeLink::get_connected_version)
        .def("pull_version",
             [](ProbeLink& link, float timeout_sec) {
                 return link.pull_version(milliseconds_from_float_seconds(timeout_sec));
             })
        .def("set_auto_connect",
             [](ProbeLink& link, bool on, float period_sec) {
                 link.set_auto_connect(on, milliseconds_from_float_seconds(period_sec));
             })
        .def("wait_until_connected",
             [](ProbeLink& link, float timeout_sec) {
                 const auto timeout = milliseconds_from_float_seconds(timeout_sec);
                 return link.wait_until_connected(std::chrono::milliseconds(5), &timeout);
             })
        .def(
            "send_ascii_command",
            [](ProbeLink& link, std::string_view text, float timeout_sec, int node) {
                return link.send_ascii_command(text, milliseconds_from_float_seconds(timeout_sec), 21, node);
            },
            py::arg("text"), py::arg("timeout_sec") = -1.0f, py::arg("node") = -1)
        .def("pop_ascii_command_replies", &ProbeLink::pop_ascii_command_replies)
        .def("received_queue_size", &ProbeLink::received_queue_size)
        .def("scan_vorn_serial",
             [](ProbeLink& link, bool force) {
                 std::vector<scan_row_t> rows;
                 for (const auto& entry : link.scan_vorn_serial(force))
                     rows.emplace_back(entry.port_name, entry.info, entry.recognized);
                 return rows;
             })
        .def("update_firmware",
             [](ProbeLink& link, std::string_view path, bool install, bool bootloader, bool check_version) {
                 return link.updater.update_firmware(path, install, bootloader, check_version);
             })
        .def("set_restart_pause", [](ProbeLink& link, float seconds) {
            link.updater.set_restart_pause(milliseconds_from_float_seconds(seconds));
        });
}

// The class VornSerialHub, and bus_node_info_t, the node record its scans return.
//
// Every method that may wait (for a reply, a connect, a thread to stop, the connect lock
// held by a scan on another thread) converts its arguments first and runs the library
// without the interpreter lock; the results are converted once the lock is back. Hubs are
// destroyed without the lock too (share_releasing_gil).

#include <chrono>
#include <memory>
#include <string>

#include "binding.hpp"
#include "client/vorn_serial_hub.hpp"
#include "constructed_holders.hpp"
#include "gil.hpp"

namespace vorn::python {

namespace {

using hub_t = vorn::VornSerialHub;
using std::chrono::milliseconds;

/// A text the connecting thread may be replacing: read under the connect lock.
template <class Getter>
device_text_t connected_text(hub_t& hub, Getter getter) {
    // The guards are destroyed in reverse order of declaration, so the connect lock is given up
    // before this thread asks for the interpreter lock again. With these two lines swapped, the
    // thread would wait for the interpreter lock while holding the connect lock, and could
    // deadlock with a thread that holds them the other way round.
    gil_released_t release;
    const auto lock = hub.get_connect_lock(false);
    // The return value is built before either guard is destroyed, so the text is read under the
    // connect lock but without the interpreter lock. Nothing in this expression may touch a Python
    // object; pybind11 converts the device_text_t after the function has returned.
    return device_text((hub.*getter)());
}

}  // namespace

// Runs before register_hub, so that the signature texts of the hub's scan methods can name this
// class. The id crosses as one_byte_t in both directions, because a plain uint8 member would
// appear in Python as an int.
void register_bus_node_info(py::module_& m) {
    using node_t = hub_t::bus_node_info_t;
    // Copies made by scans: no constructor. `version` refers into the node object.
    py::class_<node_t>(m, "bus_node_info_t")
        .def_property(
            "id", [](const node_t& node) { return one_byte_t{node.id}; },
            [](node_t& node, one_byte_t id) { node.id = id.value; })
        .def_property(
            "name", [](const node_t& node) { return device_text(node.name); },
            [](node_t& node, std::string name) { node.name = std::move(name); })
        .def_readwrite("version", &node_t::version);
}

// A binding whose body uses only C++ values takes release_gil() as an extra, which covers the
// whole call. A body that itself needs the interpreter lock must not: get_time_source builds a
// Python object, while push_can_id and send_ascii_command convert an argument first and then
// release the lock themselves. Keep to this split when adding a method.
void register_hub(py::module_& m) {
    // The holder has to be a shared_ptr, since both constructors return the pointer made by
    // share_releasing_gil; a unique_ptr holder could not take it over.
    py::class_<hub_t, std::shared_ptr<hub_t>>(m, "VornSerialHub")
        .def(py::init([] { return share_releasing_gil(std::make_shared<hub_t>()); }))
        .def(py::init([](const std::string& port) { return share_releasing_gil(std::make_shared<hub_t>(port)); }))
        .def_static("list_vorn_ports", &hub_t::list_vorn_ports, release_gil())
        .def(
            "connect",
            [](hub_t& hub, const std::string& port_name) {
                // An omitted port name and an explicit empty string arrive here alike, and both
                // select the overload without arguments.
                if (port_name.empty()) return hub.connect();
                // The view points into the std::string that pybind11 made for this call, not into
                // the Python str, so it can be read without the interpreter lock but ends with the
                // call.
                return hub.connect(std::string_view(port_name));
            },
            py::arg("port_name") = "", release_gil())
        .def("get_time_source", [](const hub_t& hub) { return time_source_object(hub.get_time_source()); })
        .def("disconnect", &hub_t::disconnect, release_gil())
        .def("is_connected", &hub_t::is_connected)
        .def("get_connected_version", [](hub_t& hub) { return connected_text(hub, &hub_t::get_connected_version); })
        .def("set_auto_connect", &hub_t::set_auto_connect, release_gil())
        .def(
            "reassign_client_id",
            [](hub_t& hub, one_byte_t old_id, one_byte_t new_id) {
                hub.reassign_client_id(old_id.value, new_id.value);
            },
            release_gil())
        .def("scan_vorn_can", &hub_t::scan_vorn_can, py::arg("with_name") = false, py::arg("with_version") = false,
             release_gil())
        .def("get_scanned_vorn_nodes", &hub_t::get_scanned_vorn_nodes, release_gil())
        .def("set_id_auto_mapping", &hub_t::set_id_auto_mapping)
        .def("get_id_auto_mapping", &hub_t::get_id_auto_mapping)
        .def(
            "get_node_id", [](const hub_t& hub) { return one_byte_t{hub.get_node_id()}; }, release_gil())
        .def(
            "pull_can_id", [](hub_t& hub) { return one_byte_t{hub.pull_can_id()}; }, release_gil())
        .def("push_can_id",
             [](hub_t& hub, std::int64_t id) {
                 // The parameter is a 64-bit integer so that a value such as 300 reaches
                 // node_id_from_int; with a uint8 parameter pybind11 would refuse it earlier, as
                 // arguments that match no overload. The conversion comes before the release,
                 // while Python errors can still be raised.
                 const std::uint8_t node = node_id_from_int(id);
                 gil_released_t release;
                 return hub.push_can_id(node);
             })
        .def(
            "wait_until_connected",
            [](hub_t& hub, milliseconds poll, milliseconds timeout) {
                // The pointer refers to this lambda's own copy of the timeout, which lives until
                // the wait returns. A change made through it would not reach the Python caller.
                return hub.wait_until_connected(poll, &timeout);
            },
            release_gil())
        .def("num_registered_clients", &hub_t::num_registered_clients, release_gil())
        .def("has_direct_vorn_mc_connection", &hub_t::has_direct_vorn_mc_connection, release_gil())
        .def("set_verbose", &hub_t::set_verbose)
        .def("get_verbose", &hub_t::get_verbose)
        .def("pull_name", device_text_method(&hub_t::pull_name), release_gil())
        .def(
            "push_name", [](hub_t& hub, const std::string& name) { return hub.push_name(name); }, release_gil())
        .def(
            "set_port_name", [](hub_t& hub, std::string name) { hub.set_port_name(std::move(name)); }, release_gil())
        .def("get_port_name", [](hub_t& hub) { return connected_text(hub, &hub_t::get_port_name); })
        .def("get_connected_app_info", &hub_t::get_connected_app_info, release_gil())
        .def("get_rx_tx_stats", &hub_t::get_stats)
        .def("reset_rx_tx_stats", &hub_t::reset_stats)
        .def("received_stats", &hub_t::received_stats, release_gil())
        .def("clear_received_stats", &hub_t::clear_received_stats, release_gil())
        .def(
            "received_queue_size", [](const hub_t& hub, vorn::VornPacketID id) { return hub.received_queue_size(id); },
            release_gil())
        .def("clear_received_queue", &hub_t::clear_received_queue, release_gil())
        .def("received_queues_size", &hub_t::received_queues_size, release_gil())
        .def("clear_received_queues", &hub_t::clear_received_queues, release_gil())
        .def("has_state_polling", &hub_t::has_state_polling, release_gil())
        .def(
            "activate_state_polling", [](hub_t& hub, milliseconds period) { hub.activate_state_polling(&period); },
            "turns on automatic state refresh", release_gil())
        .def("deactivate_state_polling", &hub_t::deactivate_state_polling, "turns off automatic state refresh",
             release_gil())
        .def("set_auto_heartbeat", &hub_t::set_auto_heartbeat)
        .def("send_one_heartbeat", &hub_t::send_one_heartbeat, release_gil())
        .def("start_heartbeat", &hub_t::start_heartbeat,
             "        Starts a regular stream of keep-alive messages\n"
             "        as a safety measure: the actuator stops unless it receives\n"
             "        those messages at regular intervals",
             release_gil())
        .def("stop_heartbeat", &hub_t::stop_heartbeat,
             "        stops stream of keep-alive messages.\n"
             "        This will cause the actuator to stop after a short while.",
             release_gil())
        .def("has_heartbeat", &hub_t::has_heartbeat, release_gil())
        .def("reboot", &hub_t::reboot, "reboots the gateway", release_gil())
        .def("jump_to_bootloader", &hub_t::jump_to_bootloader,
             "Make the gateway boot to bootloader in the selected mode", release_gil())
        .def(
            "update_firmware",
            [](hub_t& hub, const std::string& path, bool install, bool bootloader, bool check_version) {
                // The three flags have no py::arg names, so Python can pass them by position only.
                // They are all bool, so a changed order here would still compile and accept the
                // same calls.
                return hub.update_firmware(path, install, bootloader, check_version);
            },
            release_gil())
        .def(
            "send_ascii_command",
            [](hub_t& hub, const std::string& text, float timeout_sec) {
                // Converted while the interpreter lock is held, as in push_can_id. The default of
                // -1 second takes this same path as a given timeout.
                const milliseconds timeout = milliseconds_from_float_seconds(timeout_sec);
                gil_released_t release;
                // The last argument is fixed at -1 and cannot be set from Python. The reply is
                // wrapped before the interpreter lock is back, so device_text must stay free of
                // Python calls here too.
                return device_text(hub.send_ascii_command(text, timeout, -1));
            },
            py::arg("text"), py::arg_v("timeout_sec", -1.0f, "-1"));
}

}  // namespace vorn::python

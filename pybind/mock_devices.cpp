// The mock devices: the functions over the process-wide mock-device registry
// (client/mock_serial_port.hpp), the class MockDeviceHandle of one entry, the two
// attributes that document a mock port's syntax (mock_group_syntax and
// mock_group_example), and the exit hook that empties the registry.
//
// A MockDeviceHandle object holds a copy of its entry: it shares the simulated device with
// the registry, and its in_use flag stays as it was when the copy was made. Entries are
// copied under the registry's lock, since a hub's connect on another thread sets in_use.
// Every call runs the registry without the interpreter lock: the registry's lock is held
// while simulations are built, started or stopped, and a handle that is the last owner of
// its device stops the simulation when Python drops it.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/typing.h>

#include "binding.hpp"
#include "client/mock_serial_port.hpp"
#include "gil.hpp"
#include "mock/devices/comm_simulation_controller.hpp"

namespace vorn::python {

namespace {

using handle_t = vorn::MockDeviceHandle;
using handle_ptr = std::shared_ptr<handle_t>;

/// How a lone simulated actuator becomes its Python object; empty until its class exists.
actuator_caster_t& actuator_caster() {
    static actuator_caster_t caster;
    return caster;
}

/// A copy of the entry of `port_name`; a name without an entry raises std::out_of_range
/// (IndexError).
handle_ptr copy_entry(const std::string& port_name) {
    handle_ptr copy = without_gil([&] {
        const auto lock = vorn::make_mock_registry_lock();
        const auto& registry = vorn::get_mock_device_registry();
        const auto it = registry.find(port_name);
        if (it == registry.end()) throw std::out_of_range(port_name + " is no registered mock port");
        return std::make_shared<handle_t>(it->second);
    });
    return share_releasing_gil(std::move(copy));
}

std::vector<handle_ptr> copy_entries() {
    std::vector<handle_ptr> copies = without_gil([] {
        const auto lock = vorn::make_mock_registry_lock();
        std::vector<handle_ptr> entries;
        for (const auto& [name, handle] : vorn::get_mock_device_registry())
            entries.push_back(std::make_shared<handle_t>(handle));
        return entries;
    });
    for (handle_ptr& copy : copies)
        copy = share_releasing_gil(std::move(copy));
    return copies;
}

handle_ptr register_device(const std::string& port_spec, bool track_real_time, ConnectionType connection_type) {
    handle_ptr copy = without_gil([&] {
        return std::make_shared<handle_t>(vorn::register_mock_device(port_spec, track_real_time, connection_type));
    });
    return share_releasing_gil(std::move(copy));
}

void bind_handle(py::module_& m) {
    // Copies of registry entries only: no constructor.
    py::class_<handle_t, handle_ptr>(m, "MockDeviceHandle")
        .def_readonly("port_name", &handle_t::port_name)
        .def_property_readonly(
            "sim_instance",
            [](const handle_t& handle) {
                return simulation_object(std::static_pointer_cast<vorn::SimulationController>(handle.sim_instance));
            })
        .def_readonly("connection_type", &handle_t::connection_type)
        .def_readonly("in_use", &handle_t::in_use);
}

}  // namespace

void set_mock_actuator_caster(actuator_caster_t caster) { actuator_caster() = std::move(caster); }

void register_mock_devices(py::module_& m) {
    // The devices themselves come from the registry's builders: the module's simulated
    // actuator and gateway unless a program installs others
    // (vorn::set_mock_device_builders).
    m.def("register_mock_device", &register_device, "creates a mock vorn instance", py::arg("port_spec"),
          py::arg("track_real_time") = true, py::arg_v("connection_type", ConnectionType::USB));
    m.attr("mock_group_syntax") = std::string(vorn::mock_group_syntax);
    m.attr("mock_group_example") = std::string(vorn::mock_group_example);
    m.def("unregister_mock_device",
          [](const std::string& text) { without_gil([&] { vorn::unregister_mock_device(text); }); });
    m.def("is_mock_port",
          [](const std::string& name) { return without_gil([&] { return vorn::is_mock_port(name); }); });
    m.def(
        "clear_mock_devices", [] { without_gil(vorn::clear_mock_devices); }, "unregister all mock devices");
    m.def(
        "mock_device_state", [] { return without_gil(vorn::mock_device_state); }, "mock device state description");
    m.def(
        "list_mock_ports", [] { return without_gil(vorn::list_mock_ports); }, "a list of active mock port names");

    bind_handle(m);

    m.def("mock_device_registry", [] {
        py::typing::Dict<py::str, handle_t> registry;
        for (handle_ptr& copy : copy_entries()) {
            py::str name(copy->port_name);
            registry[name] = py::cast(std::move(copy));
        }
        return registry;
    });
    m.def("get_mock_device", &copy_entry);
    m.def("get_mock_actuator", [](const std::string& port_name) -> py::object {
        const handle_ptr entry = copy_entry(port_name);
        const actuator_caster_t& caster = actuator_caster();
        if (!caster) return py::none();
        py::object actuator = caster(entry->sim_instance);
        return actuator ? actuator : py::none();
    });

    // Simulations still running when the interpreter ends are stopped while it can still
    // wait for their threads.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { without_gil(vorn::clear_mock_devices); }));
}

}  // namespace vorn::python

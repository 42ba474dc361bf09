// The module entry of `_vorn_pybind` and the order in which it fills the module.
//
// PYBIND11_MODULE gives the entry PyInit__vorn_pybind: it refuses an interpreter whose
// version text does not start with the version the module was built for ("3.10" not
// followed by a digit) with pybind11's "Python version mismatch" ImportError, creates
// the module by single-phase initialisation and turns an exception escaping the
// initialisation into ImportError ("initialization failed" caused by a Python error, or
// the text of a C++ exception).
//
// The order below is the module's API: a class comes before the classes that name it as
// Python base and before the functions that take its values as defaults; a signature
// text names a type by its Python name only when the type was registered before the
// function. The places of later additions are marked where they belong.
// tests/python/api_snapshot.txt pins the resulting order.

#include <string>

#include "binding.hpp"
#include "comm/vorn_enums.hpp"
#include "gil.hpp"
#include "mc/build_info.hpp"

namespace vorn::python {

std::string get_version() {
    std::string text;
    const std::string package_version = VORN_PACKAGE_VERSION;
    if (!package_version.empty()) text += "rezuzo-" + package_version + "-linux|";
    text += version::compilation_timestamp();
    text += '|';
    text += version::git_rev();
    text += ' ';
    text += version::git_branch();
    text += ' ';
    text += version::git_tag();
    return text;
}

}  // namespace vorn::python

PYBIND11_MODULE(_vorn_pybind, m) {
    using namespace vorn::python;

    m.doc() = "Vorn actuator configuration and control";
    m.attr("__version__") = get_version();
    m.def("get_version", &get_version);
    register_exceptions(m);
    register_name_functions(m);
    register_simulation_controller(m);
    register_gateway_simulation(m);
    register_simulation_records(m);
    // It takes and returns the records above.
    register_actuator_simulation(m);
    register_port_info(m);
    register_default_configuration_functions(m);
    // The enum right before the function whose default it gives.
    wrap_enum_with_pybind<ConnectionType>(m);
    register_mock_devices(m);
    register_version_info(m);
    register_version_functions(m);
    register_configuration_file_functions(m);
    wrap_enum_with_pybind<vorn::VornModel>(m);
    wrap_enum_with_pybind<vorn::VornPacketID>(m);
    wrap_enum_with_pybind<vorn::AsyncPacketHandlerVerbosityLevel>(m);
    register_device_records(m);
    wrap_enum_with_pybind<vorn::FaultType>(m);
    register_fault_record(m);
    bind_scalar_unit(m);
    register_async_results(m);
    register_rx_tx_stats(m);
    register_boot_key(m);
    register_bus_node_info(m);
    register_time_source(m);
    register_hub(m);
    register_client(m);
    register_dispatcher_shutdown(m);
    register_dutycycle_conversion();
    // Last: it covers the classes registered above.
    refuse_unconstructed_objects(m);
}

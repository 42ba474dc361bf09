#pragma once
// The binding layer of `_vorn_pybind`: what its translation units share.
//
// The module is split by concern, one translation unit each:
//   module.cpp      the entry and the registration order (pybind11_init__vorn_pybind)
//   exceptions.cpp  the exception classes and their translators
//   units.cpp       the unit classes (bind_unit_class, bind_scalar_unit)
//   enums.cpp       the enum classes (wrap_enum_with_pybind, BootKey)
//   arrays.cpp      the fixed-size array classes (wrap_array_with_pybind)
//   records.cpp     the record and masked view classes (wrap_with_pybind, record_binder.hpp)
//   functions.cpp   the module functions on names and configurations
//   link_data.cpp   the small classes of a host link (PortInfo, rx_tx_stats_t,
//                   TimeSource)
//   versions.cpp    version_info_t and the version functions
//   async_results.cpp  the futures of the client's asynchronous methods, the sample ring
//   hub.cpp         VornSerialHub and bus_node_info_t
//   client.cpp      VornClientCpp
//   simulation.cpp  SimulationController, the Python objects of simulations
//   device_simulations.cpp  VornGatewaySim, sampled_fault_entry_t, VornMCSim
//   mock_devices.cpp  the mock-device functions, MockDeviceHandle, the registry's exit hook
//   construction.cpp  objects whose constructor did not run
//   fork.cpp        library objects that a child of fork() inherited from its parent
//   gil.cpp         the interpreter lock and library threads (gil.hpp): the fault
//                   dispatcher, holders that release the lock while they destroy
// Each exposes plain registration functions declared here; the heavy templates are
// instantiated inside their own translation unit only (explicit instantiations for the
// unit tags, enum and array types the module knows).
//
// Shared headers: casters.hpp (one byte, byte strings, arrays, durations) and
// unit_class.hpp (unit values) come with this header; masked_view.hpp (masked views
// returned by value, member masks) goes into every translation unit that returns a
// reflexio_fat_view or takes a mask; record_binder.hpp only where records are registered.
//
// A new class or function of the module: write its registration function in the
// translation unit of its concern, declare it here, and call it in module.cpp at the
// place the order marks for it. The order of the calls in module.cpp, not the order of
// the declarations below, is the order in which the module fills (the API snapshot,
// tests/python/api_snapshot.txt, shows the result); each comment below names what its
// function registers.
//
// Registration runs once, during the import, on the importing thread with the
// interpreter lock held. Every binder registers its class at most once per process:
// pybind11's own type registry is the "registered" flag, so a second request (another
// record with a member of that type, a later call in module.cpp, or another extension
// module of the process) finds the class and does nothing.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "casters.hpp"
#include "comm/time_source.hpp"
#include "unit_class.hpp"

namespace vorn {
class CommSimController;
class SimulationController;
class SimulationWaits;
}  // namespace vorn

namespace vorn::python {

namespace py = pybind11;

/// True once a Python class is registered for the C++ type T.
template <class T>
bool is_registered() {
    return py::detail::get_type_info(typeid(T)) != nullptr;
}

/// Text a device sent, for Python (casters.hpp): decoded with replacement.
inline device_text_t device_text(std::string_view text) { return device_text_t{std::string(text)}; }
inline std::vector<device_text_t> device_text(const std::vector<std::string>& lines) {
    std::vector<device_text_t> texts;
    texts.reserve(lines.size());
    for (const std::string& line : lines)
        texts.push_back(device_text(line));
    return texts;
}

/// A method whose text result comes from a device, bound with that result as device text.
template <class C, class R, class... A>
auto device_text_method(R (C::*method)(A...)) {
    return [method](C& self, A... args) { return device_text((self.*method)(std::forward<A>(args)...)); };
}
template <class C, class R, class... A>
auto device_text_method(R (C::*method)(A...) const) {
    return [method](const C& self, A... args) { return device_text((self.*method)(std::forward<A>(args)...)); };
}

/// Runs `body` where no C++ exception may pass (a CPython slot, a hook called from the
/// core): an exception becomes the Python error pybind11 would raise for it, and
/// `failure` is returned.
template <class F>
auto guarded_slot(F&& body, decltype(body()) failure) noexcept {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return failure;
}

/// Makes every class of the module refuse, with TypeError naming the class, an object whose
/// constructor did not run (construction.cpp). The last call of the import.
void refuse_unconstructed_objects(py::module_& m);

/// The version text: "rezuzo-<package version>-linux|" (when the package version is
/// not empty), then the compilation timestamp, "|", the revision, " ", the branch, " ",
/// the tag.
std::string get_version();

/// A node id given as a Python int: ValueError outside 0..255 (255: not assigned), where
/// a cast would wrap it to another node. push_node_id checks its own argument.
inline std::uint8_t node_id_from_int(std::int64_t id) {
    if (id < 0 || id > 255) throw py::value_error("node id must be in [0, 255], not " + std::to_string(id));
    return static_cast<std::uint8_t>(id);
}

/// The four exception classes with their translators.
void register_exceptions(py::module_& m);

/// string_to_vorn_name, vorn_name_to_string.
void register_name_functions(py::module_& m);

/// SimulationController, and the caster that gives a hub's simulated clock as its
/// simulation.
void register_simulation_controller(py::module_& m);
/// The Python object of a simulation (None for none), of its device's class when that has
/// one; it shares ownership, and the last owner stops the simulation without the
/// interpreter lock.
py::object simulation_object(std::shared_ptr<vorn::SimulationController> sim);
/// The waits of Python calls on simulations (runs, waits in simulated time, reads handed
/// to a sim thread), each taken without the interpreter lock. The interpreter's exit ends
/// them, so that exit never waits on a simulation (a callback on the dispatcher running
/// one, which the exit joins): the simulations waited on are stopped and the calls, as
/// later ones, raise RuntimeError "the interpreter's exit ended the wait on simulation
/// <name>".
vorn::SimulationWaits& python_waits();
/// Runs `call`, a call of `sim` that waits, as one of python_waits(), without the
/// interpreter lock.
void wait_in_python(vorn::SimulationController& sim, const std::function<void()>& call);
/// VornGatewaySim (Python base SimulationController).
void register_gateway_simulation(py::module_& m);
/// sampled_fault_entry_t and VornMCSim (Python base SimulationController), and the caster
/// of get_mock_actuator.
void register_actuator_simulation(py::module_& m);

/// register_mock_device, mock_group_syntax, mock_group_example, unregister_mock_device,
/// is_mock_port, clear_mock_devices, mock_device_state, list_mock_ports, MockDeviceHandle,
/// mock_device_registry, get_mock_device, get_mock_actuator, and the exit hook that
/// clears the registry.
void register_mock_devices(py::module_& m);
/// Turns a registry device that is a lone simulated actuator into its Python object, or
/// returns an empty object for any other device.
using actuator_caster_t = std::function<py::object(const std::shared_ptr<vorn::CommSimController>&)>;
/// The simulated actuator's class installs its caster when it is registered; until then
/// get_mock_actuator finds no actuator.
void set_mock_actuator_caster(actuator_caster_t caster);

/// env_state_t, motor_hw_params_t, initial_state_t, initial_sim_state_t.
void register_simulation_records(py::module_& m);
/// vorn_mc_conf_t, feed_state_t, mc_sample_t, mc_sample_spec_t.
void register_device_records(py::module_& m);
/// fault_context_t.
void register_fault_record(py::module_& m);

/// PortInfo.
void register_port_info(py::module_& m);
/// rx_tx_stats_t.
void register_rx_tx_stats(py::module_& m);
/// bus_node_info_t.
void register_bus_node_info(py::module_& m);
/// TimeSource.
void register_time_source(py::module_& m);
/// VornSerialHub.
void register_hub(py::module_& m);
/// VornClientCpp.
void register_client(py::module_& m);

/// Turns a time source of one registered class into its Python object, or returns an
/// empty object for another class.
using time_source_caster_t = std::function<py::object(const std::shared_ptr<vorn::TimeSourceInterface>&)>;
/// A class whose objects serve as a hub's clock (the real clock, the simulations)
/// registers its caster here, so that get_time_source returns its Python object.
void add_time_source_caster(time_source_caster_t caster);
/// The Python object of a hub's time source (None for none).
py::object time_source_object(const std::shared_ptr<const vorn::TimeSourceInterface>& source);

/// The state-pull future, circular_vector_t<vorn::mc_sample_t> and the sample-collection
/// future.
void register_async_results(py::module_& m);

/// version_info_t.
void register_version_info(py::module_& m);
/// select_binaries, print_vorn_version, version_matches_filter.
void register_version_functions(py::module_& m);

/// get_default_configuration, update_configuration.
void register_default_configuration_functions(py::module_& m);
/// load_configuration_from_file, save_configuration_to_file.
void register_configuration_file_functions(py::module_& m);

/// The class of a unit type (unit_class.hpp), registered on the first request (later
/// requests do nothing). Instantiated in units.cpp for every unit tag of the unit class
/// table.
template <class Tag>
void ensure_unit_class(py::module_& m);

/// The class `scalar_t` with its implicit conversions from float and int.
void bind_scalar_unit(py::module_& m);

/// Python float implicitly convertible to `dutycycles` (the last call in module.cpp).
void register_dutycycle_conversion();

/// The class of a wrapped enum, registered once per process. Instantiated in enums.cpp
/// for every wrapped enum of comm/vorn_enums.hpp.
template <class E>
void wrap_enum_with_pybind(py::module_& m);

/// The class BootKey with its two rows.
void register_boot_key(py::module_& m);

/// The class of a fixed-size array type (std::array<char, 32>, std::array<std::uint8_t,
/// 15>), registered once per process. Instantiated in arrays.cpp.
template <class A>
void wrap_array_with_pybind(py::module_& m);

}  // namespace vorn::python

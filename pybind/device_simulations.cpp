// The classes of the simulated devices: VornGatewaySim (a gateway with the actuators
// behind it), sampled_fault_entry_t and VornMCSim (one actuator on its motor model). Both
// device classes take SimulationController as their Python base, so its run control and
// waits serve them; each Python object shares ownership of its device.
//
// Whatever blocks (a run, a task run to its end, the start-up, a plug or unplug) runs
// without the interpreter lock: the sim threads never call Python. What the sim thread
// writes (the sample lists, the firmware's state and configuration) is read where the sim
// thread does not run beside it (vorn::read_while_still).
//
// The record of env_inputs refers into the motor model and shares ownership of it: a
// reset, which drops the simulation's model (a new one is built at the next start), leaves
// the record reading and writing the old model instead of freed memory. It is an
// env_state_t whose writes (attributes, items, deserialize) are made on a copy and checked
// before they reach the model: a value the model cannot follow raises ValueError and
// changes nothing. initial_sim_state takes only a state that passes the same checks; its
// members written in place are checked when the start builds the model.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/typing.h>

#include "binding.hpp"
#include "comm/records/feed_state.hpp"
#include "comm/records/sim_setup.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "comm/vorn_enums.hpp"
#include "gil.hpp"
#include "mock/gateway/gw_simulation.hpp"
#include "mock/host_waits.hpp"
#include "mock/mc/mc_simulation.hpp"
#include "mock/mc/plant_checks.hpp"

namespace vorn::python {

namespace {

using sim_t = vorn::SimulationController;
using device_t = vorn::CommSimController;
using actuator_t = vorn::MCSimulation;
using gateway_t = vorn::VornGatewaySim;
using fault_entry_t = actuator_t::fault_entry_t;

/// A read of what the sim thread writes: a simulation that stands still is read at once,
/// with the interpreter lock held; a running one hands the read to its sim thread, as one
/// of Python's waits, without the lock.
template <class F>
auto read_still(actuator_t& sim, F read) -> decltype(read()) {
    if (sim.stands_still()) return read();
    return without_gil([&] { return python_waits().wait_on(sim, [&] { return vorn::read_while_still(sim, read); }); });
}

/// A write into the live environment: made on a copy first, which the model must be able
/// to follow, then committed whole.
template <class Write>
void checked_environment_write(py::handle self, Write write) {
    vorn::env_state_t& live = self.cast<vorn::env_state_t&>();
    py::object candidate = py::cast(vorn::env_state_t(live));
    write(candidate);
    const auto& next = candidate.cast<const vorn::env_state_t&>();
    vorn::check_environment(next, "env_inputs");
    live = next;
}

/// The class of the env_inputs records: env_state_t with checked writes. A subclass, so that
/// the record is an env_state_t for every reader; it adds no storage.
py::object make_live_environment_class(py::module_& m) {
    py::dict namespace_;
    namespace_["__slots__"] = py::tuple();
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__doc__"] = py::type::of<vorn::env_state_t>().attr("__doc__");
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "live_env_state_t", py::make_tuple(py::type::of<vorn::env_state_t>()), namespace_);
    cls.attr("__setattr__") = py::cpp_function(
        [](py::handle self, py::str name, py::object value) {
            checked_environment_write(self, [&](py::object& candidate) { py::setattr(candidate, name, value); });
        },
        py::name("__setattr__"), py::is_method(cls));
    cls.attr("__setitem__") = py::cpp_function(
        [](py::handle self, py::object key, py::object value) {
            checked_environment_write(self, [&](py::object& candidate) { candidate[key] = value; });
        },
        py::name("__setitem__"), py::is_method(cls));
    cls.attr("deserialize") = py::cpp_function(
        [](py::handle self, py::bytes data) {
            py::object read;
            checked_environment_write(self, [&](py::object& candidate) { read = candidate.attr("deserialize")(data); });
            return read;
        },
        py::name("deserialize"), py::is_method(cls));
    return cls;
}

/// An object of `cls`, a Python subclass of env_state_t, that refers to `record` without
/// owning it: what pybind11 makes for a reference to a registered class, with the subclass
/// as the instance's type. An object that refers to the record already is returned again.
py::object refer_to_environment(const py::object& cls, vorn::env_state_t* record) {
    const py::detail::type_info* base = py::detail::get_type_info(typeid(vorn::env_state_t));
    if (py::handle existing = py::detail::find_registered_python_instance(record, base))
        return py::reinterpret_steal<py::object>(existing);
    auto object =
        py::reinterpret_steal<py::object>(py::detail::make_new_instance(reinterpret_cast<PyTypeObject*>(cls.ptr())));
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    instance->owned = false;
    py::detail::values_and_holders(instance).begin()->value_ptr() = record;
    base->init_instance(instance, nullptr);
    return object;
}

/// plug, unplug and is_plugged of the device's USB, UART and CAN links.
template <class Device, class... Options>
void bind_links(py::class_<Device, Options...>& cls) {
    cls.def("plug", [](Device& device, ConnectionType link) { without_gil([&] { device.plug(link); }); })
        .def("unplug", [](Device& device, ConnectionType link) { without_gil([&] { device.unplug(link); }); })
        .def("is_plugged", [](const Device& device, ConnectionType link) { return device.is_plugged(link); });
}

}  // namespace

void register_gateway_simulation(py::module_& m) {
    // Built by the mock-device registry only: no constructor.
    py::class_<gateway_t, sim_t, std::shared_ptr<gateway_t>> cls(m, "VornGatewaySim");
    cls.def_property_readonly("mock_mc_sims", [](const gateway_t& gateway) {
        py::typing::List<actuator_t> sims;
        for (std::shared_ptr<actuator_t>& sim : without_gil([&] { return gateway.mock_mc_sims(); }))
            sims.append(simulation_object(std::move(sim)));
        return sims;
    });
    bind_links(cls);
}

void register_actuator_simulation(py::module_& m) {
    py::class_<fault_entry_t>(m, "sampled_fault_entry_t")
        .def_readonly("time", &fault_entry_t::time)
        .def_readonly("fault", &fault_entry_t::fault);

    static const auto* const live_environment = new py::object(make_live_environment_class(m));

    py::class_<actuator_t, sim_t, std::shared_ptr<actuator_t>> cls(m, "VornMCSim");
    cls.def(py::init([](const std::string& name, vorn::VornModel model) {
        return share_releasing_gil(std::make_shared<actuator_t>(name, model));
    }));
    cls.def("run_until_init_done", [](actuator_t& sim) { wait_in_python(sim, [&] { sim.run_until_init_done(); }); })
        .def_property_readonly(
            "env_inputs",
            [](actuator_t& sim) {
                // The record lives in the model; the capsule keeps the model.
                std::shared_ptr<vorn::env_state_t> env = sim.share_env_input();
                py::object record = refer_to_environment(*live_environment, env.get());
                py::capsule owner(new std::shared_ptr<vorn::env_state_t>(std::move(env)),
                                  [](void* held) { delete static_cast<std::shared_ptr<vorn::env_state_t>*>(held); });
                py::detail::keep_alive_impl(record, owner);
                return record;
            })
        .def_property(
            "initial_sim_state", [](actuator_t& sim) -> vorn::initial_sim_state_t& { return sim.initial_sim_state; },
            [](actuator_t& sim, const vorn::initial_sim_state_t& state) {
                vorn::check_initial_sim_state(state, "initial_sim_state");
                sim.initial_sim_state = state;
            },
            py::return_value_policy::reference_internal)
        .def("get_configuration",
             [](actuator_t& sim) {
                 return read_still(sim, [&sim] { return vorn::vorn_mc_conf_t(sim.get_mc_configuration()); });
             })
        .def("set_configuration", [](actuator_t& sim, vorn::vorn_mc_conf_t conf,
                                     bool store) { wait_in_python(sim, [&] { sim.set_configuration(conf, store); }); })
        .def("set_sampling", &actuator_t::set_sampling)
        .def(
            "start_sampling", [](actuator_t& sim, std::size_t count) { sim.start_sampling(count); },
            "start simulation state sampling - optionally specify a number of samples. If left at its default of "
            "zero, sample indefinitely",
            py::arg("num_samples") = 0)
        .def("stop_sampling", &actuator_t::stop_sampling)
        .def(
            "reset_sampling_buffer",
            [](actuator_t& sim, std::size_t capacity) {
                read_still(sim, [&sim, capacity] { sim.reset_sampling_buffer(capacity); });
            },
            py::arg("circular buffer capacity"))
        .def("get_sampled_faults",
             [](actuator_t& sim) { return read_still(sim, [&sim] { return sim.get_sampled_faults(); }); })
        .def_property_readonly(
            "sampled_currents",
            [](actuator_t& sim) { return read_still(sim, [&sim] { return sim.get_sampled_currents(); }); })
        .def("set_dutycycle",
             [](actuator_t& sim, ::dutycycle_t duty) { without_gil([&] { sim.set_dutycycle(duty); }); })
        .def("set_speed", [](actuator_t& sim, ::rpm_t speed) { without_gil([&] { sim.set_speed(speed); }); })
        .def("set_position",
             [](actuator_t& sim, ::degree_t position) { without_gil([&] { sim.set_position(position); }); })
        .def("set_current",
             [](actuator_t& sim, ::ampere_t q, ::ampere_t d) { without_gil([&] { sim.set_current(q, d); }); })
        .def("release_motor", [](actuator_t& sim) { without_gil([&] { sim.release_motor(); }); })
        .def("get_latest_state",
             [](actuator_t& sim) {
                 return read_still(sim, [&sim] { return vorn::feed_state_t(sim.get_latest_state()); });
             })
        .def("force_fault",
             [](actuator_t& sim, vorn::FaultType fault) { without_gil([&] { sim.force_fault(fault); }); });
    bind_links(cls);

    set_mock_actuator_caster([](const std::shared_ptr<device_t>& device) -> py::object {
        if (auto actuator = std::dynamic_pointer_cast<actuator_t>(device))
            return simulation_object(std::move(actuator));
        return {};
    });
}

}  // namespace vorn::python

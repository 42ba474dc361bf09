// The class SimulationController: run control and simulated time of one simulated device.
// The simulated actuator and gateway classes take it as their Python base, as their C++
// classes derive from vorn::SimulationController, so its methods serve every device.
//
// Whatever blocks (the start of a sim thread, the run operations, the waits in simulated
// time) runs without the interpreter lock: the sim thread never calls Python. On the main
// thread the kernel's waits run Python's signal handlers (gil.hpp): Ctrl-C ends a run,
// which leaves the simulation paused where it got to, as it ends a wait in simulated time.
// Runs of several Python threads on one simulation take turns (run_for_time, run_for_steps,
// wait_time, and those of the device classes); a run waiting for its turn ends on Ctrl-C
// as well, and leaves the run under way alone.
//
// Simulations reach Python from the mock-device registry, a hub's clock and the device
// classes; each Python object shares ownership, and the one that drops the last reference
// stops the simulation without the interpreter lock.
//
// The interpreter's exit never waits on a simulation: every call that waits on one is one
// of python_waits(), which the exit hook ends before it joins the dispatcher, whose
// callback may be one of them.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "app_utils/process_fork.hpp"
#include "binding.hpp"
#include "gil.hpp"
#include "mock/host_waits.hpp"
#include "mock/simulation_controller.hpp"

namespace vorn::python {

namespace {

using sim_t = vorn::SimulationController;
using std::chrono::microseconds;

static_assert(sizeof(unsigned long) == sizeof(std::uint64_t), "step counts are unsigned 64-bit");

// The waits of Python's threads, which the interpreter's exit ends. Never destroyed:
// threads may still leave their waits while statics die. A child of fork() waits on none of
// the parent's simulations (per_process): the waiting threads are not in it, and their lock
// may be held for ever. Its exit ends its own waits only.
struct python_waits_t : vorn::SimulationWaits {
    python_waits_t() : SimulationWaits("the interpreter's exit") {}
};

}  // namespace

vorn::SimulationWaits& python_waits() { return app_utils::per_process<python_waits_t>(); }

void wait_in_python(sim_t& sim, const std::function<void()>& call) {
    without_gil([&] { python_waits().wait_on(sim, call); });
}

py::object simulation_object(std::shared_ptr<vorn::SimulationController> sim) {
    if (!sim) return py::none();
    // The Python class of the device's own type when it has one; an existing object of
    // the simulation is returned again.
    return py::cast(share_releasing_gil(std::move(sim)));
}

void register_simulation_controller(py::module_& m) {
    // Simulations come from the library (the registry, a hub's clock) or from the
    // device classes' constructors: no constructor here.
    py::class_<sim_t, std::shared_ptr<sim_t>>(m, "SimulationController")
        .def_readonly("name", &sim_t::name)
        .def("description", &sim_t::description)
        .def("set_track_real_time", &sim_t::set_track_real_time)
        .def("is_tracking_real_time", &sim_t::is_tracking_real_time)
        .def("init", [](sim_t& sim, bool reinit) { wait_in_python(sim, [&] { sim.init(reinit); }); })
        // Python has no stop: a reset always leaves the simulation ready for a fresh start.
        .def("reset", [](sim_t& sim) { without_gil([&] { sim.stop_and_reset(); }); })
        .def("is_running", &sim_t::is_running)
        .def("is_paused", &sim_t::is_paused)
        .def("set_verbose", &sim_t::set_verbose)
        .def("get_verbose", &sim_t::get_verbose)
        .def("simulated_time", &sim_t::simulated_time)
        .def("real_time", &sim_t::real_time)
        .def("sim_sleep_for",
             [](sim_t& sim, microseconds duration) { wait_in_python(sim, [&] { sim.sim_sleep_for(duration); }); })
        .def("sleep_for",
             [](sim_t& sim, float seconds) {
                 const microseconds duration = microseconds_from_float_seconds(seconds);
                 wait_in_python(sim, [&] { sim.wait_simulated(duration); });
             })
        .def("run_for_time", [](sim_t& sim, microseconds duration) { wait_in_python(sim, [&] { sim.run(duration); }); })
        .def("run_for_steps",
             [](sim_t& sim, std::uint64_t steps) {
                 wait_in_python(sim, [&] { sim.run(static_cast<unsigned long>(steps)); });
             })
        .def("wait_time",
             [](sim_t& sim, microseconds duration) { wait_in_python(sim, [&] { sim.run_then_go_on(duration); }); });

    // Stops join sim threads: without the lock.
    run_at_python_exit([] { without_gil([] { python_waits().end(); }, false); });

    // A hub that runs on a simulation's clock hands out the simulation.
    add_time_source_caster([](const std::shared_ptr<vorn::TimeSourceInterface>& source) -> py::object {
        if (auto sim = std::dynamic_pointer_cast<sim_t>(source)) return simulation_object(std::move(sim));
        return {};
    });
}

}  // namespace vorn::python

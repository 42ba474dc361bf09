// The class SimulationController: run control and simulated time of one simulated device.
// The simulated actuator and gateway classes take it as their Python base, as their C++
// classes derive from vorn::SimulationController, so its methods serve every device.
//
// Whatever blocks (the start of a sim thread, the run operations, the waits in simulated
// time) runs without the interpreter lock: the sim thread never calls Python. Ctrl-C ends
// a run (the simulation stays paused where it got to) as it ends a wait. Waits in
// simulated time go in short slices of real time, with Python's signal handlers run
// between them; such a wait ends when the simulated time has got there, or once it has
// stood still for the clock's cap (3 s of real time). A simulation that merely runs
// slower than real time is waited for.
//
// Simulations reach Python from the mock-device registry, a hub's clock and the device
// classes; each Python object shares ownership, and the one that drops the last reference
// stops the simulation without the interpreter lock.
//
// The interpreter's exit never waits on a simulation: the exit hook stops the simulations
// that Python calls wait on (simulation_wait_t) before it joins the dispatcher, whose
// callback may be one of them, and refuses waits from then on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "app_utils/make_string.hpp"
#include "binding.hpp"
#include "gil.hpp"
#include "mock/devices/comm_simulation_controller.hpp"
#include "mock/simulation_controller.hpp"

namespace vorn::python {

namespace {

using sim_t = vorn::SimulationController;
using std::chrono::microseconds;

static_assert(sizeof(unsigned long) == sizeof(std::uint64_t), "step counts are unsigned 64-bit");

/// Long enough not to matter to the simulation, short enough for Ctrl-C to feel immediate.
constexpr std::chrono::milliseconds wait_slice{50};

[[noreturn]] void raise_ended_by_exit(const sim_t& sim) {
    throw std::runtime_error(app_utils::make_string("the interpreter's exit ended the wait on simulation", sim.name));
}

/// The simulations that Python calls wait on, and whether the interpreter's exit has ended
/// such waits. Process-wide and never destroyed: threads may still leave while statics die.
class python_waits_t {
public:
    static python_waits_t& instance() {
        static auto* const waits = new python_waits_t;
        return *waits;
    }

    void enter(sim_t& sim) {
        std::lock_guard lock(mutex);
        if (ended.load()) raise_ended_by_exit(sim);
        waiting.push_back(&sim);
    }

    void leave(sim_t& sim) {
        std::lock_guard lock(mutex);
        waiting.erase(std::find(waiting.begin(), waiting.end(), &sim));
    }

    bool has_ended() const { return ended.load(); }

    /// The exit action, with the interpreter lock held. Stops happen without it (they join
    /// sim threads) and under the mutex, so that every simulation stopped stays alive: its
    /// waiter, whose call holds it, cannot leave meanwhile.
    void end() {
        without_gil(
            [this] {
                std::lock_guard lock(mutex);
                ended.store(true);
                std::vector<sim_t*> sims = waiting;
                std::sort(sims.begin(), sims.end());
                sims.erase(std::unique(sims.begin(), sims.end()), sims.end());
                for (sim_t* sim : sims) {
                    try {
                        sim->stop();
                    } catch (...) {
                        // An error that ended the simulation was written when it ended.
                    }
                }
            },
            false);
    }

private:
    std::mutex mutex;
    std::vector<sim_t*> waiting;  // guarded by mutex; one entry per wait
    std::atomic<bool> ended{false};
};

/// Waits until the simulated time of `sim` has advanced by `duration`.
void wait_simulated(sim_t& sim, microseconds duration) {
    const simulation_wait_t wait(sim);
    const vorn::sim_clock& clock = sim.get_clock();
    const auto target = vorn::sim_clock::saturating_add(clock.time_now(), duration);
    auto seen = clock.time_now();
    auto still_since = std::chrono::steady_clock::now();
    for (;;) {
        if (without_gil([&] { return clock.wait_until(target, wait_slice); })) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        wait.check();
        const auto now = clock.time_now();
        if (now != seen) {
            seen = now;
            still_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still_since >= vorn::sim_clock::max_wait) {
            return;
        }
    }
}

/// Joins the thread of a simulation that no longer runs. The error that ended it has been
/// reported: printed by the sim thread, and raised by the run that waited for it.
void end_ended_thread(sim_t& sim) {
    try {
        sim.stop();
    } catch (...) {
    }
}

/// The thread on which the main thread's runs block (interruptible_run): the kernel's run
/// waits until the simulation pauses or ends, with no way to look at Python's signals
/// meanwhile, so the main thread waits for the worker instead, in slices. One worker for
/// the process, started at the first run and never ended: only the main thread posts,
/// one run at a time.
class run_worker_t {
public:
    static run_worker_t& instance() {
        static run_worker_t* const worker = new run_worker_t;  // outlives the interpreter's exit
        return *worker;
    }

    void post(const std::function<void()>& run) {
        {
            std::lock_guard lock(mutex);
            job = &run;
            error = nullptr;
            finished = false;
        }
        changed.notify_all();
    }

    bool done_within(std::chrono::milliseconds slice) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, slice, [this] { return finished; });
    }

    /// After done_within: raises what the run raised.
    void take_outcome() {
        std::exception_ptr outcome;
        {
            std::lock_guard lock(mutex);
            outcome = std::exchange(error, nullptr);
        }
        if (outcome) std::rethrow_exception(outcome);
    }

private:
    run_worker_t() {
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        for (;;) {
            const std::function<void()>* run;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return job != nullptr; });
                run = std::exchange(job, nullptr);
            }
            std::exception_ptr outcome;
            try {
                (*run)();
            } catch (...) {
                outcome = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                error = outcome;
                finished = true;
            }
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    const std::function<void()>* job = nullptr;  // guarded by mutex; the poster waits for it
    std::exception_ptr error;                    // guarded by mutex
    bool finished = false;                       // guarded by mutex
};

}  // namespace

simulation_wait_t::simulation_wait_t(sim_t& sim) : sim(sim) { python_waits_t::instance().enter(sim); }

simulation_wait_t::~simulation_wait_t() { python_waits_t::instance().leave(sim); }

bool simulation_wait_t::ended() const { return python_waits_t::instance().has_ended(); }

void simulation_wait_t::check() const {
    if (ended()) raise_ended_by_exit(sim);
}

namespace {

void run_blocking(sim_t& sim, const std::function<void()>& run) {
    // Written by the main thread only. A signal handler that runs a simulation while the
    // worker serves an interrupted run runs it here, without interruption.
    static bool worker_in_use = false;
    if (!on_python_main_thread() || worker_in_use) {
        without_gil(run, false);
        return;
    }
    struct in_use_t {
        in_use_t() { worker_in_use = true; }
        ~in_use_t() { worker_in_use = false; }
    } const in_use;
    run_worker_t& worker = run_worker_t::instance();
    worker.post(run);
    while (!without_gil([&] { return worker.done_within(wait_slice); }, false)) {
        if (PyErr_CheckSignals() == 0) continue;
        without_gil(
            [&] {
                // Paused again until the run notices: it may have been about to start.
                do {
                    sim.pause();
                } while (!worker.done_within(wait_slice));
                sim.clear_pause_conditions();
            },
            false);
        throw py::error_already_set();
    }
    worker.take_outcome();
}

}  // namespace

void interruptible_run(sim_t& sim, const std::function<void()>& run) {
    const simulation_wait_t wait(sim);
    try {
        run_blocking(sim, run);
    } catch (...) {
        // A run that the exit stopped says so, whatever the stop made it raise.
        wait.check();
        throw;
    }
    wait.check();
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
        .def("init",
             [](sim_t& sim, bool reinit) {
                 const simulation_wait_t wait(sim);
                 without_gil([&] { sim.init(reinit); });
                 wait.check();
             })
        .def("reset",
             [](sim_t& sim) {
                 without_gil([&] {
                     // Python has no stop: a thread that ended (an error, the firmware's
                     // end) is joined here, else the next start would find it. A simulated
                     // device refuses a reset while its firmware runs (the firmware works
                     // on the flash and the motor model a reset drops): it is stopped
                     // first, so that a reset always makes it ready for a fresh start.
                     if (!sim.is_running()) {
                         end_ended_thread(sim);
                     } else if (dynamic_cast<vorn::CommSimController*>(&sim) != nullptr) {
                         sim.stop();
                     }
                     sim.reset();
                 });
             })
        .def("is_running", &sim_t::is_running)
        .def("is_paused", &sim_t::is_paused)
        .def("set_verbose", &sim_t::set_verbose)
        .def("get_verbose", &sim_t::get_verbose)
        .def("simulated_time", &sim_t::simulated_time)
        .def("real_time", &sim_t::real_time)
        .def("sim_sleep_for",
             [](sim_t& sim, microseconds duration) {
                 // A wait of nothing: only the kernel's refusal of a simulation that
                 // does not run.
                 sim.sim_sleep_for(microseconds(0));
                 wait_simulated(sim, duration);
             })
        .def("sleep_for",
             [](sim_t& sim, float seconds) { wait_simulated(sim, microseconds_from_float_seconds(seconds)); })
        .def("run_for_time",
             [](sim_t& sim, microseconds duration) { interruptible_run(sim, [&] { sim.run(duration); }); })
        .def("run_for_steps",
             [](sim_t& sim, std::uint64_t steps) {
                 if (steps == 0) return;
                 interruptible_run(sim, [&] { sim.run(static_cast<unsigned long>(steps)); });
             })
        .def("wait_time", [](sim_t& sim, microseconds duration) {
            interruptible_run(sim, [&] { sim.run(duration); });
            without_gil([&] { sim.resume(true); });
        });

    run_at_python_exit([] { python_waits_t::instance().end(); });

    // A hub that runs on a simulation's clock hands out the simulation.
    add_time_source_caster([](const std::shared_ptr<vorn::TimeSourceInterface>& source) -> py::object {
        if (auto sim = std::dynamic_pointer_cast<sim_t>(source)) return simulation_object(std::move(sim));
        return {};
    });
}

}  // namespace vorn::python

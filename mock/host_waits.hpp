// What host calls that wait on a simulation share: reads of what its sim thread
// writes, and the waits a host ends as a whole when it goes.
//
// read_while_still(sim, read) runs `read` where the sim thread of `sim` does not
// run beside it. What the sim thread writes while the simulation runs freely
// (sample lists, the firmware's state and configuration, which a simulated reboot
// frees and builds anew) is read on the sim thread itself, as a task of its next
// step, and handed over; a simulation that stands still (paused, or without a
// running sim thread) is read at once on the caller. So a host never reads a list
// the sim thread is growing, nor a firmware object a reboot is tearing down.
//
// SimulationWaits: the waits of one host's calls on simulations (runs, waits in
// simulated time, reads handed over). A host that goes away (the Python module at
// the interpreter's exit) ends them with end(): it stops every simulation such a
// call waits on, so that the host never waits on a simulation itself, and refuses
// waits from then on. A call ended so raises "<ender> ended the wait on simulation
// <name>" (std::runtime_error), whatever the stop made it raise.
//
// Threads: any host thread calls both; `read` runs on the caller or on the sim
// thread, never on both. Both honour the calling thread's interruption check
// (comm/interruption.hpp) while they wait: a check that raises ends the call with
// its exception, and a read the sim thread has not taken yet is dropped. A
// SimulationWaits adds a check of its own in front of the thread's for each wait,
// so that end() reaches waits on threads without one. Its mutex is held while
// end() stops the simulations, so a simulation stopped stays alive: its waiter,
// whose call holds it, cannot leave meanwhile.
#pragma once

#include "comm/interruption.hpp"
#include "mock/simulation_controller.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {

namespace host_waits_detail {

// The untyped core of read_while_still: raises what `read` raised.
void read_while_still(SimulationController& sim, std::function<void()> read);

}  // namespace host_waits_detail

// Runs `read` where the sim thread of `sim` does not run beside it and returns
// its result (see above). `read` may outlive the call on the sim thread: it
// holds copies, or references to what outlives the simulation's run.
template <class F>
auto read_while_still(SimulationController& sim, F read) -> std::invoke_result_t<F&> {
    using result_t = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<result_t>) {
        host_waits_detail::read_while_still(sim, std::move(read));
    } else {
        // Shared: a read the sim thread has taken finishes into it even after
        // an interruption ended the caller's wait.
        auto result = std::make_shared<std::optional<result_t>>();
        host_waits_detail::read_while_still(sim, [result, read = std::move(read)] { result->emplace(read()); });
        return std::move(**result);
    }
}

class SimulationWaits {
public:
    // `ender` names what ends the waits, in the error it raises.
    explicit SimulationWaits(std::string ender) : ender_(std::move(ender)) {}
    SimulationWaits(const SimulationWaits&) = delete;
    SimulationWaits& operator=(const SimulationWaits&) = delete;

    // Runs `wait`, a call that waits on `sim`, as one of these waits and returns
    // its result. Refused once the waits have ended.
    template <class F>
    auto wait_on(SimulationController& sim, F&& wait) -> std::invoke_result_t<F&>;

    // Stops every simulation waited on and refuses waits from then on.
    void end();
    bool has_ended() const { return ended_.load(); }

private:
    class entry_t {
    public:
        entry_t(SimulationWaits& waits, SimulationController& sim) : waits(waits), sim(sim) { waits.enter(sim); }
        ~entry_t() { waits.leave(sim); }
        entry_t(const entry_t&) = delete;
        entry_t& operator=(const entry_t&) = delete;

    private:
        SimulationWaits& waits;
        SimulationController& sim;
    };

    void enter(SimulationController& sim);
    void leave(SimulationController& sim);
    // Raises the end's error for a wait on `sim` once the waits have ended.
    void check(const SimulationController& sim) const;

    const std::string ender_;
    std::mutex mutex_;
    std::vector<SimulationController*> waiting_;  // guarded by mutex_; one entry per wait
    std::atomic<bool> ended_{false};
};

template <class F>
auto SimulationWaits::wait_on(SimulationController& sim, F&& wait) -> std::invoke_result_t<F&> {
    const entry_t entry(*this, sim);
    const ScopedInterruptionCheck end_check([this, &sim] { check(sim); }, true);
    const auto waited = [&]() -> std::invoke_result_t<F&> {
        try {
            return wait();
        } catch (...) {
            // A wait that the end stopped says so, whatever the stop made it raise.
            check(sim);
            throw;
        }
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        waited();
        check(sim);
    } else {
        auto result = waited();
        check(sim);
        return result;
    }
}

}  // namespace vorn

#include "mock/host_waits.hpp"

#include "app_utils/make_string.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vorn {

namespace {

// A read handed to the sim thread: whoever takes it first (the task on the sim
// thread, or the caller once the simulation stands still) runs it, the other
// leaves it.
struct hand_over_t {
    enum class state_t { waiting, taken_by_sim, done, taken_by_caller };

    explicit hand_over_t(std::function<void()> read) : read(std::move(read)) {}

    // The task of the sim thread's next step.
    void run_on_sim_thread() {
        {
            std::lock_guard lock(mutex);
            if (state != state_t::waiting) return;
            state = state_t::taken_by_sim;
        }
        try {
            read();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            state = state_t::done;
        }
        changed.notify_all();
    }

    const std::function<void()> read;
    std::mutex mutex;
    std::condition_variable changed;
    state_t state = state_t::waiting;  // guarded by mutex
    std::exception_ptr error;          // written by the sim thread before done
};

}  // namespace

namespace host_waits_detail {

void read_while_still(SimulationController& sim, std::function<void()> read) {
    using state_t = hand_over_t::state_t;
    if (sim.stands_still()) {
        read();
        return;
    }
    auto hand_over = std::make_shared<hand_over_t>(std::move(read));
    sim.inject_custom_task_ll([hand_over] { hand_over->run_on_sim_thread(); }, SimulationController::run_now_value);
    std::unique_lock lock(hand_over->mutex);
    for (;;) {
        hand_over->changed.wait_for(lock, interruption_slice, [&] { return hand_over->state == state_t::done; });
        if (hand_over->state == state_t::done) break;
        if (hand_over->state == state_t::waiting && sim.stands_still()) {
            // Paused or ended before the task ran: it will find the read taken.
            hand_over->state = state_t::taken_by_caller;
            lock.unlock();
            hand_over->read();
            return;
        }
        lock.unlock();
        try {
            check_interruption();
        } catch (...) {
            lock.lock();
            // A task still waiting is left to find the read taken; one running
            // finishes into the shared hand-over, which outlives this call.
            if (hand_over->state == state_t::waiting) hand_over->state = state_t::taken_by_caller;
            throw;
        }
        lock.lock();
    }
    // Taken out: the exception is then released on this thread, not by the
    // sim thread's copy of the hand-over, while the caller still handles it.
    const std::exception_ptr error = std::exchange(hand_over->error, nullptr);
    if (error) std::rethrow_exception(error);
}

}  // namespace host_waits_detail

void SimulationWaits::enter(SimulationController& sim) {
    std::lock_guard lock(mutex_);
    check(sim);
    waiting_.push_back(&sim);
}

void SimulationWaits::leave(SimulationController& sim) {
    std::lock_guard lock(mutex_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &sim));
}

void SimulationWaits::check(const SimulationController& sim) const {
    if (ended_.load())
        throw std::runtime_error(app_utils::make_string(ender_, "ended the wait on simulation", sim.name));
}

void SimulationWaits::end() {
    // Under the mutex: see the header.
    std::lock_guard lock(mutex_);
    ended_.store(true);
    std::vector<SimulationController*> sims = waiting_;
    std::sort(sims.begin(), sims.end());
    sims.erase(std::unique(sims.begin(), sims.end()), sims.end());
    for (SimulationController* sim : sims) {
        try {
            sim->stop();
        } catch (...) {
            // An error that ended the simulation was written when it ended.
        }
    }
}

}  // namespace vorn

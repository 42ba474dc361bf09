// Injected tasks: host-side work that runs as a fiber at a simulated time.

#include "mock/simulation_controller.hpp"

#include "app_utils/exception.hpp"

#include <algorithm>

namespace vorn {
namespace {

using ::mock::threads::ThreadSimulationContext;
using std::chrono::microseconds;

}  // namespace

// ---------------------------------------------------------------------------
// Injected tasks

std::shared_ptr<SimulationController::scheduled_task_t> SimulationController::inject(std::function<void()> fn,
                                                                                     microseconds due, bool repeat,
                                                                                     std::string name) {
    // A negative due time stands for the present simulated time, so such a task is taken by the
    // first process_pending_tasks whose now has reached that moment.
    if (due.count() < 0) {
        due = simulated_time();
    }
    auto task = std::make_shared<scheduled_task_t>();
    task->due_time = due;
    task->name = std::move(name);
    task->run_began = run_began();
    if (repeat) {
        // The record outlives every run of its work: the lists or the fiber
        // running it hold it.
        scheduled_task_t* record = task.get();
        // The wrapper holds a raw pointer because a shared one would make the record own itself
        // through fn and never be freed.
        task->fn = [record, fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
                // Set on failure too, or the predicate in run_custom_task would stay true after
                // the work has ended. The rethrow lets the fiber's guard keep the exception as the
                // simulation error.
                record->done.store(true);
                throw;
            }
            record->done.store(true);
        };
    } else {
        task->fn = std::move(fn);
    }
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    pending_tasks_.push_back(task);
    sort_pending_tasks();
    // Keeps the record alive after its run, so the reference from inject_custom_task stays valid
    // until clear_injected_tasks.
    if (repeat) {
        injected_tasks_.push_back(task);
    }
    has_pending_tasks_.store(true, std::memory_order_release);
    return task;
}

std::shared_ptr<SimulationController::scheduled_task_t> SimulationController::inject_custom_task_ll(
    std::function<void()> fn, microseconds due) {
    return inject(std::move(fn), due, false, {});
}

SimulationController::scheduled_task_t& SimulationController::inject_custom_task(std::function<void()> fn,
                                                                                 microseconds due) {
    return *inject(std::move(fn), due, true, {});
}

uint64_t SimulationController::run_custom_task(std::string name, std::function<void()> fn, bool blocking, bool wait) {
    // Its pause would end the run of another thread short.
    const run_turn_t turn(*this);
    pause();
    // Injected while paused, and with repeat set, since only then does the work set the done flag
    // that not_done reads.
    std::shared_ptr<scheduled_task_t> task = inject(std::move(fn), run_now_value, true, std::move(name));
    if (wait) {
        // Holds the task by value, as in the non-blocking case the predicate is still needed after
        // this function has returned.
        auto not_done = [task] { return !task->done.load(); };
        if (blocking) {
            return run_while(not_done);
        }
        set_condition_and_resume([&] { set_run_predicate(not_done); });
        return 0;
    }
    resume(false);
    return 0;
}

void SimulationController::clear_injected_tasks() {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    if (!pending_tasks_.empty()) {
        APP_THROW(app_utils::Exception, "some injected tasks are pending");
    }
    injected_tasks_.clear();
}

void SimulationController::set_injected_task_schedule_callback(std::function<void(std::string_view)> callback) {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    task_schedule_callback_ = std::move(callback);
}

// Call with tasks_mutex_ held. Due times 10, 30 and 20 become 30, 20, 10, and pop_back then takes
// 10 first.
void SimulationController::sort_pending_tasks() {
    // Latest first, so the earliest is taken from the back; stable, so of
    // equal due times the last injected is nearest the back.
    std::stable_sort(pending_tasks_.begin(), pending_tasks_.end(),
                     [](const auto& a, const auto& b) { return a->due_time > b->due_time; });
}

void SimulationController::process_pending_tasks(microseconds now) {
    ThreadSimulationContext* context = ThreadSimulationContext::instance();
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    while (!pending_tasks_.empty() && pending_tasks_.back()->due_time <= now) {
        std::shared_ptr<const scheduled_task_t> task = std::move(pending_tasks_.back());
        pending_tasks_.pop_back();
        // The callback is copied into the task, so both run later without tasks_mutex_ and the
        // work may itself inject tasks. Replacing the callback meanwhile affects only tasks not
        // yet handed over.
        context->schedule_task([task, callback = task_schedule_callback_] {
            if (callback) {
                callback(task->name);
            }
            task->fn();
        });
    }
    // Stored under the lock, so it cannot overwrite the true of an inject on another thread.
    has_pending_tasks_.store(!pending_tasks_.empty(), std::memory_order_release);
}

void SimulationController::set_task_switch_callback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(context_mutex_);
    if (!thread_context_) {
        APP_THROW(app_utils::Exception, "sim not initialized");
    }
    thread_context_->set_task_switch_callback(std::move(callback));
}

}  // namespace vorn

/*
 * Drives a marl scheduler that has no worker threads, so its fibers advance only while the bound
 * thread waits inside it. A context is bound first, then run queues the main task, parks the main
 * fiber until the scheduler has nothing left to do, and unbinds. Work is enqueued through guarded,
 * which turns an escaping exception into the stored simulation error. Fibers give way to each
 * other in blockThreadFor, which also calls the task-switch callback on resuming. State that other
 * threads may read is atomic or guarded by error_mutex_.
 */
#include "mock/thread_sim.hpp"

#include "mock/sim_clock.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/thread_local_address.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <thread>

namespace mock::threads {

// One pointer per host thread, null until bind. Being constinit, it can be read without a check
// for dynamic initialisation.
APP_MODULE_LOCAL constinit thread_local ThreadSimulationContext* bound_context = nullptr;

namespace {

APP_MODULE_LOCAL thread_local std::unique_ptr<ThreadSimulationContext> default_context;

constexpr size_t fiber_stack_size = 1024 * 1024;

std::chrono::nanoseconds saturating_nanoseconds(std::chrono::microseconds d) {
    // The largest microsecond count that survives the multiplication: 9223372036854775 * 1000
    // still fits in 64 bits, one more would overflow. Only the upper end is clamped, which is
    // enough because wait_event passes positive spans.
    constexpr auto limit = std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000;
    return std::chrono::nanoseconds(std::min(d.count(), limit) * 1000);
}

}  // namespace

// ---------------------------------------------------------------------------
// sim_thread_t

sim_thread_t::sim_thread_t(int32_t priority)
    : thread_t(priority), event_(marl::Event::Mode::Auto, false, marl::Allocator::Default) {}

bool sim_thread_t::wait_event(std::chrono::microseconds d) const {
    if (d.count() <= 0) {
        event_.wait();
        return true;
    }
    return event_.wait_for(saturating_nanoseconds(d));
}

void sim_thread_t::signal_event() const { event_.signal(); }

// ---------------------------------------------------------------------------
// ThreadSimulationContext

ThreadSimulationContext::ThreadSimulationContext(marl::ReplayController* replay, const vorn::sim_clock* clock)
    : clock_(clock) {
    marl::Scheduler::Config config;
    config.worker_thread_count = 0;
    config.allocator = marl::Allocator::Default;
    config.fiber_stack_size = fiber_stack_size;
    config.replay_controller = replay;
    scheduler_ = std::make_unique<marl::Scheduler>(config);
}

ThreadSimulationContext::~ThreadSimulationContext() {
    // The scheduler's destructor waits for every bound thread to unbind; the
    // calling thread may be one of them.
    unbind();
    task_switch_callback_.store(nullptr);
    clear_sim_error();
    threads_.clear();
    scheduler_.reset();
    // Cleared here and not in unbind, so after a run instance() still gives this context, and the
    // thread can bind another one only once this one is destroyed.
    if (bound_context == this) {
        bound_context = nullptr;
    }
}

ThreadSimulationContext* ThreadSimulationContext::preInitinstance() {
    if (!default_context) {
        default_context = std::make_unique<ThreadSimulationContext>(nullptr);
    }
    return default_context.get();
}

void ThreadSimulationContext::bind() {
    if (bound_context != nullptr) {
        APP_THROW(app_utils::Exception, "ThreadSimulationContext already bound to this thread");
    }
    // The scheduler goes first: if its bind throws, bound_context stays null and the thread does
    // not count as bound.
    scheduler_->bind();
    bound_context = this;
}

void ThreadSimulationContext::unbind() {
    // False on a thread where this scheduler is not bound, which makes a repeated call, such as
    // the destructor's after run, do nothing.
    if (marl::Scheduler::get() == scheduler_.get()) {
        // Dropped before unbinding, because marl's unbind flushes the tasks still queued and would
        // run them.
        scheduler_->clear_tasks();
        marl::Scheduler::unbind();
    }
}

void ThreadSimulationContext::run(const std::function<void()>& main, const std::function<void()>& on_done) {
    // Both are compared because bound_context outlives unbind: after a finished run only the
    // scheduler check fails, and that refuses a second run.
    if (bound_context != this || marl::Scheduler::get() != scheduler_.get()) {
        APP_THROW(app_utils::Exception);
    }
    // On the main fiber's stack, which is the thread's own: it outlives the
    // run even when the task's fiber is freed while blocked.
    bool main_returned = false;
    schedule_task([&main, &on_done, &main_returned] {
        main();
        on_done();
        main_returned = true;
    });
    // No deadline: the main fiber gives the thread to the other fibers and continues only when the
    // run is over.
    marl::Scheduler::Fiber::current()->worker->wait(nullptr);
    if (!has_sim_error() && !main_returned) {
        on_done();
    }
    unbind();
}

sim_thread_t* ThreadSimulationContext::createThread(int32_t prio, void* arg, void (*fn)(void*)) {
    threads_.push_back(std::make_unique<sim_thread_t>(prio));
    num_threads_.store(threads_.size(), std::memory_order_relaxed);
    // The list holds pointers, so this address stays valid when later threads make the vector
    // grow.
    sim_thread_t* thread = threads_.back().get();
    thread->context = this;
    schedule_task([this, thread, arg, fn] {
        // Set from inside the fiber, as the id is not known before the task starts; until then
        // get_current_thread cannot find this thread.
        thread->fiber_id = get_current_thread_id();
        fn(arg);
    });
    return thread;
}

void ThreadSimulationContext::destroyThread(thread_t* thread) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [thread](const std::unique_ptr<sim_thread_t>& t) { return t.get() == thread; });
    // Null or a thread already removed matches no entry and is ignored. For a listed one only the
    // record goes; nothing here stops its fiber.
    if (it == threads_.end()) {
        return;
    }
    // Out of the list before it is destroyed, so the list never holds a
    // thread whose destruction is under way.
    std::unique_ptr<sim_thread_t> doomed = std::move(*it);
    threads_.erase(it);
    num_threads_.store(threads_.size(), std::memory_order_relaxed);
}

marl::Task ThreadSimulationContext::guarded(std::function<void()> f) {
    // A task has no frame to unwind into: whatever escapes the firmware ends
    // the run through the simulation error instead.
    return marl::Task([this, f = std::move(f)] {
        try {
            f();
        } catch (...) {
            keep_error(std::current_exception());
        }
    });
}

void ThreadSimulationContext::schedule_task(const std::function<void()>& f) { scheduler_->enqueue(guarded(f)); }

void ThreadSimulationContext::registerInterruptTask(std::function<void()> f) {
    if (marl::Scheduler* scheduler = marl::Scheduler::get()) {
        // instance() is the bound context here, so an escaping exception ends up in the error of
        // the simulation that runs the task. With no scheduler bound, f is dropped.
        scheduler->enqueue(instance()->guarded(std::move(f)));
    }
}

void ThreadSimulationContext::blockThreadFor(std::chrono::microseconds d) {
    marl::Scheduler::Fiber* fiber = marl::Scheduler::Fiber::current();
    if (fiber == nullptr) {
        std::this_thread::sleep_for(d);
        return;
    }
    const marl::time_point deadline = vorn::sim_clock::saturating_add(timeNow(), d);
    fiber->worker->wait(&deadline);
    // The flag spares the costlier shared pointer load on each switch. The loaded pointer keeps
    // the callback alive while it runs, even if another thread replaces it, and may be null when
    // it was cleared after the flag was read.
    if (has_task_switch_callback_.load(std::memory_order_acquire)) {
        if (auto callback = task_switch_callback_.load(); callback && *callback) {
            (*callback)();
        }
    }
}

void ThreadSimulationContext::scheduleNextInterruptIn(std::chrono::microseconds d) {
    // Stored before blocking, so the fibers that run during the wait already see the new period.
    latest_interrupt_duration_ = d;
    blockThreadFor(d);
}

uint32_t ThreadSimulationContext::get_current_thread_id() const {
    const marl::Scheduler::Fiber* fiber = marl::Scheduler::Fiber::current();
    return fiber != nullptr ? fiber->id : 0;
}

sim_thread_t* ThreadSimulationContext::get_current_thread() const {
    const uint32_t id = get_current_thread_id();
    for (const auto& thread : threads_) {
        if (thread->fiber_id == id) {
            return thread.get();
        }
    }
    return nullptr;
}

sim_thread_t* ThreadSimulationContext::firstThread() {
    registry_cursor_ = 0;
    return threads_.empty() ? nullptr : threads_.front().get();
}

sim_thread_t* ThreadSimulationContext::nextThread() {
    // The cursor stops at the size: with two threads the walk gives index 0, then 1, then null for
    // every further call. There is one cursor per context, so a new firstThread restarts a walk in
    // progress.
    if (registry_cursor_ < threads_.size()) {
        ++registry_cursor_;
    }
    return registry_cursor_ < threads_.size() ? threads_[registry_cursor_].get() : nullptr;
}

std::vector<std::string_view> ThreadSimulationContext::getThreadNames() const {
    std::vector<std::string_view> names;
    names.reserve(threads_.size());
    for (const auto& thread : threads_) {
        // The views point into the names the creators set, so they are valid only as long as those
        // strings are.
        names.emplace_back(thread->name != nullptr ? thread->name : "");
    }
    return names;
}

void ThreadSimulationContext::print_thread_state() const {
    std::cout << threads_.size() << " threads running\n" << std::flush;
    for (std::string_view name : getThreadNames()) {
        std::cout << name << '\n' << std::flush;
    }
}

std::exception_ptr ThreadSimulationContext::get_sim_error() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return sim_error_;
}

void ThreadSimulationContext::clear_sim_error() {
    // Declared outside the locked block so that the old exception is destroyed after the mutex is
    // released; its destructor may run arbitrary code.
    std::exception_ptr dropped;
    {
        std::lock_guard<std::mutex> lock(error_mutex_);
        dropped = std::move(sim_error_);
        sim_error_ = nullptr;
        has_error_.store(false, std::memory_order_release);
    }
}

void ThreadSimulationContext::keep_error(std::exception_ptr error) {
    std::exception_ptr previous;
    {
        std::lock_guard<std::mutex> lock(error_mutex_);
        previous = std::exchange(sim_error_, std::move(error));
        has_error_.store(true, std::memory_order_release);
    }
}

void ThreadSimulationContext::set_task_switch_callback(std::function<void()> callback) {
    // Read before the move below, which leaves callback in an unspecified state.
    const bool set = static_cast<bool>(callback);
    task_switch_callback_.store(set ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr);
    has_task_switch_callback_.store(set, std::memory_order_release);
}

}  // namespace mock::threads

// What the firmware's RTOS sees on a sim thread: its threads, interrupt loops
// and injected tasks run as fibers of one single-worker scheduler, blocked
// for spans of simulated time.
//
// Threads:
// - A context is built by a simulation on its sim thread, bound there and used
//   for exactly one run. Everything the firmware does with it (creating
//   threads, blocking, the registry walk) happens on that thread, where fibers
//   switch only where they block, so it needs no lock.
// - Host threads reach a context only through its simulation, and only the
//   operations marked "any thread" below (the simulation error, the thread
//   count, the task-switch callback).
// - Every other host thread has a default context of its own (never bound, no
//   replay controller): there the time is the system clock and tasks are
//   dropped.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "mock/sim_clock.hpp"
#include "scheduler/event.hpp"
#include "scheduler/scheduler.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// The firmware's RTOS thread handle. In the simulation every handle is a
// mock::threads::sim_thread_t; the members are the ones the firmware's text
// shell lists, and nothing in the simulation updates refs, state or time.
class thread_t {
public:
    virtual ~thread_t() = default;

    void* stack = nullptr;  // working areas are not used
    int32_t prio = 0;
    uint32_t refs = 0;
    uint32_t state = 0;          // index into the thread-state names
    uint32_t time = 0;           // run time in system ticks
    const char* name = nullptr;  // set by the creator after creation

protected:
    explicit thread_t(int32_t priority) : prio(priority) {}
};

namespace mock::threads {

class ThreadSimulationContext;

// The context bound to the calling sim thread (see bind), if any.
APP_MODULE_LOCAL extern thread_local constinit ThreadSimulationContext* bound_context;

class sim_thread_t : public thread_t {
public:
    explicit sim_thread_t(int32_t priority);

    // d > 0: waits until the thread's event is signalled or d of the
    // scheduler's time has passed; d <= 0: waits without time-out. True when
    // signalled (the event is then reset). A signal that came before the call
    // returns true at once; two signals before a wait count as one.
    bool wait_event(std::chrono::microseconds d) const;
    // Any thread.
    void signal_event() const;

    ThreadSimulationContext* context = nullptr;
    // The fiber running the thread; matches no fiber until the thread runs.
    uint32_t fiber_id = never_ran;

    static constexpr uint32_t never_ran = 0xffffffff;

private:
    marl::Event event_;
};

class ThreadSimulationContext {
public:
    // `replay` is the time hook of the scheduler (not owned); null keeps time
    // on the system clock. `clock` (not owned), when given, is the clock whose
    // time `replay` gives: timeNow reads it directly, as the firmware reads
    // the time several times in every interrupt.
    explicit ThreadSimulationContext(marl::ReplayController* replay, const vorn::sim_clock* clock = nullptr);
    ~ThreadSimulationContext();
    ThreadSimulationContext(const ThreadSimulationContext&) = delete;
    ThreadSimulationContext& operator=(const ThreadSimulationContext&) = delete;

    // The context bound to the calling thread, else the thread's default one.
    // Inline: the firmware reads the time through it several times in every
    // interrupt.
    static ThreadSimulationContext* instance() {
        ThreadSimulationContext* bound = bound_context;
        return bound != nullptr ? bound : preInitinstance();
    }
    static ThreadSimulationContext* preInitinstance();

    // Makes this the context of the calling thread and binds its scheduler.
    void bind();
    // Unbinds the scheduler from the calling thread when it is bound there,
    // freeing every fiber. run does this itself; a sim thread that fails
    // between bind and run calls it so the scheduler can be destroyed.
    void unbind();

    // Runs `main` as the first task and returns when no fiber is runnable and
    // none waits with a time-out, or when the replay controller refuses a
    // step. `on_done` runs after `main` returns, or, when the run ended
    // without an error while `main` was still blocked, on the calling thread
    // at the end. Then every fiber is freed (their frames are not unwound).
    void run(const std::function<void()>& main, const std::function<void()>& on_done);

    // A simulated thread: runs `fn(arg)` as a task once the creating fiber
    // blocks. The context owns the thread until destroyThread.
    sim_thread_t* createThread(int32_t prio, void* arg, void (*fn)(void*));
    void destroyThread(thread_t* thread);

    // Runs `f` as a fiber; an exception escaping it becomes the simulation
    // error.
    void schedule_task(const std::function<void()>& f);
    // The same for the calling thread's bound context: interrupt loops are
    // caught like any task, so an exception escaping a handler ends the run.
    static void registerInterruptTask(std::function<void()> f);

    // Blocks the calling fiber for `d` of the scheduler's time while the other
    // fibers run. 0 lets the fibers ready now have their turn first. Called
    // outside any fiber (a plain host thread), it sleeps in real time.
    void blockThreadFor(std::chrono::microseconds d);
    void yield() { blockThreadFor(std::chrono::microseconds(0)); }
    // Records `d` as the latest interrupt period and blocks for it.
    void scheduleNextInterruptIn(std::chrono::microseconds d);
    std::chrono::microseconds latestInterruptDuration() const { return latest_interrupt_duration_; }

    // The replay controller's time, or the system clock's without one.
    marl::time_point timeNow() const { return clock_ != nullptr ? clock_->time_now() : scheduler_->time_now(); }
    // What the device's own clocks (its system ticks, its MCU timer) count
    // from: the time since its firmware's run began (sim_clock::run_time) plus
    // the device's clock start, in nanoseconds.
    int64_t deviceTimeNs() const {
        const auto since_boot = clock_ != nullptr ? clock_->run_time() : timeNow().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(since_boot).count() + device_clock_start_ns_;
    }
    // The device's clocks stand at `start` as its run begins. Set by the
    // simulation's init hook before any fiber runs; 0 by default.
    void set_device_clock_start(std::chrono::nanoseconds start) { device_clock_start_ns_ = start.count(); }

    // The calling thread's fiber id; 0 outside any fiber (also the main
    // fiber's id).
    uint32_t get_current_thread_id() const;
    // The listed thread whose fiber is the calling one, else null.
    sim_thread_t* get_current_thread() const;

    // Any thread.
    size_t numRunningThreads() const { return num_threads_.load(std::memory_order_relaxed); }
    // The registry walk: a cursor over the threads in creation order.
    sim_thread_t* firstThread();
    sim_thread_t* nextThread();
    std::vector<std::string_view> getThreadNames() const;
    void print_thread_state() const;

    // Any thread.
    bool has_sim_error() const { return has_error_.load(std::memory_order_acquire); }
    std::exception_ptr get_sim_error() const;
    void clear_sim_error();
    // Keeps `error` as the simulation error, replacing the previous one.
    void set_sim_error(std::exception_ptr error) { keep_error(std::move(error)); }

    // Called each time a fiber resumes from blockThreadFor; replaces the
    // previous one. Any thread.
    void set_task_switch_callback(std::function<void()> callback);

private:
    // `f` as a task whose escaping exception becomes the simulation error.
    marl::Task guarded(std::function<void()> f);
    void keep_error(std::exception_ptr error);

    std::unique_ptr<marl::Scheduler> scheduler_;
    const vorn::sim_clock* const clock_;
    // Creation order is the order of the RTOS thread registry.
    std::vector<std::unique_ptr<sim_thread_t>> threads_;
    std::atomic<size_t> num_threads_{0};
    std::chrono::microseconds latest_interrupt_duration_{0};
    int64_t device_clock_start_ns_ = 0;
    size_t registry_cursor_ = 0;

    mutable std::mutex error_mutex_;
    std::exception_ptr sim_error_;  // guarded by error_mutex_
    std::atomic<bool> has_error_{false};

    std::atomic<std::shared_ptr<const std::function<void()>>> task_switch_callback_;
    std::atomic<bool> has_task_switch_callback_{false};
};

}  // namespace mock::threads

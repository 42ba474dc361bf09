#include "mock/simulation_controller.hpp"

#include "mock/sim_log.hpp"
#include "mock/simulation_controller_impl.hpp"

#include "comm/interruption.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/thread_local_address.hpp"

#include <iostream>
#include <limits>

namespace vorn {
namespace {

using ::mock::threads::ThreadSimulationContext;
using sim_detail::system_now_ns;
using std::chrono::microseconds;

APP_MODULE_LOCAL thread_local SimulationController* tls_instance = nullptr;

// now + d, saturating at the largest time a run condition can name.
int64_t saturating_add(int64_t now, int64_t d) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    return d > max - now ? max : now + d;
}

}  // namespace

// ---------------------------------------------------------------------------
// ReplayController

marl::time_point ReplayController::time_now() const { return owner_->time_now(); }

bool ReplayController::replay_step(marl::time_point next) { return owner_->replay_step(next); }

// ---------------------------------------------------------------------------
// Construction and hooks

SimulationController::SimulationController(std::function<void()> main_function, std::string_view name)
    : name(name),
      main_function_(std::move(main_function)),
      replay_controller_(std::make_unique<ReplayController>(*this)) {}

SimulationController::~SimulationController() {
    if (is_running()) {
        if (!paused_.load()) {
            std::cerr << "WARNING: simulation is not done - call stop in most derived destructor for a clean exit"
                      << std::endl;
        }
        stop_impl(false);
    }
    // Partners must not keep a pointer to this simulation.
    unsync_sims();
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        injected_tasks_.clear();
        pending_tasks_.clear();
        task_schedule_callback_ = nullptr;
    }
    std::thread current;
    std::thread retired;
    take_threads(current, retired);
    if (current.joinable()) {
        current.join();
    }
    if (retired.joinable()) {
        retired.join();
    }
}

void SimulationController::reset() {
    paused_.store(true);
    stopped_.store(false);
    steps_.store(0);
    clear_pause_conditions();
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    pending_tasks_.clear();
    has_pending_tasks_.store(false);
}

void SimulationController::update_world(microseconds /*now*/, microseconds /*dt*/) {}

void SimulationController::take_sample(microseconds /*now*/) {}

bool SimulationController::filter_out_error(const std::exception_ptr& /*error*/) { return false; }

// ---------------------------------------------------------------------------
// Life cycle

void SimulationController::init(bool reinit) {
    // Read before the control lock: the lock-step lock is never taken under it.
    const microseconds start_at = reinit ? microseconds(0) : set_up_time();
    {
        std::unique_lock<std::mutex> lock(control_mutex_);
        init(reinit, lock, start_at);
    }
    if (!reinit) {
        // Outside the control lock: the clock jump takes it. The members ran on a
        // little since set_up_time read them: the clock follows, before the firmware
        // starts.
        rejoin_partners();
        place_paced_start();
    }
}

void SimulationController::init(bool reinit, std::unique_lock<std::mutex>& lock, microseconds start_at) {
    if (stopped_.load()) {
        APP_THROW(app_utils::Exception, name, "simulation must be reset before starting it again (calling .reset())");
    }
    if (reinit) {
        if (!on_sim_thread()) {
            APP_THROW(app_utils::Exception, "called on wrong thread");
        }
        // The calling thread runs to its end on its own; the next sim thread
        // joins it.
        retired_thread_ = std::move(sim_thread_);
        clock_.begin_run(clock_.time_now());
    } else {
        if (sim_thread_.joinable()) {
            APP_THROW(app_utils::Exception, "sim_thread not done yet");
        }
        // Straight to where the set-up stands: a host that follows this clock sees it
        // go back only for a device alone, which starts at 0. Counted once in place.
        clock_.set_time(start_time_ + start_at);
        clock_.begin_run(start_time_ + start_at);
        horizon_us_.store(start_at.count());
        // Paced or not, real time counts from here: a switch on before the
        // reset owes the new run nothing (and, paced, from the end of the start:
        // place_paced_start).
        pace_origin_ns_.store(system_now_ns() - start_at.count() * 1000);
        keep_error(nullptr);
        requeue_injected_tasks();
    }
    init_done_.store(false);
    sim_thread_live_.store(true);
    try {
        sim_thread_ = std::thread([this] { sim_thread_main(); });
    } catch (...) {
        // No thread: nothing may wait for one. On a reboot the calling sim
        // thread stays the one to join.
        sim_thread_live_.store(false);
        if (reinit) {
            sim_thread_ = std::move(retired_thread_);
        }
        throw;
    }
    init_done_cv_.wait(lock, [this] { return init_done_.load(); });
    if (!reinit && stopped_.load() && has_kept_error_.load()) {
        // The new sim thread failed in its set-up, the device's init hook
        // included: the caller that starts the simulation hears why.
        std::rethrow_exception(kept_error());
    }
}

void SimulationController::place_paced_start() {
    if (!track_real_time_.load()) {
        return;
    }
    // Read before the control lock: the lock-step lock is never taken under it.
    const microseconds stands = set_up_time();
    std::lock_guard<std::mutex> lock(control_mutex_);
    // Not resumed yet, the sim thread stands before its firmware's run and reads no clock.
    if (!track_real_time_.load() || !paused_.load() || stopped_.load()) {
        return;
    }
    // The start placed the clock where its set-up stood as it began and counted real
    // time from then. Making the sim thread and running the init hook took wall time
    // since (tens of milliseconds on a busy machine), in which the paced members ran on
    // and no firmware ran here: begun there, the run would be that far behind them and
    // behind real time, its first frames a burst to catch up. So, paced, the start ends
    // where its set-up stands now (a device alone where it was placed), as the lock-step
    // jump of an unpaced start puts it, with its real time counted from here; the tasks
    // queued for the run move along, as far into it as before.
    const microseconds from = simulated_time();
    if (from < stands) {
        clock_.set_time(start_time_ + stands);
        if (committed_time() < stands) {
            publish_horizon(stands);
        }
        const microseconds began = run_began();
        std::lock_guard<std::mutex> tasks(tasks_mutex_);
        for (auto& task : pending_tasks_) {
            if (task->run_began == began) {
                task = in_run(*task, began + (stands - from));
            }
        }
        sort_pending_tasks();
    }
    const int64_t now = system_now_ns();
    pace_origin_ns_.store(now - simulated_time().count() * 1000);
    if (parked_) {
        // Standing still from here: the pause until the run begins counts from now.
        stood_since_ns_ = now;
    }
}

std::shared_ptr<const SimulationController::scheduled_task_t> SimulationController::in_run(const scheduled_task_t& task,
                                                                                           microseconds began) {
    // The same work, and the same record marked done.
    auto again = std::make_shared<scheduled_task_t>();
    again->due_time = task.due_time - task.run_began + began;
    again->fn = task.fn;
    again->name = task.name;
    again->run_began = began;
    return again;
}

void SimulationController::requeue_injected_tasks() {
    // As far into the new run as into the one each came in: a member started afresh
    // where its set-up stands repeats its host's actions at their times of its run, not
    // all at once before its firmware booted. The clock's run is the new one already.
    const microseconds began = run_began();
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    pending_tasks_.clear();
    for (const auto& task : injected_tasks_) {
        if (task->run_began == began) {
            pending_tasks_.push_back(task);
            continue;
        }
        pending_tasks_.push_back(in_run(*task, began));
    }
    sort_pending_tasks();
    has_pending_tasks_.store(!pending_tasks_.empty());
}

void SimulationController::start() {
    init(false);
    resume(false);
}

void SimulationController::pause() {
    if (verbosity_.load() != 0 && !paused_.load()) {
        log("pausing @", simulated_time());
    }
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        paused_.store(true);
    }
    run_state_cv_.notify_all();
}

void SimulationController::resume(bool clear_conditions) {
    if (clear_conditions) {
        // The conditions may be those of a run under way on another thread,
        // which would then wait for a pause that never comes.
        const run_turn_t turn(*this);
        clear_conditions_and_resume();
        return;
    }
    if (!paused_.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        paused_.store(false);
    }
    run_state_cv_.notify_all();
}

void SimulationController::stop() { stop_impl(true); }

void SimulationController::stop_impl(bool raise) {
    if (verbosity_.load() != 0) {
        log("stopping @", simulated_time());
    }
    std::thread current;
    std::thread retired;
    if (raise && has_kept_error_.load() && std::uncaught_exceptions() == 0) {
        // The thread that kept the error ends on its own; join it first so
        // that the simulation is left with no thread behind.
        take_threads(current, retired);
        if (current.joinable()) {
            current.join();
        }
        if (retired.joinable()) {
            retired.join();
        }
        leave_lockstep();
        rethrow_if_errored();
    }
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        if (!stopped_.load()) {
            paused_.store(false);
            stopped_.store(true);
        }
        current = std::move(sim_thread_);
        retired = std::move(retired_thread_);
    }
    run_state_cv_.notify_all();
    // Stopped before it leaves: out of lock-step but not yet stopped, the
    // simulation would run free of its partners for a moment, its traffic far
    // ahead of theirs (a reset of one member of a busy set-up flooded the others).
    leave_lockstep();
    if (current.joinable()) {
        current.join();
    }
    if (retired.joinable()) {
        retired.join();
    }
}

void SimulationController::stop_and_reset() {
    if (is_running()) {
        // Ends a run under way on another thread, which then gives its turn up.
        stop();
    }
    const run_turn_t turn(*this);
    if (is_running()) {
        // Started again by a run that had the turn before this reset.
        stop();
    } else {
        try {
            stop();
        } catch (...) {
            // Raised already by the run that saw it end, and logged when it ended.
        }
    }
    reset();
}

void SimulationController::take_threads(std::thread& current, std::thread& retired) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    current = std::move(sim_thread_);
    retired = std::move(retired_thread_);
}

// ---------------------------------------------------------------------------
// The sim thread

void SimulationController::sim_thread_main() {
    try {
        sim_thread_body();
    } catch (...) {
        end_on_sim_thread_failure(std::current_exception());
    }
}

void SimulationController::sim_thread_body() {
    if (verbosity_.load() != 0) {
        log("bound to thread", std::this_thread::get_id());
    }
    auto context = std::make_shared<ThreadSimulationContext>(replay_controller_.get(), &clock_);
    std::shared_ptr<ThreadSimulationContext> previous;
    {
        std::lock_guard<std::mutex> lock(context_mutex_);
        previous = std::exchange(thread_context_, context);
    }
    // The previous context belonged to a sim thread that no longer uses it.
    previous.reset();
    context->bind();

    ::mock::log::verbosity_level_ptr = &verbosity_;
    ::mock::log::sim_context_name = name;
    ::mock::log::sim_clock = &clock_;
    tls_instance = this;

    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        sim_thread_local_init_hook();
        init_done_.store(true);
    }
    init_done_cv_.notify_all();
    join_retired_thread();

    if (paused_.load()) {
        wait_until_resume_or_end();
    }
    if (stopped_.load()) {
        // Stopped before it ran: the firmware never starts.
        context->unbind();
        mark_ended();
        finish_sim_thread();
        return;
    }
    // The firmware's run begins here, wherever the start and a lock-step jump put the
    // clock: its own clocks count from 0 on, as an MCU's from its boot.
    clock_.set_run_began(clock_.time_now());
    context->run(main_function_, [this] { on_run_done(); });

    if (context->has_sim_error()) {
        const std::exception_ptr error = context->get_sim_error();
        if (filter_out_error(error)) {
            if (reboot(*context)) {
                return;
            }
        } else {
            end_with_error(error);
        }
    } else if (verbosity_.load() != 0) {
        log("done on thread", std::this_thread::get_id());
    }
    finish_sim_thread();
}

// True when a new sim thread took over; false when the simulation was stopped
// meanwhile and this thread is to end it quietly.
bool SimulationController::reboot(ThreadSimulationContext& context) {
    context.clear_sim_error();
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        if (pause_at_error_ && !paused_.load()) {
            paused_.store(true);
        }
        pause_at_error_ = false;
    }
    if (paused_.load()) {
        run_state_cv_.notify_all();
    }
    std::unique_lock<std::mutex> lock(control_mutex_);
    if (stopped_.load()) {
        // A host stop() raced the reboot: the simulation ends here, and the
        // deinit hook runs once, in finish_sim_thread.
        leave_lockstep();
        return false;
    }
    sim_thread_local_deinit_hook();
    if (verbosity_.load() != 0) {
        log("reinit on reboot: detaching from thread", std::this_thread::get_id());
    }
    init(true, lock);
    return true;
}

// The error's text is known only for a standard exception.
void SimulationController::log_unmanaged_error(const std::exception_ptr& error) const {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log("ERROR: exiting simulation on unmanaged exception:", std::string_view(e.what()));
        return;
    } catch (...) {
    }
    log("ERROR: exiting simulation on unmanaged exception");
}

void SimulationController::end_with_error(const std::exception_ptr& error) {
    log_unmanaged_error(error);
    keep_error(error);
    mark_ended();
}

// The end callback of a run: the firmware's main returned, or the run ended
// without an error.
void SimulationController::on_run_done() { mark_ended(); }

void SimulationController::mark_ended() {
    // No step comes after the end to pay a held-back wake.
    clock_.deliver_owed_wake();
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        if (pause_at_error_ && !paused_.load()) {
            paused_.store(true);
        }
        pause_at_error_ = false;
        if (!stopped_.load()) {
            if (!paused_.load()) {
                steps_.fetch_add(1, std::memory_order_relaxed);
            }
            stopped_.store(true);
        }
        // The thread only winds down from here: no run may count on it.
        sim_thread_live_.store(false);
    }
    run_state_cv_.notify_all();
    std::lock_guard<std::mutex> lock(control_mutex_);
    leave_lockstep();
}

void SimulationController::finish_sim_thread() {
    clock_.deliver_owed_wake();
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        sim_thread_local_deinit_hook();
        sim_thread_live_.store(false);
    }
    run_state_cv_.notify_all();
}

// An exception outside the firmware's fibers: a hook, filter_out_error, or
// the start of the next sim thread. It ends the simulation like an unmanaged
// error, and nobody waits for this thread any more.
void SimulationController::end_on_sim_thread_failure(const std::exception_ptr& error) {
    // A thread that failed before its run still has its scheduler bound.
    ThreadSimulationContext::instance()->unbind();
    clock_.deliver_owed_wake();
    log_unmanaged_error(error);
    keep_error(error);
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        stopped_.store(true);
        init_done_.store(true);
        sim_thread_live_.store(false);
        leave_lockstep();
    }
    init_done_cv_.notify_all();
    run_state_cv_.notify_all();
}

void SimulationController::join_retired_thread() {
    std::thread retired;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        retired = std::move(retired_thread_);
    }
    if (retired.joinable()) {
        retired.join();
    }
}

void SimulationController::keep_error(const std::exception_ptr& error) {
    std::exception_ptr previous;
    std::lock_guard<std::mutex> lock(error_mutex_);
    previous = std::exchange(kept_error_, error);
    has_kept_error_.store(static_cast<bool>(error));
}

std::exception_ptr SimulationController::kept_error() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return kept_error_;
}

// ---------------------------------------------------------------------------
// The run turn

HostTurn& SimulationController::run_turn_of_host() {
    if (on_sim_thread()) {
        APP_THROW(app_utils::Exception, name,
                  "cannot be run from its own simulation thread: the run would wait for the thread that runs it");
    }
    return run_turn_;
}

// ---------------------------------------------------------------------------
// Run operations

void SimulationController::run() {
    const run_turn_t turn(*this);
    if (verbosity_.load() != 0) {
        log(">>>    running sim", "@", simulated_time(), "...");
    }
    if (has_pause_condition()) {
        APP_THROW(app_utils::Exception, "there already is a pause condition");
    }
    set_up_run();
    const run_start_t start = finish_run({});
    if (verbosity_.load() != 0) {
        log("<<<   ...done after", simulated_steps() - start.steps, "step(s) +", simulated_time() - start.time);
    }
}

void SimulationController::run(microseconds duration) {
    if (duration.count() < 0) {
        APP_THROW(app_utils::Exception, "cannot run for a negative duration:", duration);
    }
    const run_turn_t turn(*this);
    if (verbosity_.load() != 0) {
        log(">>>    running sim", "for", duration, "@", simulated_time(), "...");
    }
    if (has_pause_condition()) {
        APP_THROW(app_utils::Exception, "there already is a pause condition");
    }
    // The limit counts from the time after a fresh start, which resets the
    // clock.
    set_up_run();
    const run_start_t start =
        finish_run([&] { run_time_.store(saturating_add(simulated_time().count(), duration.count())); });
    if (verbosity_.load() != 0) {
        log("<<<   ...done after", simulated_steps() - start.steps, "step(s) +", simulated_time() - start.time);
    }
}

void SimulationController::run(unsigned long steps) {
    if (steps == 0) {
        return;
    }
    // The step condition is a signed 32-bit count in which -1 means "none";
    // a larger count would wrap into running for ever.
    constexpr unsigned long max_steps = std::numeric_limits<int32_t>::max();
    if (steps > max_steps) {
        APP_THROW(app_utils::Exception, "cannot run", steps, "steps at once; at most", max_steps);
    }
    const run_turn_t turn(*this);
    if (verbosity_.load() != 0) {
        log(">>>    running sim", "for", steps, "step(s)", "@", simulated_time(), "...");
    }
    if (has_pause_condition()) {
        APP_THROW(app_utils::Exception, "there already is a pause condition");
    }
    set_up_run();
    const run_start_t start = finish_run([&] { run_steps_.store(static_cast<int32_t>(steps)); });
    const uint64_t steps_after = simulated_steps();
    if (verbosity_.load() != 0) {
        log("<<<   ...done after", steps_after - start.steps, "step(s) +", simulated_time() - start.time);
    }
    if (steps_after - start.steps > steps) {
        APP_THROW(app_utils::Exception, "missed steps:", steps_after - start.steps, "vs expected", steps, "from",
                  start.steps, "counter:", steps_after);
    }
}

void SimulationController::run_then_go_on(microseconds duration) {
    // One turn: a run of another thread between the two would lose its
    // condition to the resume.
    const run_turn_t turn(*this);
    run(duration);
    clear_conditions_and_resume();
}

void SimulationController::clear_conditions_and_resume() {
    clear_pause_conditions();
    resume(false);
}

uint64_t SimulationController::run_while(std::function<bool()> predicate) {
    const run_turn_t turn(*this);
    if (verbosity_.load() != 0) {
        log(">>>    running sim", "while predicate is true", "@", simulated_time(), "...");
    }
    if (has_pause_condition()) {
        APP_THROW(app_utils::Exception, "there already is a pause condition");
    }
    set_up_run();
    const run_start_t start = finish_run([&] { set_run_predicate(std::move(predicate)); });
    const uint64_t done = simulated_steps() - start.steps;
    if (verbosity_.load() != 0) {
        log("<<<   ...done after", done, "step(s) +", simulated_time() - start.time, "-", "predicate became false");
    }
    return done;
}

void SimulationController::run_until_pause_or_end() {
    const run_turn_t turn(*this);
    set_up_run();
    finish_run({});
}

// Starts the simulation, paused, unless it runs: the run's condition is set
// before the firmware moves.
void SimulationController::set_up_run() {
    if (!is_running()) {
        init(false);
    }
}

SimulationController::run_start_t SimulationController::set_condition_and_resume(
    const std::function<void()>& set_condition) {
    run_start_t start;
    {
        // Under the lock that the step takes to pause: on a simulation that
        // runs, the condition may fire at once, and its pause must come after
        // this resume, not be undone by it.
        std::unique_lock<std::mutex> lock(control_mutex_);
        stand_still(lock);
        start = {simulated_steps(), simulated_time()};
        if (set_condition) {
            set_condition();
        }
        paused_.store(false);
    }
    run_state_cv_.notify_all();
    return start;
}

void SimulationController::stand_still(std::unique_lock<std::mutex>& lock) {
    // A step counts itself before it looks at the conditions, and takes no
    // lock in between: one under way would count towards the run's condition
    // but not from the run's start, or the other way round.
    paused_.store(true);
    wait_for_run_state(lock, [this] { return parked_ || stopped_.load() || !sim_thread_live_.load(); });
}

SimulationController::run_start_t SimulationController::finish_run(const std::function<void()>& set_condition) {
    const run_start_t start = set_condition_and_resume(set_condition);
    wait_for_run_end();
    // The run may have ended before its condition was met (a pause from
    // another thread, the end of the simulation): what is left of it must
    // not refuse the next run with "there already is a pause condition".
    clear_pause_conditions();
    rethrow_if_errored();
    return start;
}

void SimulationController::wait_until_pause_or_end() {
    std::unique_lock<std::mutex> lock(control_mutex_);
    run_state_cv_.wait(lock, [this] { return paused_.load() || stopped_.load() || !sim_thread_live_.load(); });
}

void SimulationController::wait_for_run_end() {
    std::unique_lock<std::mutex> lock(control_mutex_);
    try {
        wait_for_run_state(lock, [this] { return paused_.load() || stopped_.load() || !sim_thread_live_.load(); });
    } catch (...) {
        // The next run starts from where this one got to, with no condition
        // of this one left to refuse it.
        if (lock.owns_lock()) {
            lock.unlock();
        }
        pause();
        wait_until_pause_or_end();
        clear_pause_conditions();
        throw;
    }
}

void SimulationController::wait_for_run_state(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
    if (!has_interruption_check()) {
        run_state_cv_.wait(lock, done);
        return;
    }
    while (!run_state_cv_.wait_for(lock, interruption_slice, done)) {
        // Without the lock: the check may call back into this simulation.
        lock.unlock();
        check_interruption();
        lock.lock();
    }
}

void SimulationController::wait_until_resume_or_end() {
    const bool on_sim = on_sim_thread();
    if (on_sim) {
        // No step comes to pay a held-back wake while this thread stands still.
        clock_.deliver_owed_wake();
    }
    std::unique_lock<std::mutex> lock(control_mutex_);
    if (on_sim) {
        parked_ = true;
        stood_since_ns_ = system_now_ns();
        // A clock jump may be waiting for the sim thread to stand still.
        run_state_cv_.notify_all();
    }
    run_state_cv_.wait(lock, [this] { return !paused_.load() || stopped_.load(); });
    if (on_sim) {
        parked_ = false;
        // A pause is frozen whole: the wall time it took is none that a paced
        // simulation has to catch up with. A lag from before it stays.
        if (track_real_time_.load()) {
            pace_origin_ns_.fetch_add(system_now_ns() - stood_since_ns_);
        }
    }
}

void SimulationController::rethrow_if_errored() {
    if (std::uncaught_exceptions() != 0 || !has_kept_error_.load()) {
        return;
    }
    if (std::exception_ptr error = kept_error()) {
        std::rethrow_exception(error);
    }
}

// ---------------------------------------------------------------------------
// Pause conditions

void SimulationController::set_run_predicate(std::function<bool()> predicate) {
    std::function<bool()> previous;
    std::lock_guard<std::mutex> lock(predicate_mutex_);
    previous = std::exchange(run_predicate_, std::move(predicate));
    has_run_predicate_.store(static_cast<bool>(run_predicate_));
}

std::function<bool()> SimulationController::get_run_predicate() const {
    std::lock_guard<std::mutex> lock(predicate_mutex_);
    return run_predicate_;
}

bool SimulationController::has_pause_condition() const {
    return run_steps_.load() != -1 || run_time_.load() != -1 || has_run_predicate_.load();
}

void SimulationController::clear_pred_condition() { set_run_predicate(nullptr); }

void SimulationController::clear_pause_conditions() {
    clear_step_condition();
    clear_time_condition();
    clear_pred_condition();
}

// True when the run predicate is set and has turned false; it is then dropped.
bool SimulationController::check_run_predicate() {
    if (!has_run_predicate_.load(std::memory_order_acquire)) {
        return false;
    }
    std::function<bool()> dropped;
    std::lock_guard<std::mutex> lock(predicate_mutex_);
    if (!run_predicate_ || run_predicate_()) {
        return false;
    }
    dropped = std::exchange(run_predicate_, nullptr);
    has_run_predicate_.store(false);
    return true;
}

// ---------------------------------------------------------------------------
// Queries

bool SimulationController::had_exception() const {
    if (has_kept_error_.load()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(context_mutex_);
    return thread_context_ && thread_context_->has_sim_error();
}

bool SimulationController::on_sim_thread() const { return tls_instance == this; }

size_t SimulationController::num_thread_tasks() const {
    std::lock_guard<std::mutex> lock(context_mutex_);
    return thread_context_ ? thread_context_->numRunningThreads() + 1 : 0;
}

mock::threads::ThreadSimulationContext& SimulationController::get_thread_sim_context() {
    std::lock_guard<std::mutex> lock(context_mutex_);
    if (!thread_context_) {
        APP_THROW(app_utils::Exception, "sim not started");
    }
    return *thread_context_;
}

SimulationController* SimulationController::get_tls_instance() { return tls_instance; }

// ---------------------------------------------------------------------------
// The step

bool SimulationController::replay_step(time_point next) {
    // Rounded up: a time-out between two microseconds would otherwise never
    // be reached, and the scheduler would ask for the same step for ever.
    microseconds next_us = std::chrono::ceil<microseconds>(next - start_time_);
    try {
        return task_control(next_us);
    } catch (...) {
        // A hook or the run predicate failed: the firmware's run ends as if a
        // fiber had thrown.
        ThreadSimulationContext::instance()->set_sim_error(std::current_exception());
        return false;
    }
}

// The step, in the order of docs/simulation.md's "The step".
bool SimulationController::task_control(microseconds& next) {
    if (stopped_.load()) {
        return false;
    }
    if (!on_sim_thread()) {
        APP_THROW(app_utils::Exception, "should only be called on the simulation thread");
    }
    apply_clock_jump();
    const int64_t limit = lower_to_time_limit(next);
    const microseconds now = simulated_time();
    start_due_tasks(next);
    const uint64_t steps = count_step();
    if (now < next) {
        move_time(now, next);
    }
    const bool pause_requested = take_fired_pause_conditions(limit, next);
    const int verbosity = verbosity_.load(std::memory_order_relaxed);
    log_step(steps, verbosity);
    if (ThreadSimulationContext::instance()->has_sim_error()) {
        mark_error_step(steps, verbosity, pause_requested);
        return false;
    }
    stand_still_if_paused(pause_requested);
    return !stopped_.load();
}

// The time limit of run(duration), or -1 for none; `next` is lowered to it.
int64_t SimulationController::lower_to_time_limit(microseconds& next) const {
    const int64_t limit = run_time_.load();
    if (limit != -1 && limit < next.count()) {
        next = microseconds(limit);
    }
    return limit;
}

void SimulationController::start_due_tasks(microseconds next) {
    if (has_pending_tasks_.load(std::memory_order_acquire)) {
        process_pending_tasks(next);
    }
}

uint64_t SimulationController::count_step() {
    const uint64_t steps = steps_.load(std::memory_order_relaxed) + 1;
    steps_.store(steps, std::memory_order_relaxed);
    return steps;
}

void SimulationController::move_time(microseconds now, microseconds next) {
    if (track_real_time_.load(std::memory_order_relaxed)) {
        // A member paced while still linked (pacing switched on for it in a set-up in
        // lock-step) keeps in step with its partners too, as they do with it: a partner
        // that the machine holds back holds it back, instead of it running on alone with
        // the wall clock and sending what its partners take in only at their next step.
        if (num_synced_.load(std::memory_order_acquire) != 0) {
            advance_sim_time(next);
        } else {
            publish_horizon(next);
        }
        advance_real_time(next);
    } else if (num_synced_.load(std::memory_order_acquire) != 0) {
        advance_sim_time(next);
    } else {
        publish_horizon(next);
    }
    take_sample(now);
    clock_.set_time(start_time_ + next);
    update_world(now, next - now);
}

// Whether a pause condition fired; the ones that did are used up.
bool SimulationController::take_fired_pause_conditions(int64_t limit, microseconds next) {
    int32_t left = run_steps_.load();
    while (left > 0 && !run_steps_.compare_exchange_weak(left, left - 1)) {
    }

    bool fired = check_run_predicate();
    // A step without a step condition pays no locked exchange.
    int32_t zero = 0;
    if (left != -1 && run_steps_.compare_exchange_strong(zero, -1)) {
        fired = true;
    }
    if (limit != -1 && next.count() >= limit) {
        int64_t expected = limit;
        run_time_.compare_exchange_strong(expected, -1);
        fired = true;
    }
    return fired;
}

void SimulationController::log_step(uint64_t steps, int verbosity) const {
    if (verbosity > 1 && steps % static_cast<uint64_t>(verbosity - 1) == 0) {
        log("step", steps, "done @", simulated_time());
    }
}

void SimulationController::mark_error_step(uint64_t steps, int verbosity, bool pause_requested) {
    if (verbosity != 0) {
        log("    exception at sim step", steps, "@", simulated_time());
    }
    // Applied when the sim thread handles the error, together with the end or
    // reboot that a waiting host thread must see first.
    pause_at_error_ = pause_requested;
}

void SimulationController::stand_still_if_paused(bool pause_requested) {
    // Also when the simulation reads paused: a run may be setting its
    // condition and resuming under the lock meanwhile.
    if (pause_requested) {
        // Before the pause shows: a host that sees it finds every waiter woken.
        clock_.deliver_owed_wake();
        {
            std::lock_guard<std::mutex> lock(control_mutex_);
            paused_.store(true);
        }
        run_state_cv_.notify_all();
    }
    if (paused_.load()) {
        wait_until_resume_or_end();
    }
}

}  // namespace vorn

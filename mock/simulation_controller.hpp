// One simulated device as the host sees it: the firmware's main function, a
// name, a simulated clock and one host thread, the sim thread, on which a
// thread simulation context runs every firmware thread, interrupt loop and
// injected task as a fiber of a single-worker scheduler.
//
// Simulated time moves from event to event: when no fiber can run, the
// scheduler asks for one step to the earliest fiber time-out. The step turns
// due injected tasks into fibers, paces real time or waits for lock-step
// partners, takes a sample, moves the clock, updates the world model and
// applies the pause conditions; a paused simulation stands still at the end
// of a step until a host thread resumes or stops it.
//
// An exception that escapes the firmware ends the run. filter_out_error
// decides: a reboot restarts the firmware's main on a fresh sim thread (fresh
// thread-local state) at the same simulated time, keeping the clock, the task
// lists, the pause state and conditions, the step counter and the lock-step
// links; any other error ends the simulation and is raised again to the host
// by the run operations and stop() until a fresh start.
//
// Devices plug in by overriding the hooks: take_sample and update_world
// (every step that moves time), sim_thread_local_init_hook and
// sim_thread_local_deinit_hook (each sim thread's start and end),
// filter_out_error (reboots) and reset. Derived classes call stop() in their
// own destructor so the sim thread ends while their overrides still exist.
//
// Threads:
// - Host threads: life cycle, run operations, pause conditions, injection,
//   pacing switch, lock-step set-up, queries and the TimeSourceInterface waits.
//   A host thread with an interruption check (comm/interruption.hpp) runs it
//   every interruption_slice while a run operation or wait_simulated waits;
//   a check that raises ends the call with its exception (a run leaves the
//   simulation paused where it got to). The TimeSourceInterface waits are
//   the host endpoint's, which slices them itself where it wants to.
// - Runs take turns. A run operation (run, run_then_go_on, run_while,
//   run_until_pause_or_end, run_custom_task, resume with clear_conditions,
//   and the reset part of stop_and_reset) holds the simulation's run turn
//   from its check for a pause condition to its end, so the pause condition
//   it sets is its own; the operations it calls, and those of a run_turn_t
//   its thread holds, share the turn. A run operation of another host thread
//   waits for the turn, in line behind those that came first, running its
//   interruption check meanwhile, so Ctrl-C ends that wait too; one of the
//   sim thread, which would wait for itself, is refused. Whatever ends a run
//   (its condition, a pause, the end, an interruption), it leaves no
//   condition of its own behind. A run first makes the simulation stand
//   still at the end of the step under way (a step counts itself before it
//   looks at the conditions, with no lock between), then sets its condition
//   and resumes in one step under control_mutex_, under which the step
//   pauses: the run counts its steps and time from the moment its condition
//   holds, and on a simulation that runs freely a condition met at once ends
//   the run instead of being undone by its resume. pause(),
//   resume(false), stop(), injection, queries and the waits in simulated time
//   take no turn: a pause or a stop from another thread ends the run under
//   way, which is how Python's exit stops a run it must not wait for.
// - The sim thread: the step (task_control), the hooks, the end-of-run
//   handling. The hooks run there; init and deinit hooks hold control_mutex_
//   and must not wait for it or for host threads that wait for it.
// - Other simulations' sim threads read this horizon while in lock-step, and
//   one that sleeps on it is woken through its own wake-up word by the step
//   that moves the horizon past its target.
// Locks, in the order they may nest: control_mutex_, then predicate_mutex_
// (a run sets its predicate under both; the predicate runs under
// predicate_mutex_ alone and takes no lock of the simulation), then
// tasks_mutex_ (only a fresh start re-queues the injected tasks under
// control_mutex_), then a clock's mutex, then the process-wide lock-step
// lock, then a simulation's partners_mutex_. The worker mutex of the
// scheduler is never held while a step runs; the step takes no process-wide
// lock. The run turn is no lock that nests: it is waited for with no lock
// held, and nothing that stops, pauses or steps a simulation waits for it.
#pragma once

#include "comm/host_turn.hpp"
#include "comm/time_source.hpp"
#include "mock/sim_clock.hpp"
#include "mock/thread_sim.hpp"
#include "scheduler/replay_controller.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {

class SimulationController;

// The scheduler's time hook of one simulation: its clock and its step.
class ReplayController final : public marl::ReplayController {
public:
    explicit ReplayController(SimulationController& owner) : owner_(&owner) {}
    marl::time_point time_now() const override;
    bool replay_step(marl::time_point next) override;

private:
    SimulationController* owner_;
};

class SimulationController : public TimeSourceInterface {
public:
    using microseconds = std::chrono::microseconds;
    using time_point = sim_clock::time_point;

    // A host-side action at a simulated time.
    struct scheduled_task_t {
        microseconds due_time;
        std::function<void()> fn;
        std::string name;               // set by run_custom_task; given to the schedule callback
        std::atomic<bool> done{false};  // set once the work ran (inject_custom_task only)
        // Where the run it was injected in began: a later run repeats it as far into
        // itself, wherever its set-up placed that run.
        microseconds run_began{0};
    };

    // The due time that stands for the current simulated time.
    static constexpr microseconds run_now_value{-1};

    SimulationController(std::function<void()> main_function, std::string_view name);
    ~SimulationController() override;
    SimulationController(const SimulationController&) = delete;
    SimulationController& operator=(const SimulationController&) = delete;

    // --- TimeSourceInterface: the simulated clock; any thread -------------
    // Final: the scheduler's time hook reads it at every step and timed wait.
    time_point time_now() const final { return clock_.time_now(); }
    void sleep_for(microseconds d) const override { clock_.sleep_for(d); }
    bool sleep_for(microseconds d, const std::function<bool()>& predicate) const override {
        return clock_.sleep_for(d, predicate);
    }
    void sleep_until(time_point point) const override { clock_.sleep_until(point); }
    bool sleep_until(time_point point, const std::function<bool()>& predicate) const override {
        return clock_.sleep_until(point, predicate);
    }
    void notify_waiting_threads() const override { clock_.notify_waiting_threads(); }
    uint64_t runs() const override { return clock_.runs(); }

    // --- Hooks of a simulated device --------------------------------------
    // Paused, not stopped, no steps, no pause condition, no pending task; the
    // clock and the injected tasks stay for the next fresh start.
    virtual void reset();
    // After the clock moved to now + dt (sim thread).
    virtual void update_world(microseconds now, microseconds dt);
    // Before the clock moves, with the step's start time (sim thread).
    virtual void take_sample(microseconds now);
    virtual std::string description() const { return name; }
    virtual void set_verbose(int verbosity) { verbosity_.store(verbosity); }
    // On a new sim thread after its thread-locals are bound, before the
    // firmware's main (sim thread, control_mutex_ held).
    virtual void sim_thread_local_init_hook() {}
    // On a sim thread that ends or is replaced by a reboot (sim thread,
    // control_mutex_ held).
    virtual void sim_thread_local_deinit_hook() {}
    // True: the error is a reboot, the firmware starts again (sim thread).
    virtual bool filter_out_error(const std::exception_ptr& error);

    // --- Life cycle --------------------------------------------------------
    // Starts a sim thread and returns once it has finished its set-up, paused
    // before the firmware's main unless resumed. With `reinit` (a reboot, on
    // the sim thread itself) the clock and task lists are kept; without, the
    // clock is placed where its set-up stands (see set_up_time; 0 for a device
    // alone) and the injected tasks are queued again. An error
    // of the new thread's set-up (the init hook) ends the simulation and is
    // raised here.
    void init(bool reinit);
    void start();
    void pause();
    // With `clear_conditions` the pause conditions are dropped first, under
    // the run turn.
    void resume(bool clear_conditions);
    // Ends the lock-steps, raises a kept simulation error (after joining the
    // ended sim thread), else marks the simulation stopped and joins its
    // thread.
    void stop();
    // Makes the simulation ready for a fresh start whatever its state: one
    // still running is stopped first (an error of that stop is raised, and
    // nothing is reset), one that ended has its thread joined (the error that
    // ended it was raised by the run that saw it), then reset(). A run under
    // way on another thread ends with the stop; the reset waits for its turn,
    // so no run starts the simulation again between the stop and the reset.
    void stop_and_reset();
    // The sim thread ends at its next step; no lock, no notification.
    void request_early_stop() { stopped_.store(true); }

    // --- The run turn (host threads) ----------------------------------------
    // Holds the simulation's run turn for its scope: a host thread that sets
    // pause conditions itself and runs with run_until_pause_or_end holds one
    // around both. Waits while another host thread holds the turn, in line
    // behind those that came first, running the interruption check of the
    // calling thread every interruption_slice (its exception ends the wait);
    // refused on the sim thread (comm/host_turn.hpp).
    class run_turn_t : public HostTurn::Scope {
    public:
        explicit run_turn_t(SimulationController& sim) : Scope(sim.run_turn_of_host()) {}
    };

    // --- Run operations: block the calling host thread until the simulation
    // pauses or ends; a kept simulation error is raised. Each holds the run
    // turn. An interruption check that raises meanwhile pauses the simulation
    // where it got to, drops the run's pause condition and ends the run with
    // the check's exception -----
    void run();
    void run(microseconds duration);
    // Runs for `duration`, then lets the simulation go on with no pause
    // condition.
    void run_then_go_on(microseconds duration);
    // Counts above what the step condition can hold are refused.
    void run(unsigned long steps);
    // The steps done, the one in which the predicate turned false included.
    uint64_t run_while(std::function<bool()> predicate);
    void run_until_pause_or_end();
    // Also returns when the sim thread is gone, so no run waits on a thread
    // that will never pause or end it.
    void wait_until_pause_or_end();
    void wait_until_resume_or_end();
    void rethrow_if_errored();

    // --- Pause conditions (checked by every step); they belong to the run
    // that holds the turn: a host that sets them itself holds it too, and sets
    // them while the simulation is paused -----
    void set_run_predicate(std::function<bool()> predicate);
    void set_run_steps(int steps) { run_steps_.store(steps); }
    void set_run_time(microseconds time) { run_time_.store(time.count()); }
    std::function<bool()> get_run_predicate() const;
    int get_run_steps() const { return run_steps_.load(); }
    microseconds get_run_time() const { return microseconds(run_time_.load()); }
    bool has_pause_condition() const;
    void clear_step_condition() { run_steps_.store(-1); }
    void clear_time_condition() { run_time_.store(-1); }
    void clear_pred_condition();
    void clear_pause_conditions();

    // --- Queries -----------------------------------------------------------
    // Not stopped, and a sim thread is alive that has not ended its run.
    bool is_running() const { return !stopped_.load() && sim_thread_live_.load(); }
    bool is_paused() const { return paused_.load(); }
    // Paused, or without a running sim thread: nothing of the device moves.
    bool stands_still() const { return !is_running() || is_paused(); }
    bool is_sim_init_done() const { return init_done_.load(); }
    // How often the firmware started: fresh starts and reboots (the clock's runs).
    uint64_t starts() const { return clock_.runs(); }
    // Where on the clock the present run began: its set-up's time (0 for a device
    // alone) for a fresh start, the time of the reboot for one.
    microseconds run_began() const { return sim_clock::time_since_start(clock_.run_began()); }
    bool had_exception() const;
    bool on_sim_thread() const;
    uint64_t simulated_steps() const { return steps_.load(std::memory_order_relaxed); }
    microseconds simulated_time() const { return clock_.time_since(start_time_); }
    // The end of the step being taken, or the simulated time between steps:
    // the simulation gets there without input from outside. Lock-step
    // partners wait for it.
    microseconds committed_time() const { return microseconds(horizon_us_.load()); }
    size_t num_thread_tasks() const;
    // The context of the current sim thread; replaced at every sim-thread
    // start. Raises "sim not started" before the first.
    ::mock::threads::ThreadSimulationContext& get_thread_sim_context();
    const sim_clock& get_clock() const { return clock_; }
    int get_verbose() const { return verbosity_.load(); }
    std::unique_lock<std::mutex> acquire_control_lock() { return std::unique_lock<std::mutex>(control_mutex_); }
    // The simulation whose sim thread calls, or null.
    static SimulationController* get_tls_instance();

    // --- The step (sim thread) ---------------------------------------------
    // A step to the earliest fiber time-out; false ends the run. An exception
    // of a hook or the run predicate becomes the simulation error.
    bool replay_step(time_point next);
    // `next`: the step's end in microseconds since the start; a time limit
    // lowers it.
    bool task_control(microseconds& next);

    // --- Injected tasks (any thread) ---------------------------------------
    // Runs once as a fiber at the end of the first step that ends at or after
    // `due` (negative: now).
    std::shared_ptr<scheduled_task_t> inject_custom_task_ll(std::function<void()> fn, microseconds due);
    // As above, marks itself done, and runs again after every fresh start.
    scheduled_task_t& inject_custom_task(std::function<void()> fn, microseconds due);
    // Pauses, injects the named task now, and with `wait` runs the simulation
    // from this thread until the task ran (`blocking`, returns the steps) or
    // leaves that as the pause condition (returns 0 at once).
    uint64_t run_custom_task(std::string name, std::function<void()> fn, bool blocking, bool wait);
    // Forgets the tasks repeated at fresh starts; refused while any is pending.
    void clear_injected_tasks();
    void set_injected_task_schedule_callback(std::function<void(std::string_view)> callback);
    void sort_pending_tasks();
    // Sim thread: due tasks (at or before `now`) become fibers, earliest first.
    void process_pending_tasks(microseconds now);
    // Called whenever a simulated thread resumes after a timed block; lives
    // with the current sim thread's context.
    void set_task_switch_callback(std::function<void()> callback);

    // --- Pacing to real time -----------------------------------------------
    // A set-up runs at one pace: the switch takes every member of this
    // simulation's set-up along (the members of its members too). Switched on,
    // each tracks real time from where it stands and the lock-step links end;
    // on again, nothing changes. Switched off, the running members link in
    // lock-step, as a fresh start does (see rejoin_partners), and those behind
    // move to where the latest stands. Host threads.
    void set_track_real_time(bool on);
    bool is_tracking_real_time() const { return track_real_time_.load(); }
    // The time that pacing lets the simulation reach now: the wall time since
    // the fresh start, less the time it stood still while paced, with the
    // simulated time at the last switch on as its base.
    microseconds real_time() const;
    void advance_real_time(microseconds next);
    // The wall clock that pacing follows: the system clock, in nanoseconds
    // since its epoch.
    static int64_t wall_clock_ns();
    // The instant of that clock at which pacing lets the simulation reach
    // `simulated`; while paced, a later simulated time never maps to an
    // earlier instant. Any thread.
    int64_t wall_clock_ns_at(microseconds simulated) const;
    void print_sim_stats() const;
    microseconds total_slept() const { return microseconds(total_slept_us_.load()); }

    // --- Lock-step with other simulations -----------------------------------
    // Partners of each other; the clock behind moves to the later time (on
    // its own sim thread when that one is stepping). The two stay members of
    // one set-up: a stop or the end of a run leaves the link, and the next
    // fresh start of either rejoins the other if it runs.
    void sync_with_sim(SimulationController& other);
    // Ends every link of this simulation for good (no fresh start rejoins)
    // and returns once no partner's step is still waiting on this clock.
    void unsync_sims();
    // Ends the link with `other` on this side, for good.
    void unregister_synced_sim(SimulationController* other);
    // Makes the two members of one set-up without linking them (a set-up
    // paced from its start): they link when both run unpaced, at a switch of
    // pacing or a fresh start.
    void join_setup(SimulationController& other);
    bool is_synced_with(const SimulationController* other) const;
    // Sim thread: before the clock moves to `next`, publishes how far the
    // partners may step meanwhile and waits until every partner's horizon has
    // reached this clock (at most the clock's cap).
    void advance_sim_time(microseconds next);

    // A host thread waits until the simulated time has advanced by `d`,
    // however much slower than real time it moves: it ends there, or once the
    // time has stood still for the clock's cap. The check of an interruption
    // runs every interruption_slice. Across a fresh start (a reset) it counts
    // the time of the run that ended and then that of the new run.
    void wait_simulated(microseconds d) const;
    // As wait_simulated; refused while the simulation does not run.
    void sim_sleep_for(microseconds d) const;

    const std::string name;

private:
    template <class... Pieces>
    void log(const Pieces&... pieces) const;

    // The run turn, for the calling host thread; refused on the sim thread.
    HostTurn& run_turn_of_host();
    // Where a run starts: the step counter and the simulated time when its
    // condition is set.
    struct run_start_t {
        uint64_t steps = 0;
        microseconds time{0};
    };
    // Under the run turn.
    void clear_conditions_and_resume();
    void set_up_run();
    // Makes the simulation stand still, then sets the run's condition and
    // resumes in one step under control_mutex_; returns where the run starts.
    run_start_t set_condition_and_resume(const std::function<void()>& set_condition);
    // Pauses and waits, control_mutex_ held by `lock`, until the sim thread
    // stands still at the end of the step under way (or has ended): the step
    // counter and the clock hold still. The calling thread's interruption
    // check ends the wait, and leaves the simulation paused.
    void stand_still(std::unique_lock<std::mutex>& lock);
    // Resumes with the run's condition and waits for the run's end; returns
    // where the run started.
    run_start_t finish_run(const std::function<void()>& set_condition);
    // The run's wait for the pause or the end, with the calling thread's
    // interruption check.
    void wait_for_run_end();
    // Waits on run_state_cv_ until `done`, control_mutex_ held by `lock`,
    // running the calling thread's interruption check every
    // interruption_slice without the lock; its exception ends the wait with
    // the lock given back.
    void wait_for_run_state(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
    // The steps of task_control, in their order. Inline, defined beside it:
    // compiled position-independent, an out-of-line member is never inlined,
    // and the step runs some 30 000 times per simulated second.
    inline int64_t lower_to_time_limit(microseconds& next) const;
    inline void start_due_tasks(microseconds next);
    inline uint64_t count_step();
    inline void move_time(microseconds now, microseconds next);
    inline bool take_fired_pause_conditions(int64_t limit, microseconds next);
    inline void log_step(uint64_t steps, int verbosity) const;
    inline void mark_error_step(uint64_t steps, int verbosity, bool pause_requested);
    inline void stand_still_if_paused(bool pause_requested);
    // init with control_mutex_ held by `lock`; a reboot calls it so. A fresh
    // start puts the clock at `start_at` (see set_up_time).
    void init(bool reinit, std::unique_lock<std::mutex>& lock, microseconds start_at = microseconds(0));
    void requeue_injected_tasks();
    // A task again, as far into the run that began at `began` as into its own.
    static std::shared_ptr<const scheduled_task_t> in_run(const scheduled_task_t& task, microseconds began);
    // Paced, the end of a fresh start: where its set-up stands now, real time from now.
    void place_paced_start();
    void sim_thread_main();
    void sim_thread_body();
    bool reboot(::mock::threads::ThreadSimulationContext& context);
    void log_unmanaged_error(const std::exception_ptr& error) const;
    void end_with_error(const std::exception_ptr& error);
    void end_on_sim_thread_failure(const std::exception_ptr& error);
    void on_run_done();
    void mark_ended();
    void finish_sim_thread();
    void join_retired_thread();
    void stop_impl(bool raise);
    void take_threads(std::thread& current, std::thread& retired);
    void keep_error(const std::exception_ptr& error);
    std::exception_ptr kept_error() const;
    void apply_clock_jump();
    void jump_clock_to(microseconds time);
    // The clock and, when behind it, the horizon.
    void move_clock_to(time_point time);
    std::shared_ptr<scheduled_task_t> inject(std::function<void()> fn, microseconds due, bool repeat, std::string name);
    bool check_run_predicate();
    // Whether `other` is a partner; the lock-step lock held.
    bool lists_partner(const SimulationController* other) const;
    // Whether `other` is a member of this simulation's set-up; likewise.
    bool lists_member(const SimulationController& other) const;
    // Ends every link of this simulation, keeping its set-up's members, and
    // returns once no partner's step is still waiting on this clock.
    void leave_lockstep();
    // The partners that `leave_lockstep` took off this one, linked with each other; the
    // lock-step lock held.
    void link_partners_left(const std::vector<SimulationController*>& partners);
    // Undoes link_partners_left for the pairs this one links both of again; the
    // lock-step lock held.
    void unlink_bridged();
    // A fresh start or a switch of pacing off: links again with the members
    // that run unpaced, and the clocks behind move to the latest of them
    // (host thread, no control lock held).
    // `any_pace`: links with the running members whatever their pacing (a set-up
    // switched off links before its members stop pacing).
    void rejoin_partners(bool any_pace = false);
    // Where a fresh start of this one begins: the latest time its set-up's members,
    // itself among them, stand at, running or stopped for a restart (the later of clock
    // and committed step); 0 for a device alone. Host thread, no control lock held.
    microseconds set_up_time() const;
    // Switches pacing of this simulation alone (see set_track_real_time).
    void switch_pacing(bool on);
    // The partner with the earliest horizon if that is short of `own`, else
    // null; partners_mutex_ held.
    SimulationController* slowest_partner_behind(microseconds own) const;
    // Sim thread: until every partner's horizon has reached `own`, this
    // simulation stops or the clock's cap has passed.
    void wait_for_partners(microseconds own);
    // Moves the horizon and wakes the partners sleeping on it whose target it
    // reached.
    void publish_horizon(microseconds horizon);
    void wake_sleepers(int64_t horizon_us);
    // Ends this simulation's sleep on a partner's horizon, if it sleeps:
    // partners_mutex_ held.
    void forget_sleep();
    // Ends the sleep of this simulation's sim thread on its wake-up word.
    void wake_up();
    // num_synced_ from the list, after it changed; the lock-step lock held.
    void count_partners();

    sim_clock clock_;
    std::atomic<int> verbosity_{0};
    const std::function<void()> main_function_;
    const time_point start_time_{};  // the origin of simulated time: epoch 0
    // Where pacing puts simulated time 0 on the wall clock (nanoseconds of
    // wall_clock_ns): one word, so that no reader sees half a change. Set at
    // a fresh start (again at its end, paced) and at a switch on; moved on,
    // while paced, by the time the sim thread stood still in a pause.
    std::atomic<int64_t> pace_origin_ns_{0};
    std::atomic<bool> track_real_time_{false};
    // When the sim thread last stood still, or pacing was last switched on
    // meanwhile (wall nanoseconds; guarded by control_mutex_).
    int64_t stood_since_ns_ = 0;
    std::atomic<int64_t> total_slept_us_{0};
    std::atomic<int64_t> last_lag_warning_ns_{0};
    const std::unique_ptr<ReplayController> replay_controller_;

    // The current sim thread's context; swapped by each new sim thread.
    mutable std::mutex context_mutex_;
    std::shared_ptr<::mock::threads::ThreadSimulationContext> thread_context_;

    // Taken by the run operations of host threads (comm/host_turn.hpp).
    HostTurn run_turn_;

    std::mutex control_mutex_;
    std::condition_variable run_state_cv_;
    std::condition_variable init_done_cv_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> paused_{true};
    std::atomic<uint64_t> steps_{0};
    std::atomic<int32_t> run_steps_{-1};
    std::atomic<int64_t> run_time_{-1};  // microseconds
    mutable std::mutex predicate_mutex_;
    std::function<bool()> run_predicate_;  // guarded by predicate_mutex_
    std::atomic<bool> has_run_predicate_{false};
    std::atomic<bool> init_done_{false};
    // The sim thread handle and the one a reboot replaced, which the next sim
    // thread joins. Read, moved and joined only under control_mutex_ (joins
    // on handles moved out of it).
    std::thread sim_thread_;
    std::thread retired_thread_;
    std::atomic<bool> sim_thread_live_{false};
    // The sim thread waits for a resume (guarded by control_mutex_).
    bool parked_ = false;
    // A pause the failing step asked for, applied when the sim thread handles
    // the error (sim thread only).
    bool pause_at_error_ = false;

    mutable std::mutex error_mutex_;
    std::exception_ptr kept_error_;  // an unmanaged error; guarded by error_mutex_
    std::atomic<bool> has_kept_error_{false};

    std::mutex tasks_mutex_;
    std::function<void(std::string_view)> task_schedule_callback_;        // guarded by tasks_mutex_
    std::vector<std::shared_ptr<scheduled_task_t>> injected_tasks_;       // guarded by tasks_mutex_
    std::vector<std::shared_ptr<const scheduled_task_t>> pending_tasks_;  // guarded by tasks_mutex_
    std::atomic<bool> has_pending_tasks_{false};

    // Lock-step links, changed under the process-wide lock-step lock and
    // partners_mutex_ (of the list that changes), read under either: the sim
    // thread's step reads its own list under partners_mutex_ alone, so steps
    // of different simulations take no common lock. A partner that leaves
    // takes itself off this list and ends a sleep on it under this lock, so
    // once it is off no step here touches it.
    mutable std::mutex partners_mutex_;
    std::vector<SimulationController*> synced_sims_;
    // The simulations ever linked with this one and not unsynced for good,
    // linked or not at the moment; changed and read under the lock-step lock.
    std::vector<SimulationController*> members_;
    // Partners this one left linked with each other (link_partners_left); changed under
    // the lock-step lock.
    std::vector<std::pair<SimulationController*, SimulationController*>> bridged_;
    std::atomic<size_t> num_synced_{0};
    static constexpr int64_t no_jump = -1;
    std::atomic<int64_t> pending_jump_us_{no_jump};

    // The horizon in microseconds since the start: clock_ between steps, the
    // step's end while it is taken. Written by the sim thread (and by host
    // threads while it does not step), read by the partners' steps. On a cache
    // line with what only this sim thread writes and partners read.
    alignas(64) std::atomic<int64_t> horizon_us_{0};
    // While this sim thread sleeps in a lock-step wait: the partner whose
    // horizon it sleeps on and the horizon that partner must reach. Set under
    // partners_mutex_; the sleep is ended (sleeping_on_ cleared and the sleep
    // uncounted) once, by whoever gets there first: the partner's wake, the
    // sleeper, or a partner that leaves, under this simulation's lock.
    std::atomic<SimulationController*> sleeping_on_{nullptr};
    std::atomic<int64_t> sleep_target_us_{0};
    // What partners write: the wake-up word this sim thread sleeps on in a
    // lock-step wait (bumped by every wake), and how many partners' steps
    // sleep on this horizon.
    alignas(64) std::atomic<uint32_t> wake_word_{0};
    std::atomic<int> sleepers_{0};
};

}  // namespace vorn

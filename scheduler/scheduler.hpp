// The fiber scheduler: tasks run as fibers, cooperative threads of execution
// with their own stacks that give up their host thread only where they block.
//
// A host thread binds a scheduler and becomes one of its workers; the thread's
// own stack is the worker's main fiber (id 0), and the tasks it enqueues run on
// worker fibers (ids 1, 2, ... in creation order) that it creates only when no
// queued or parked fiber can take the thread. Ready work runs in a fixed order:
// fibers made runnable first, in the order they became runnable, then queued
// tasks, first in, first out. Fibers whose time-outs come due together become
// runnable in (time-out, fiber id) order.
//
// With a ReplayController the scheduler's time is the controller's, and when
// no fiber can run the worker asks the controller for a step to the earliest
// fiber time-out instead of sleeping. When every fiber is blocked without a
// time-out, or the controller refuses a step, the main fiber resumes.
//
// Threads and locks:
// - The bound scheduler and the current worker are thread-local.
// - The worker mutex guards the worker's work record, its parked fibers and
//   the states of its fibers. It is held across fiber switches: a fiber that
//   suspends holds it, and the fiber it resumes carries on holding it. It is
//   free while a task runs and while replay_step runs.
// - Fiber::notify and enqueue may come from any thread. Lock order: a caller's
//   lock (an event's mutex) before the worker mutex; the worker never takes a
//   caller's lock while it holds its own.
#pragma once

#include "scheduler/allocator.hpp"
#include "scheduler/containers.hpp"
#include "scheduler/fiber_context.hpp"
#include "scheduler/replay_controller.hpp"
#include "scheduler/thread.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace marl {

// The caller's lock of the predicate waits; released around the suspension.
using lock = std::unique_lock<std::mutex>;

class Task {
public:
    using Function = std::function<void()>;

    enum class Flags : uint32_t {
        None = 0,
        // Runs on the worker of the enqueuing thread; no other worker takes it.
        SameThread = 1,
    };

    Task() = default;
    Task(const Function& function, Flags flags = Flags::None) : function_(function), flags_(flags) {}
    Task(Function&& function, Flags flags = Flags::None) : function_(std::move(function)), flags_(flags) {}

    void operator()() const { function_(); }
    explicit operator bool() const { return static_cast<bool>(function_); }
    bool is(Flags flag) const { return (static_cast<uint32_t>(flags_) & static_cast<uint32_t>(flag)) != 0; }

private:
    Function function_;
    Flags flags_ = Flags::None;
};

class Scheduler {
public:
    class Worker;
    class Fiber;

private:
    // An entry of a worker's waiting set; ordered by time-out, then by fiber
    // id.
    struct Timeout {
        time_point time;
        Fiber* fiber;
        bool operator<(const Timeout& other) const;
    };

public:
    static constexpr int max_worker_threads = 256;

    struct Config {
        using ThreadInitializer = std::function<void(int worker_id)>;

        // Worker threads the scheduler starts itself; the system starts none.
        int worker_thread_count = 0;
        // Called first on each worker thread.
        ThreadInitializer thread_initializer;
        // Cores of each worker thread; every core the creator may use when
        // unset.
        std::shared_ptr<Thread::Affinity::Policy> affinity_policy;
        Allocator* allocator = Allocator::Default;
        size_t fiber_stack_size = 1024 * 1024;
        // Clock and idle step; not owned. Null: the system clock, and idle
        // workers sleep.
        ReplayController* replay_controller = nullptr;

        // The defaults with one worker thread per logical CPU.
        static Config allCores();
    };

    explicit Scheduler(const Config& config);
    // Waits until every thread that bound the scheduler has unbound it, then
    // stops the worker threads.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The scheduler bound to the calling thread, or null.
    static Scheduler* get();

    // Makes the calling thread a worker of this scheduler; its stack becomes
    // the worker's main fiber. A thread binds one scheduler, once.
    void bind();

    // Stops the calling thread's worker (running what it still has, unless
    // clear_tasks came first) and destroys it with all its fibers, including
    // fibers still blocked: their stacks are freed without being unwound.
    static void unbind();

    // Queues a task: on the calling thread's worker when the scheduler has no
    // worker threads (a thread without one drops it), else on a worker thread.
    void enqueue(Task&& task);

    const Config& config() const { return config_; }

    // The calling worker's earliest fiber time-out, or null when it has work
    // queued or no fiber in a timed wait. Bound threads only.
    const time_point* next_timeout() const;

    // Ends the calling worker's run: drops every queued task and zeroes the
    // work and blocked fiber counts. Afterwards nothing queued or notified
    // runs again on this worker, so unbind returns at once. Bound threads only.
    void clear_tasks();

    // The replay controller's time, or the system clock's without one.
    time_point time_now() const;

    class Fiber {
    public:
        enum class State {
            Idle,     // parked, can carry on a worker loop
            Yielded,  // blocked without a time-out
            Waiting,  // blocked with a time-out; in the worker's waiting set
            Queued,   // ready to resume
            Running,  // the worker's current fiber
        };

        // A blocking primitive that lists waiting fibers. A fiber remembers
        // the list it waits on, so that a fiber freed in the middle of its
        // wait is taken off the list before its memory goes and no later
        // signal can reach it.
        class WaiterList {
        public:
            // Called on the fiber's worker thread while the fiber is freed.
            virtual void remove_freed(Fiber* fiber) = 0;

        protected:
            ~WaiterList() = default;
        };

        // The fiber running on the calling thread, or null on a thread that
        // bound no scheduler. Outside any task on a bound thread: the main
        // fiber.
        static Fiber* current();

        static const char* to_string(State state);

        // Makes the fiber runnable on its worker; nothing happens to a fiber
        // that is running or queued. Any thread.
        void notify();

        // Blocks until notified with `pred` true; `lock` is released while
        // blocked. Only on the fiber itself.
        void wait(lock& lock, const std::function<bool()>& pred);

        // As above, but gives up once the scheduler's time reaches `timeout`:
        // false then, even when the predicate has become true meanwhile.
        bool wait(lock& lock, const time_point& timeout, const std::function<bool()>& pred);

        // The list this fiber is on while it waits on an event; set and
        // cleared by the fiber itself.
        void set_waiter_list(std::shared_ptr<WaiterList> list) { waiter_list_ = std::move(list); }

        State state() const { return state_; }

        const uint32_t id;
        Worker* const worker;

        Fiber(Allocator::unique_ptr<FiberContext>&& context, uint32_t id, Worker* worker);
        ~Fiber();

    private:
        friend class Worker;

        Allocator::unique_ptr<FiberContext> context_;
        State state_ = State::Running;  // guarded by the worker mutex
        std::shared_ptr<WaiterList> waiter_list_;
        // The task this fiber runs. Kept here rather than on the fiber's own
        // stack, so that freeing a fiber that is still blocked releases what
        // its task captured.
        Task task_;
    };

    class Worker {
    public:
        enum class Mode { MultiThreaded, SingleThreaded };

        Worker(Scheduler* scheduler, Mode mode, uint32_t id);
        ~Worker();

        static Worker* getCurrent();

        // Multi-threaded: starts the worker thread. Single-threaded: adopts
        // the calling thread, whose stack becomes the main fiber.
        void start();
        // Multi-threaded: asks the thread to shut down and joins it.
        // Single-threaded: runs what is left (unless the work was cleared),
        // then detaches from the calling thread.
        void stop();

        // Blocks the current fiber until it is notified or, with a time-out,
        // until the time-out is due. True when `timeout` is null or the
        // scheduler's time is still before it after the fiber resumes.
        bool wait(const time_point* timeout);

        // Blocks the current fiber until `pred` holds (true) or the time-out
        // is due (false). The predicate is checked first, under `wait_lock`;
        // the worker mutex is taken before `wait_lock` is released, so a
        // notify in between is not lost.
        bool wait(lock& wait_lock, const time_point* timeout, const std::function<bool()>& pred);

        // Makes a fiber of this worker runnable (Fiber::notify).
        void enqueue(Fiber* fiber);
        void enqueue(Task&& task);

        // For the scheduler's distribution of tasks over worker threads.
        bool try_lock();
        void enqueue_and_unlock(Task&& task);
        bool steal(Task& out);

        const uint32_t id;
        const Mode mode;

    private:
        friend class Scheduler;

        // The fibers in timed waits, ordered by (time-out, fiber id).
        class WaitingFibers {
        public:
            explicit WaitingFibers(Allocator* allocator);
            bool empty() const { return timeouts_.empty(); }
            const time_point& next() const { return timeouts_.back().time; }
            void add(time_point timeout, Fiber* fiber);
            void erase(Fiber* fiber);
            // Takes out the earliest fiber due at or before `now`, or null.
            Fiber* take(time_point now);

        private:
            // Latest first. Every step takes the earliest, from the end, and
            // the time-out that replaces it (the next interrupt's) is mostly
            // among the earliest again, so it goes in near the end: a few
            // moves of a short array, where a tree rebalances at each. A
            // worker keeps a few dozen timed waits at most.
            containers::vector<Timeout, 32> timeouts_;
        };

        struct Work {
            explicit Work(Allocator* allocator);

            std::atomic<uint64_t> num{0};     // queued tasks plus queued fibers
            uint64_t num_blocked_fibers = 0;  // fibers suspended inside a wait
            std::deque<Task, StlAllocator<Task>> tasks;
            std::deque<Fiber*, StlAllocator<Fiber*>> fibers;
            WaitingFibers waiting;
            bool notify_added = true;
            std::condition_variable added;
            std::mutex mutex;
        };

        // What waiting for work ended with.
        enum class Wake {
            work,          // go on with the ready work, if any
            main_resumed,  // the run is over and the main fiber is current
        };

        Wake wait_for_work(lock& l);
        void spin_for_work();
        void run(lock& l);
        void run_until_idle(lock& l);
        void suspend(lock& l, const time_point* timeout);
        void enqueue_due_fibers();
        void abandon_run();
        void take_out(Fiber* fiber);
        void switch_to_fiber(Fiber* to, bool forget_current = false);
        Fiber* create_worker_fiber();
        void enqueue_and_unlock(Task&& task, lock& l);

        Scheduler* const scheduler_;
        Allocator::unique_ptr<Fiber> main_fiber_;
        Fiber* current_fiber_ = nullptr;
        Thread thread_;
        Work work_;
        // Parked worker fibers; the most recently parked is reused first, so
        // fiber ids and tie-break order are reproducible.
        containers::vector<Fiber*, 16> idle_fibers_;
        containers::vector<Allocator::unique_ptr<Fiber>, 16> worker_fibers_;
        uint64_t rng_;
        bool shutdown_ = false;
        // Set by clear_tasks: the run is over and nothing may run here again.
        bool closed_ = false;
    };

private:
    void on_begin_spinning(int worker_id);
    bool steal_work(Worker* thief, uint64_t from, Task& out);

    Config config_;
    std::array<std::atomic<int>, 8> spinning_workers_;
    std::atomic<uint32_t> next_spinning_worker_index_{0x8000000};
    std::atomic<uint32_t> next_enqueue_index_{0};
    std::array<Worker*, max_worker_threads> worker_threads_{};
    uint32_t num_worker_threads_ = 0;

    struct SingleThreadedWorkers {
        explicit SingleThreadedWorkers(Allocator* allocator);

        std::mutex mutex;
        std::condition_variable unbind;  // signalled when the last one goes
        std::unordered_map<std::thread::id, Allocator::unique_ptr<Worker>, std::hash<std::thread::id>,
                           std::equal_to<std::thread::id>,
                           StlAllocator<std::pair<const std::thread::id, Allocator::unique_ptr<Worker>>>>
            by_thread;
    };
    SingleThreadedWorkers single_threaded_workers_;
};

}  // namespace marl

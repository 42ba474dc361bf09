/*
 * Runs tasks on cooperative fibers, on threads that bind a scheduler and on worker threads it
 * starts. A task goes through Scheduler::enqueue into one worker's queue, and run_until_idle takes
 * it out and calls it on the current fiber. When a task blocks, suspend picks a ready, parked or
 * new fiber to carry on the worker's loop, and a notify or a due time-out queues the blocked fiber
 * again. The worker mutex protects the queues and fiber states and stays locked across a fiber
 * switch, so the resumed fiber inherits it. A bound thread must call unbind before the scheduler
 * can be destroyed.
 */
#include "scheduler/scheduler.hpp"

#include "app_utils/thread_local_address.hpp"
#include "scheduler/sanitizers.hpp"

#include <algorithm>
#include <stdexcept>

namespace marl {
namespace {

APP_MODULE_LOCAL thread_local Scheduler* bound_scheduler = nullptr;
APP_MODULE_LOCAL thread_local Scheduler::Worker* current_worker = nullptr;

// A worker thread spins this long for new work before it sleeps.
constexpr auto max_spin_time = std::chrono::milliseconds(1);
// Id of the workers made by bind. It is no index into worker_threads_; those ids run from 0 to
// num_worker_threads_ - 1.
constexpr uint32_t bound_thread_worker_id = 0xffffffff;

time_point system_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// ---------------------------------------------------------------------------
// Scheduler

Scheduler::Config Scheduler::Config::allCores() {
    Config config;
    config.worker_thread_count = static_cast<int>(Thread::numLogicalCPUs());
    return config;
}

// The map's allocator is its last constructor argument, so the bucket count, hash and equality
// have to be spelled out to reach it.
Scheduler::SingleThreadedWorkers::SingleThreadedWorkers(Allocator* allocator)
    : by_thread(8, std::hash<std::thread::id>(), std::equal_to<std::thread::id>(),
                StlAllocator<std::pair<const std::thread::id, Allocator::unique_ptr<Worker>>>(allocator)) {}

Scheduler::Scheduler(const Config& config) : config_(config), single_threaded_workers_(config.allocator) {
    // Worker::start calls the policy without a null check on each worker thread, so one must be
    // set before the threads start.
    if (config_.worker_thread_count > 0 && !config_.affinity_policy) {
        config_.affinity_policy =
            Thread::Affinity::Policy::anyOf(Thread::Affinity::all(config_.allocator), config_.allocator);
    }
    // A negative slot tells enqueue that no spinning worker is registered there.
    for (auto& slot : spinning_workers_) {
        slot = -1;
    }
    // The count bounds later indexing of the fixed worker array: -1 becomes 0 and 300 becomes 256.
    num_worker_threads_ = static_cast<uint32_t>(std::clamp(config_.worker_thread_count, 0, max_worker_threads));
    for (uint32_t i = 0; i < num_worker_threads_; ++i) {
        worker_threads_[i] = config_.allocator->create<Worker>(this, Worker::Mode::MultiThreaded, i);
    }
    // Starting is a second pass because a running worker may at once try to steal from another
    // index, and a worker not yet created would be a null pointer there.
    for (uint32_t i = 0; i < num_worker_threads_; ++i) {
        worker_threads_[i]->start();
    }
}

Scheduler::~Scheduler() {
    {
        // A thread that is still bound to this scheduler must not destroy it: its own entry would
        // keep the map from becoming empty, and the wait would not end.
        std::unique_lock<std::mutex> l(single_threaded_workers_.mutex);
        single_threaded_workers_.unbind.wait(l, [this] { return single_threaded_workers_.by_thread.empty(); });
    }
    for (uint32_t i = num_worker_threads_; i > 0; --i) {
        worker_threads_[i - 1]->stop();
    }
    // Workers are destroyed after the last thread has been joined, since a thread still spinning
    // may call steal on another worker.
    for (uint32_t i = num_worker_threads_; i > 0; --i) {
        config_.allocator->destroy(worker_threads_[i - 1]);
    }
}

Scheduler* Scheduler::get() { return bound_scheduler; }

void Scheduler::bind() {
    if (bound_scheduler != nullptr) {
        throw std::logic_error("marl::Scheduler::bind: the thread is already bound to a scheduler");
    }
    bound_scheduler = this;
    std::lock_guard<std::mutex> l(single_threaded_workers_.mutex);
    auto worker = config_.allocator->make_unique<Worker>(this, Worker::Mode::SingleThreaded, bound_thread_worker_id);
    // start has to run on the thread being bound: it sets that thread's current worker and turns
    // its stack into the main fiber.
    worker->start();
    single_threaded_workers_.by_thread.emplace(std::this_thread::get_id(), std::move(worker));
}

void Scheduler::unbind() {
    Worker* worker = Worker::getCurrent();
    Scheduler* scheduler = bound_scheduler;
    // Makes a second unbind, or one on a thread that was not bound, do nothing.
    if (worker == nullptr || scheduler == nullptr) {
        return;
    }
    // Runs before the map's mutex is taken, so that other threads can bind and unbind while this
    // worker finishes its remaining tasks.
    worker->stop();
    {
        auto& workers = scheduler->single_threaded_workers_;
        std::lock_guard<std::mutex> l(workers.mutex);
        workers.by_thread.erase(std::this_thread::get_id());
        if (workers.by_thread.empty()) {
            // Signalled with the mutex held: the destructor's wait cannot return, and the
            // condition variable cannot go away, until notify_all is done.
            workers.unbind.notify_all();
        }
    }
    bound_scheduler = nullptr;
}

void Scheduler::enqueue(Task&& task) {
    // A SameThread task from a thread without a worker is dropped too, even when worker threads
    // exist.
    if (task.is(Task::Flags::SameThread) || num_worker_threads_ == 0) {
        if (Worker* worker = Worker::getCurrent()) {
            worker->enqueue(std::move(task));
        }
        return;
    }
    for (;;) {
        // Prefer a worker that is spinning for work; else round-robin.
        const uint32_t slot = (next_spinning_worker_index_.fetch_sub(1) - 1) % spinning_workers_.size();
        // The counter works as a stack index: a worker that registers at 16 takes slot 0 and
        // leaves 17, and the next enqueue brings it back to 16 and reads slot 0. The exchange
        // claims the entry, so two enqueuing threads cannot both be sent to the same registration.
        int index = spinning_workers_[slot].exchange(-1);
        if (index < 0) {
            index = static_cast<int>(next_enqueue_index_.fetch_add(1) % num_worker_threads_);
        }
        Worker* worker = worker_threads_[static_cast<size_t>(index)];
        // A worker whose mutex is busy is passed over rather than waited for; the loop then tries
        // another slot or the next worker in turn.
        if (worker->try_lock()) {
            worker->enqueue_and_unlock(std::move(task));
            return;
        }
    }
}

// The result points into the waiting set itself, so read it before a wait, notify or time-out on
// this worker changes the set.
const time_point* Scheduler::next_timeout() const {
    Worker* worker = Worker::getCurrent();
    lock l(worker->work_.mutex);
    if (worker->work_.num > 0 || worker->work_.waiting.empty()) {
        return nullptr;
    }
    return &worker->work_.waiting.next();
}

void Scheduler::clear_tasks() {
    Worker* worker = Worker::getCurrent();
    // Declared outside the locked scope: a destructor of something a task captured may call
    // enqueue or notify, which lock the same non-recursive mutex and would deadlock.
    std::deque<Task, StlAllocator<Task>> dropped(StlAllocator<Task>(config_.allocator));
    {
        lock l(worker->work_.mutex);
        dropped.swap(worker->work_.tasks);
        worker->work_.num = 0;
        worker->work_.num_blocked_fibers = 0;
        // From here both enqueue paths return early and stop skips its loop over the remaining
        // work.
        worker->closed_ = true;
    }
    // What the tasks captured is released outside the worker mutex.
}

time_point Scheduler::time_now() const {
    if (config_.replay_controller != nullptr) {
        return config_.replay_controller->time_now();
    }
    return system_now();
}

// With more than eight workers spinning, a later one overwrites an older slot. That loses just a
// hint: the overwritten worker still polls its own queue and can be reached by round-robin.
void Scheduler::on_begin_spinning(int worker_id) {
    const uint32_t slot = next_spinning_worker_index_.fetch_add(1) % spinning_workers_.size();
    spinning_workers_[slot] = worker_id;
}

bool Scheduler::steal_work(Worker* thief, uint64_t from, Task& out) {
    // Keeps the modulo below from dividing by zero.
    if (num_worker_threads_ == 0) {
        return false;
    }
    Worker* victim = worker_threads_[from % num_worker_threads_];
    return victim != thief && victim->steal(out);
}

// ---------------------------------------------------------------------------
// Fiber

Scheduler::Fiber::Fiber(Allocator::unique_ptr<FiberContext>&& context, uint32_t id, Worker* worker)
    : id(id), worker(worker), context_(std::move(context)) {}

Scheduler::Fiber::~Fiber() {
    if (waiter_list_) {
        // The member is emptied first, and the local pointer keeps the list alive until
        // remove_freed has returned.
        std::shared_ptr<WaiterList> list = std::move(waiter_list_);
        list->remove_freed(this);
    }
}

Scheduler::Fiber* Scheduler::Fiber::current() {
    Worker* worker = Worker::getCurrent();
    return worker != nullptr ? worker->current_fiber_ : nullptr;
}

const char* Scheduler::Fiber::to_string(State state) {
    switch (state) {
        case State::Idle:
            return "Idle";
        case State::Yielded:
            return "Yielded";
        case State::Waiting:
            return "Waiting";
        case State::Queued:
            return "Queued";
        case State::Running:
            return "Running";
    }
    return "<unknown>";
}

void Scheduler::Fiber::notify() { worker->enqueue(this); }

void Scheduler::Fiber::wait(lock& lock, const std::function<bool()>& pred) { worker->wait(lock, nullptr, pred); }

bool Scheduler::Fiber::wait(lock& lock, const time_point& timeout, const std::function<bool()>& pred) {
    return worker->wait(lock, &timeout, pred);
}

// ---------------------------------------------------------------------------
// Worker

bool Scheduler::Timeout::operator<(const Timeout& other) const {
    // The id decides between equal times, so the order of resumption does not depend on fiber
    // addresses.
    return time != other.time ? time < other.time : fiber->id < other.fiber->id;
}

Scheduler::Worker::WaitingFibers::WaitingFibers(Allocator* allocator) : timeouts_(allocator) {}

// Insertion from the end, with the latest time first. Adding 15 to 30, 20, 10 moves 10 up one
// place and gives 30, 20, 15, 10. With equal times the higher id sits further forward, so the
// lower id is taken first.
void Scheduler::Worker::WaitingFibers::add(time_point timeout, Fiber* fiber) {
    const Timeout entry{timeout, fiber};
    size_t i = timeouts_.size();
    timeouts_.emplace_back();
    while (i > 0 && timeouts_[i - 1] < entry) {
        timeouts_[i] = timeouts_[i - 1];
        --i;
    }
    // Member by member: a copy of the whole entry, just written, would wait
    // for the two halves to reach memory first.
    timeouts_[i].time = timeout;
    timeouts_[i].fiber = fiber;
}

void Scheduler::Worker::WaitingFibers::erase(Fiber* fiber) {
    for (size_t i = timeouts_.size(); i > 0; --i) {
        if (timeouts_[i - 1].fiber == fiber) {
            timeouts_.erase(i - 1);
            return;
        }
    }
}

Scheduler::Fiber* Scheduler::Worker::WaitingFibers::take(time_point now) {
    // A time-out equal to now counts as due. The last entry is the earliest, so if it is not due,
    // no other is.
    if (timeouts_.empty() || timeouts_.back().time > now) {
        return nullptr;
    }
    Fiber* fiber = timeouts_.back().fiber;
    timeouts_.pop_back();
    return fiber;
}

Scheduler::Worker::Work::Work(Allocator* allocator)
    : tasks(StlAllocator<Task>(allocator)), fibers(StlAllocator<Fiber*>(allocator)), waiting(allocator) {}

Scheduler::Worker::Worker(Scheduler* scheduler, Mode mode, uint32_t id)
    : id(id),
      mode(mode),
      scheduler_(scheduler),
      work_(scheduler->config_.allocator),
      idle_fibers_(scheduler->config_.allocator),
      worker_fibers_(scheduler->config_.allocator),
      rng_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}

Scheduler::Worker::~Worker() {
    // Fibers first: one still listed on an event leaves the list while the
    // rest of the worker still exists for a signal that reaches it meanwhile.
    worker_fibers_.clear();
    // Already null for a worker thread, which resets its main fiber before it ends; for a bound
    // thread the main fiber is freed here.
    main_fiber_.reset();
}

Scheduler::Worker* Scheduler::Worker::getCurrent() { return current_worker; }

void Scheduler::Worker::start() {
    Allocator* allocator = scheduler_->config_.allocator;
    if (mode == Mode::SingleThreaded) {
        main_fiber_ = allocator->make_unique<Fiber>(FiberContext::create_from_current_thread(allocator), 0, this);
        current_fiber_ = main_fiber_.get();
        current_worker = this;
        return;
    }
    Thread::Affinity affinity = scheduler_->config_.affinity_policy->get(id, allocator);
    thread_ = Thread(std::move(affinity), [this, allocator] {
        Thread::setName("Thread<%.2d>", static_cast<int>(id));
        // Runs before the thread is bound, so Scheduler::get and Fiber::current still return null
        // inside the initializer.
        if (scheduler_->config_.thread_initializer) {
            scheduler_->config_.thread_initializer(static_cast<int>(id));
        }
        bound_scheduler = scheduler_;
        current_worker = this;
        main_fiber_ = allocator->make_unique<Fiber>(FiberContext::create_from_current_thread(allocator), 0, this);
        current_fiber_ = main_fiber_.get();
        {
            lock l(work_.mutex);
            run(l);
        }
        main_fiber_.reset();
        current_worker = nullptr;
    });
}

void Scheduler::Worker::stop() {
    if (mode == Mode::MultiThreaded) {
        lock l(work_.mutex);
        // The flag is set by a queued task, so it changes on the worker's own thread, after the
        // tasks queued earlier have been started, and the enqueue wakes a sleeping worker.
        // SameThread keeps another worker from stealing it. The call also releases the mutex,
        // which the thread needs in order to finish before join can return.
        enqueue_and_unlock(Task([this] { shutdown_ = true; }, Task::Flags::SameThread), l);
        thread_.join();
        return;
    }
    lock l(work_.mutex);
    shutdown_ = true;
    if (!closed_) {
        // Blocked fibers keep the loop going as well as queued work. Without a replay controller
        // this waits until another thread notifies them or their time-outs come due.
        while (!shutdown_ || work_.num > 0 || work_.num_blocked_fibers > 0) {
            // With a controller, the run can end while fibers are still blocked; they stay
            // suspended and are freed with the worker.
            if (wait_for_work(l) == Wake::main_resumed) {
                break;
            }
            run_until_idle(l);
        }
    }
    current_worker = nullptr;
}

bool Scheduler::Worker::wait(const time_point* timeout) {
    {
        lock l(work_.mutex);
        suspend(l, timeout);
    }
    return timeout == nullptr || scheduler_->time_now() < *timeout;
}

bool Scheduler::Worker::wait(lock& wait_lock, const time_point* timeout, const std::function<bool()>& pred) {
    // The predicate comes before the clock: if it holds on entry the result is true even when the
    // time-out has already passed. The loop also covers a resumption that finds the predicate
    // false.
    while (!pred()) {
        lock l(work_.mutex);
        wait_lock.unlock();
        suspend(l, timeout);
        // Released before the caller's lock is taken back, because the lock order is the caller's
        // lock first and the worker mutex second.
        l.unlock();
        wait_lock.lock();
        // With a time-out of 100, a fiber resumed at 99 tests the predicate again, while one
        // resumed at 100 gives up.
        if (timeout != nullptr && scheduler_->time_now() >= *timeout) {
            return false;
        }
    }
    return true;
}

void Scheduler::Worker::enqueue(Fiber* fiber) {
    lock l(work_.mutex);
    if (closed_) {
        return;
    }
    switch (fiber->state_) {
        case Fiber::State::Running:
        case Fiber::State::Queued:
            return;
        case Fiber::State::Waiting:
            // An entry left in the waiting set would queue the fiber a second time when its
            // time-out came due.
            work_.waiting.erase(fiber);
            break;
        case Fiber::State::Idle:
            // A parked fiber must not stay parked once it is queued, or it could
            // be resumed twice.
            take_out(fiber);
            break;
        case Fiber::State::Yielded:
            break;
    }
    // Read under the mutex. The flag is true before the worker's first sleep and during later
    // ones; a worker that is spinning or running tasks sees the raised count itself and needs no
    // signal. Signalling after the unlock spares the woken thread from blocking on the mutex at
    // once.
    const bool notify = work_.notify_added;
    work_.fibers.push_back(fiber);
    fiber->state_ = Fiber::State::Queued;
    ++work_.num;
    l.unlock();
    if (notify) {
        work_.added.notify_one();
    }
}

void Scheduler::Worker::enqueue(Task&& task) {
    lock l(work_.mutex);
    enqueue_and_unlock(std::move(task), l);
}

bool Scheduler::Worker::try_lock() { return work_.mutex.try_lock(); }

void Scheduler::Worker::enqueue_and_unlock(Task&& task) {
    // The caller must have succeeded with try_lock on this worker; the guard takes over that lock
    // instead of locking again.
    lock l(work_.mutex, std::adopt_lock);
    enqueue_and_unlock(std::move(task), l);
}

void Scheduler::Worker::enqueue_and_unlock(Task&& task, lock& l) {
    if (closed_) {
        l.unlock();
        // Destroyed after the unlock, because releasing the captures may call back into this
        // worker.
        Task dropped(std::move(task));
        return;
    }
    const bool notify = work_.notify_added;
    work_.tasks.push_back(std::move(task));
    ++work_.num;
    l.unlock();
    if (notify) {
        work_.added.notify_one();
    }
}

bool Scheduler::Worker::steal(Task& out) {
    // The count is atomic, so an idle worker can be ruled out without its mutex, and try_lock
    // keeps a thief from stalling on a busy one.
    if (work_.num == 0 || !work_.mutex.try_lock()) {
        return false;
    }
    lock l(work_.mutex, std::adopt_lock);
    // The count includes queued fibers, so the task queue may be empty here. Just the front task
    // is considered: a SameThread task at the front also holds back the tasks behind it.
    if (work_.tasks.empty() || work_.tasks.front().is(Task::Flags::SameThread)) {
        return false;
    }
    --work_.num;
    out = std::move(work_.tasks.front());
    work_.tasks.pop_front();
    return true;
}

void Scheduler::Worker::suspend(lock& l, const time_point* timeout) {
    // Kept in a local on this fiber's stack: current_fiber_ names other fibers while this one is
    // suspended.
    Fiber* const self = current_fiber_;
    if (timeout != nullptr) {
        self->state_ = Fiber::State::Waiting;
        work_.waiting.add(*timeout, self);
    } else {
        self->state_ = Fiber::State::Yielded;
    }

    if (wait_for_work(l) == Wake::main_resumed) {
        // Only the main fiber gets here: it suspended itself, and the run
        // ended before anything else could run.
        return;
    }

    // Example: the main fiber waits with tasks A and B queued. Fiber 1 is created and runs A; if A
    // blocks too, the count is 2 and fiber 2 is created for B. If B notifies the main fiber, fiber
    // 2 parks itself after B and switches back, and the main fiber lowers the count to 1.
    ++work_.num_blocked_fibers;
    Fiber* next = nullptr;
    if (!work_.fibers.empty()) {
        --work_.num;
        next = work_.fibers.front();
        work_.fibers.pop_front();
    } else if (!idle_fibers_.empty()) {
        next = idle_fibers_.back();
        idle_fibers_.pop_back();
    } else {
        next = create_worker_fiber();
    }
    // Returns when another fiber switches back to this one, with the worker mutex held again. If
    // this fiber was itself the next in the queue, the call returns at once.
    switch_to_fiber(next);
    --work_.num_blocked_fibers;
    self->state_ = Fiber::State::Running;
}

// Returns at once if work is queued. Otherwise a worker thread spins first; then the worker sleeps
// until work or the earliest time-out arrives, or asks the replay controller for a step. The mutex
// is held on entry and on return, but may be released in between, so callers must look at the
// queues afresh.
Scheduler::Worker::Wake Scheduler::Worker::wait_for_work(lock& l) {
    if (work_.num > 0) {
        return Wake::work;
    }
    if (mode == Mode::MultiThreaded) {
        scheduler_->on_begin_spinning(static_cast<int>(id));
        // Released while spinning, so that other threads can add work to this queue.
        l.unlock();
        spin_for_work();
        l.lock();
    }

    ReplayController* controller = scheduler_->config_.replay_controller;
    if (controller == nullptr) {
        work_.notify_added = true;
        // The shutdown part lets a worker with nothing queued and nothing blocked leave the sleep
        // and end its loop.
        auto ready = [this] { return work_.num > 0 || (shutdown_ && work_.num_blocked_fibers == 0); };
        if (work_.waiting.empty()) {
            work_.added.wait(l, ready);
        } else {
            // A copy: a notify from another thread may change the set.
            const time_point deadline = work_.waiting.next();
            work_.added.wait_until(l, deadline, ready);
        }
        work_.notify_added = false;
    } else if (work_.num == 0) {
        if (work_.waiting.empty()) {
            // Every fiber is blocked without a time-out: only the main fiber
            // can end this. When it is the one looking for work (stopping,
            // or a worker thread's loop), nothing will ever come.
            if (current_fiber_ == main_fiber_.get() && main_fiber_->state_ == Fiber::State::Running) {
                return Wake::main_resumed;
            }
            // notify locks the worker mutex itself, so it must be free for this call.
            l.unlock();
            main_fiber_->notify();
            l.lock();
        } else {
            const time_point next = work_.waiting.next();
            l.unlock();
            const bool go_on = controller->replay_step(next);
            l.lock();
            if (!go_on) {
                abandon_run();
                return Wake::main_resumed;
            }
        }
    }

    if (!work_.waiting.empty()) {
        enqueue_due_fibers();
    }
    // Work may still be absent here, for example when a step did not reach the earliest time-out;
    // the worker loop then simply waits again.
    return Wake::work;
}

void Scheduler::Worker::spin_for_work() {
    Task stolen;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < max_spin_time) {
        // Polls the atomic count without the mutex, and reads the clock and tries to steal just
        // once per batch.
        for (int i = 0; i < 256; ++i) {
            if (work_.num > 0) {
                return;
            }
        }
        // A xorshift generator picks the victim, which spreads idle workers over different queues.
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        if (scheduler_->steal_work(this, rng_, stolen)) {
            // The victim's mutex was released inside steal, so a worker does not hold two worker
            // mutexes here.
            lock l(work_.mutex);
            work_.tasks.push_back(std::move(stolen));
            ++work_.num;
            return;
        }
        std::this_thread::yield();
    }
}

void Scheduler::Worker::enqueue_due_fibers() {
    const time_point now = scheduler_->time_now();
    while (Fiber* fiber = work_.waiting.take(now)) {
        // Queued directly instead of through notify, which would lock the mutex already held here;
        // no signal is needed, as the worker itself is the one running.
        fiber->state_ = Fiber::State::Queued;
        work_.fibers.push_back(fiber);
        ++work_.num;
    }
}

// The controller refused a step: the run is over. The main fiber continues at
// once; the fiber that asked is never resumed.
void Scheduler::Worker::abandon_run() {
    shutdown_ = true;
    Fiber* main = main_fiber_.get();
    // The main fiber may be waiting, parked or queued; left there, it could be resumed a second
    // time while already running.
    take_out(main);
    main->state_ = Fiber::State::Running;
    // If the main fiber is the one that asked, this returns at once and the caller reports
    // main_resumed. Otherwise control continues where the main fiber was last switched out.
    switch_to_fiber(main, /*forget_current=*/true);
}

// Removes a fiber from whatever its state says it is queued or parked in.
void Scheduler::Worker::take_out(Fiber* fiber) {
    switch (fiber->state_) {
        case Fiber::State::Waiting:
            work_.waiting.erase(fiber);
            break;
        case Fiber::State::Idle: {
            auto it = std::find(idle_fibers_.begin(), idle_fibers_.end(), fiber);
            if (it != idle_fibers_.end()) {
                idle_fibers_.erase(static_cast<size_t>(it - idle_fibers_.begin()));
            }
            break;
        }
        case Fiber::State::Queued: {
            auto it = std::find(work_.fibers.begin(), work_.fibers.end(), fiber);
            if (it != work_.fibers.end()) {
                work_.fibers.erase(it);
                // The count covers queued fibers as well as tasks, so it has to drop with the
                // removal.
                --work_.num;
            }
            break;
        }
        // Fibers in these two states are in none of the worker's containers.
        case Fiber::State::Yielded:
        case Fiber::State::Running:
            break;
    }
}

void Scheduler::Worker::run(lock& l) {
    if (mode == Mode::MultiThreaded) {
        work_.added.wait(l, [this] { return work_.num > 0 || !work_.waiting.empty() || shutdown_; });
    }
    // Every fiber that serves as the worker's loop runs this. A blocked fiber keeps it alive after
    // shutdown, since it must still be resumed to finish its task.
    while (!shutdown_ || work_.num > 0 || work_.num_blocked_fibers > 0) {
        wait_for_work(l);
        run_until_idle(l);
    }
    // On a worker fiber the loop is over for good; on a worker thread the
    // main fiber is current and this returns.
    Fiber* main = main_fiber_.get();
    if (current_fiber_ != main) {
        take_out(main);
        main->state_ = Fiber::State::Running;
        switch_to_fiber(main, /*forget_current=*/true);
    }
}

void Scheduler::Worker::run_until_idle(lock& l) {
    while (!work_.fibers.empty() || !work_.tasks.empty()) {
        while (!work_.fibers.empty()) {
            --work_.num;
            Fiber* fiber = work_.fibers.front();
            work_.fibers.pop_front();
            Fiber* self = current_fiber_;
            // Without this check the fiber would be put on the parked list while it goes on
            // running, because a switch to itself does nothing.
            if (fiber == self) {
                continue;
            }
            // Parking makes this fiber available to suspend, which can pick it to continue the
            // loop from here when another fiber blocks.
            self->state_ = Fiber::State::Idle;
            idle_fibers_.push_back(self);
            switch_to_fiber(fiber);
            self->state_ = Fiber::State::Running;
        }
        // Takes one task, then returns to the outer loop, so that fibers the task made runnable go
        // ahead of the next queued task.
        if (!work_.tasks.empty()) {
            --work_.num;
            Fiber* self = current_fiber_;
            self->task_ = std::move(work_.tasks.front());
            work_.tasks.pop_front();
            // The task runs without the mutex, since it may enqueue, notify or wait, and each of
            // these locks it.
            l.unlock();
            self->task_();
            // Release what the task captured before taking the lock again.
            self->task_ = Task();
            l.lock();
        }
    }
}

Scheduler::Fiber* Scheduler::Worker::create_worker_fiber() {
    Allocator* allocator = scheduler_->config_.allocator;
    // The main fiber has id 0, so the first worker fiber gets 1. Fibers stay in this vector until
    // the worker is destroyed, which keeps the ids unique.
    const auto fiber_id = static_cast<uint32_t>(worker_fibers_.size() + 1);
    auto context = FiberContext::create(allocator, scheduler_->config_.fiber_stack_size, [this] {
        // The fiber that created this one switched here holding the mutex.
        sanitizers::acquire_from_previous_fiber(&work_.mutex);
        lock l(work_.mutex, std::adopt_lock);
        run(l);
    });
    worker_fibers_.push_back(allocator->make_unique<Fiber>(std::move(context), fiber_id, this));
    return worker_fibers_.back().get();
}

void Scheduler::Worker::switch_to_fiber(Fiber* to, bool forget_current) {
    Fiber* from = current_fiber_;
    if (to == from) {
        return;
    }
    // Set before the switch, because the target fiber continues immediately and relies on it.
    current_fiber_ = to;
    // The worker mutex stays locked across the switch; the resumed fiber
    // releases it.
    sanitizers::release_to_next_fiber(&work_.mutex);
    if (forget_current) {
        from->context_->switch_to_and_forget(to->context_.get());
    } else {
        from->context_->switch_to(to->context_.get());
    }
    // Reached when some later switch resumes this fiber, not right after the switch away from it.
    sanitizers::acquire_from_previous_fiber(&work_.mutex);
}

}  // namespace marl

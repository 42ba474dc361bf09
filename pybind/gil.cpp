// The interpreter lock around library calls, and the fault dispatcher: the one thread on
// which library events call Python.

#include "gil.hpp"

#include <cxxabi.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "app_utils/process_fork.hpp"

#include <pthread.h>

namespace vorn::python {

namespace {

// --- Python's record of a library thread ---------------------------------------------------

// Python keeps a record of every thread that runs Python (its thread state), and makes
// one under the interpreter's head lock. PyGILState_Ensure makes it without the interpreter
// lock, so a fork() on a Python thread may come in that moment; the child then inherits the
// head lock held by a thread it does not have, and CPython 3.10 waits on that lock in the
// child for ever as it clears the parent's threads away, before it renews the lock. So a
// library thread that calls Python makes its record once, with make_thread_state, under a
// lock that fork() takes first, and keeps it (PyGILState_Release deletes only the records
// that PyGILState_Ensure made).
std::mutex& thread_state_making_mutex() {
    static auto* mutex = new std::mutex;  // never destroyed: threads may make one at exit
    return *mutex;
}

void hold_thread_state_making() { thread_state_making_mutex().lock(); }
void release_thread_state_making() { thread_state_making_mutex().unlock(); }

[[maybe_unused]] const int thread_state_fork_guard =
    (thread_state_making_mutex(),
     pthread_atfork(&hold_thread_state_making, &release_thread_state_making, &release_thread_state_making));

// Without the interpreter lock, on a thread that Python does not know yet.
void make_thread_state() {
    std::lock_guard making(thread_state_making_mutex());
    PyThreadState_New(PyInterpreterState_Main());
}

struct queued_call_t {
    std::shared_ptr<const python_callable_t> callable;
    std::function<void()> call;
};

[[noreturn]] void park_forever() {
    // The process is ending and this thread has nothing left to do in it.
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

/// Process-wide; never destroyed (library threads may still queue while statics die).
class dispatcher_t {
public:
    void push(queued_call_t item) {
        if (is_the_parents()) return;
        std::lock_guard lock(mutex);
        if (closing) return;  // dropped by the caller's copy, which is not the last
        if (!thread.joinable()) thread = std::thread([this] { run(); });
        queue.push_back(std::move(item));
        wake.notify_one();
    }

    // With the interpreter lock held: takes no more calls, lets the thread finish those
    // queued within `grace`, and leaves it after that.
    void stop(std::chrono::milliseconds grace) {
        if (is_the_parents()) return;
        // The lock first: the thread takes it to end the call it runs.
        py::gil_scoped_release release;
        std::unique_lock lock(mutex);
        closing = true;
        wake.notify_one();
        if (!thread.joinable()) return;
        if (ended.wait_for(lock, grace, [this] { return finished; })) {
            std::thread done = std::move(thread);
            lock.unlock();
            done.join();
            return;
        }
        // A callback that does not end (it waits on something nobody will give it, or
        // sleeps long) must not hold the exit: it is left, as a daemon thread is, and
        // takes nothing more.
        abandoned = true;
        thread.detach();
    }

private:
    // A child of fork() gets a dispatcher of its own before anything can use one
    // (per_process), so the parent's is never met here. Were it met, its lock might be held
    // for ever, and joining or detaching its thread's handle would hit whichever thread of
    // the child reuses that thread's descriptor.
    bool is_the_parents() const { return app_utils::inherited_from_parent(generation); }

    void run() {
        make_thread_state();
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return closing || !queue.empty(); });
            if (abandoned || queue.empty()) break;
            queued_call_t item = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            run_one(item);
            item = {};  // a callable's last reference queues its release: not under the queue's lock
            lock.lock();
        }
        // Calls still queued when the exit left the thread stay where they are: what they
        // hold or would release is left to the finalizing interpreter.
        finished = true;
        ended.notify_all();
    }

    // Runs one call with the interpreter lock. Whatever runs Python here may find the
    // interpreter finalizing when it comes back for the lock, once the exit has left this
    // thread; the interpreter then ends the thread by unwinding it, and it is parked
    // where that is caught (call_or_park, and here around the rest).
    static void run_one(const queued_call_t& item) {
        try {
            const PyGILState_STATE gil = PyGILState_Ensure();
            bool failed = false;
            try {
                item.call();
            } catch (py::error_already_set& error) {
                error.restore();
                failed = true;
            } catch (const std::exception& error) {
                PyErr_SetString(PyExc_RuntimeError, error.what());
                failed = true;
            }
            // Reported outside the handlers: printing may let the lock go.
            if (failed) PyErr_WriteUnraisable(item.callable && item.callable->get() ? item.callable->get() : Py_None);
            PyGILState_Release(gil);
        } catch (abi::__forced_unwind&) {
            park_forever();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<queued_call_t> queue;
    const std::uint64_t generation = app_utils::process_generation();
    std::thread thread;
    bool closing = false;    // the exit has begun: no more calls are taken
    bool abandoned = false;  // the exit stopped waiting: the thread runs nothing more
    bool finished = false;   // the thread has left its loop
};

dispatcher_t& dispatcher() { return app_utils::per_process<dispatcher_t>(); }

// --- exit ---------------------------------------------------------------------------------

std::mutex& exit_actions_mutex() { return app_utils::per_process<std::mutex, struct exit_actions_lock>(); }

std::vector<std::function<void()>>& exit_actions() {
    static auto* actions = new std::vector<std::function<void()>>;  // guarded by exit_actions_mutex
    return *actions;
}

std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exiting_thread{};
std::atomic<int> taking_back{0};  // threads between the exit check and having the lock

void take_back(PyThreadState* state) {
    // A finalizing interpreter ends a thread that waits for the lock by unwinding it
    // (pthread_exit), which would stop at the first noexcept frame of this call's C++
    // stack and abort the process. So no thread other than the exiting one waits for the
    // lock once the exit hook has run; those on their way back before it are let through
    // by the hook (see stop_python_dispatcher).
    taking_back.fetch_add(1);
    if (exiting.load() && std::this_thread::get_id() != exiting_thread.load()) {
        taking_back.fetch_sub(1);
        park_forever();
    }
    PyEval_RestoreThread(state);
    taking_back.fetch_sub(1);
}

// --- interruption by signals ------------------------------------------------------------------

std::atomic<unsigned long> main_thread_ident{0};

/// Ends a library call for a Python exception raised by a signal handler; the exception
/// itself waits in `pending_error` of the thread until the call is back in Python.
class python_signal_error_t : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted by a Python signal handler"; }
};

struct pending_error_t {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    // With the lock held.
    void drop() {
        Py_CLEAR(type);
        Py_CLEAR(value);
        Py_CLEAR(traceback);
    }
};
thread_local pending_error_t pending_error;

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident.load(); }

// --- fork ---------------------------------------------------------------------------------

// A child of fork() has only the forking thread, which is its interpreter's main thread
// from then on. The dispatcher's thread is not there, and any lock of the parent may be
// held for ever by a thread that is gone: the child gets a dispatcher and locks of its
// own (per_process), and no thread is on its way back to the interpreter lock. The
// parent's dispatcher is left with what it holds.
void renew_in_child() {
    taking_back.store(0);
    main_thread_ident.store(PyThread_get_thread_ident());
}

[[maybe_unused]] const bool renewed_in_child = (app_utils::at_fork_in_child(&renew_in_child), true);

/// The main thread's interruption check, without the lock: takes it to run the signal
/// handlers Python has pending.
void check_python_signals() {
    PyThreadState* state = PyGILState_GetThisThreadState();
    if (state == nullptr) return;
    PyEval_RestoreThread(state);
    const bool raised = PyErr_CheckSignals() != 0;
    if (raised) {
        pending_error.drop();
        PyErr_Fetch(&pending_error.type, &pending_error.value, &pending_error.traceback);
    }
    PyEval_SaveThread();
    if (raised) throw python_signal_error_t();
}

void translate_signal_error(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const python_signal_error_t&) {
        if (pending_error.type == nullptr) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            return;
        }
        PyErr_Restore(pending_error.type, pending_error.value, pending_error.traceback);
        pending_error = {};
    }
}

}  // namespace

bool on_python_main_thread() { return on_main_thread(); }

python_share_t::python_share_t(std::shared_ptr<const void> owner)
    : owner(std::move(owner)), generation(app_utils::process_generation()) {}

bool python_share_t::inherited() const noexcept { return app_utils::inherited_from_parent(generation); }

void python_share_t::release() {
    if (inherited()) {
        // The parent's object: its destructor would join threads and take locks that are
        // not in this process. Python's share stays taken; the memory is this process's
        // copy of the parent's, which its exit gives back.
        static_cast<void>(new std::shared_ptr<const void>(std::move(owner)));
        return;
    }
    without_gil([this] { owner.reset(); }, false);
}

bool python_is_alive() { return !exiting.load() && Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

gil_released_t::gil_released_t(bool interruptible) {
    if (interruptible && on_main_thread()) {
        pending_error.drop();  // left by an interruption that library code swallowed
        signals.emplace(check_python_signals);
    }
    state = PyEval_SaveThread();
}

gil_released_t::~gil_released_t() { take_back(state); }

void python_callable_t::release_now() const { callable = py::object(); }

python_callable_t::~python_callable_t() {
    if (!callable) return;
    // Library code drops its callables on any thread (a reader, a worker), and may hold a
    // lock of its own meanwhile, even on a Python thread; the object's finalizer may call
    // back into that library. So the dispatcher drops the object, outside every library
    // lock; nobody here waits for the interpreter lock. Once the interpreter is going away
    // the object is left to it.
    PyObject* object = callable.release().ptr();
    if (python_is_alive()) dispatcher().push({nullptr, [object] { Py_DECREF(object); }});
}

void call_or_park(PyObject* callable, PyObject* arguments) {
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(callable, arguments, nullptr);
    } catch (abi::__forced_unwind&) {
        park_forever();
    }
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
}

void call_in_python(std::shared_ptr<const python_callable_t> callable, std::function<void()> call) {
    dispatcher().push({std::move(callable), std::move(call)});
}

void run_at_python_exit(std::function<void()> action) {
    std::lock_guard lock(exit_actions_mutex());
    exit_actions().push_back(std::move(action));
}

void stop_python_dispatcher() {
    // A callback on the dispatcher must not be left waiting in the library.
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard lock(exit_actions_mutex());
        actions = exit_actions();
    }
    for (const auto& action : actions)
        action();
    // Then the dispatcher: a callback it runs may still call the library.
    dispatcher().stop(exit_grace);
    exiting_thread.store(std::this_thread::get_id());
    exiting.store(true);
    // Threads already past the exit check wait for the lock: they get it now, before the
    // interpreter finalizes. The wait is bounded: a thread that holds the lock for good
    // (a busy loop that never yields it) must not hold the exit up.
    PyThreadState* state = PyEval_SaveThread();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (taking_back.load() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
}

void register_dispatcher_shutdown(py::module_& m) {
    (void)m;
    main_thread_ident.store(py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
    py::register_exception_translator(&translate_signal_error);
    py::module_::import("atexit").attr("register")(py::cpp_function([] { stop_python_dispatcher(); }));
}

}  // namespace vorn::python

#pragma once
// The interpreter lock and the library's own threads.
//
// Rules the hub and client bindings follow:
//   - A call that may block (a reply wait, a connect or disconnect, a join, file I/O)
//     converts its arguments to C++ values first and releases the interpreter lock while
//     the library runs (release_gil, or a gil_released_t after the conversion); results
//     are converted after the lock is taken back.
//   - On the interpreter's main thread such a call also lets Python's signal handlers
//     run: the library's waits wake every interruption_slice (comm/interruption.hpp) and
//     a pending KeyboardInterrupt (or whatever a handler raises) ends the call with that
//     exception.
//   - Objects whose destruction joins threads (hubs, clients, futures) are owned through
//     holders that release the lock while they are destroyed (share_releasing_gil).
//   - A child of fork() (os.fork, multiprocessing's fork) has none of the library's
//     threads of the parent. The hubs, clients, simulations and futures it inherited raise
//     RuntimeError when used and are left as they are when Python drops them (fork.cpp);
//     the dispatcher, the exit actions and the mock-device registry start afresh, so what
//     the child builds itself works and its exit waits for nothing of the parent's.
//   - Library threads never call Python. A Python callable that library code keeps
//     (python_callable_t) is called on the one dispatcher thread (call_in_python), which
//     takes the lock for each call and reports an exception of the callable as
//     unraisable; the library thread that queued the call goes on at once. Python's
//     record of the dispatcher thread is made once, guarded against fork(), and kept from
//     one call to the next (gil.cpp).
//   - At interpreter exit (the atexit hook of register_dispatcher_shutdown) the actions
//     registered with run_at_python_exit end what the library's callers still wait for (a
//     callback on the dispatcher running a simulation), so that exit never waits on a
//     simulation; then the dispatcher runs the calls already queued and stops, and later
//     calls are dropped. The exit waits for that about a second (exit_grace); a callback
//     that is still running then is left, as a daemon thread is. From then on a
//     thread that comes back from the library to take the lock again (a daemon thread in
//     a blocking call) never gets it: it stays parked instead of being ended by the
//     finalizing interpreter, whose way of ending it (an unwinding thread exit) cannot
//     pass the guards and destructors of a C++ call.

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "comm/interruption.hpp"

namespace vorn::python {

namespace py = pybind11;

/// True while library threads may still take the interpreter lock.
bool python_is_alive();

/// Releases the interpreter lock for its lifetime, taken with the lock held; takes it back
/// at the end (see the exit rule above). On the main thread, unless told otherwise, it
/// also installs the interruption check that runs Python's signal handlers; a release
/// around a destruction goes without, as a destruction must run to its end. Exported: the
/// test extension that shares the module's simulation kernel calls it from the module.
class __attribute__((visibility("default"))) gil_released_t {
public:
    explicit gil_released_t(bool interruptible = true);
    ~gil_released_t();
    gil_released_t(const gil_released_t&) = delete;
    gil_released_t& operator=(const gil_released_t&) = delete;

private:
    PyThreadState* state;
    std::optional<ScopedInterruptionCheck> signals;
};

/// True on the interpreter's main thread, where Python runs its signal handlers.
bool on_python_main_thread();

/// The call guard of the blocking bindings.
using release_gil = py::call_guard<gil_released_t>;

/// Runs `body` without the interpreter lock when the calling thread holds it.
template <class F>
decltype(auto) without_gil(F&& body, bool interruptible = true) {
    if (PyGILState_Check() == 0) return body();
    gil_released_t release(interruptible);
    return body();
}

/// Python's share of a library object: the deleter of share_releasing_gil. It notes the
/// process it was made in (app_utils/process_fork.hpp); in a child of fork() the share of
/// an object of the parent is never given back (see fork.cpp). Exported, as
/// gil_released_t.
class __attribute__((visibility("default"))) python_share_t {
public:
    explicit python_share_t(std::shared_ptr<const void> owner);
    python_share_t(python_share_t&&) noexcept = default;

    template <class T>
    void operator()(T*) {
        release();
    }
    /// True when the object is the parent's, in a child of fork().
    bool inherited() const noexcept;

private:
    void release();

    std::shared_ptr<const void> owner;
    std::uint64_t generation;
};

/// A shared pointer to the object of `owner` whose last release (on any thread) runs the
/// destructor without the interpreter lock: a hub or client destroyed by Python joins its
/// threads while other Python threads and the fault dispatcher go on. Every library object
/// with threads or locks is handed to Python this way.
template <class T>
std::shared_ptr<T> share_releasing_gil(std::shared_ptr<T> owner) {
    T* object = owner.get();
    return std::shared_ptr<T>(object, python_share_t(std::move(owner)));
}

/// Calls `callable` with `arguments` (the lock held) and raises py::error_already_set
/// for its Python exception. The exit may have left the calling thread running Python
/// code (a callback that did not end in time, see stop_python_dispatcher): when it comes
/// back for the lock once the interpreter finalizes, the interpreter ends it by unwinding
/// its stack, which no library frame may see (their cleanups would touch Python objects
/// without the lock). The thread is parked there instead, as a daemon thread ends.
void call_or_park(PyObject* callable, PyObject* arguments);

/// A Python callable kept by library code. Its last reference is dropped on the dispatcher
/// thread, so that its finalizer never runs inside a library lock; once the interpreter
/// finalizes it is left alone instead. Hidden like the pybind11 object it holds, also in a
/// module that includes this header with default visibility.
class [[gnu::visibility("hidden")]] python_callable_t {
public:
    explicit python_callable_t(py::object callable) : callable(std::move(callable)) {}
    ~python_callable_t();
    python_callable_t(const python_callable_t&) = delete;
    python_callable_t& operator=(const python_callable_t&) = delete;

    /// Calls it with the interpreter lock held (on the dispatcher thread); nothing once
    /// released. A Python exception of the call raises py::error_already_set.
    template <class... Args>
    void operator()(Args&&... args) const {
        // A reference of the call's own: a release while the callable runs (it may let
        // the lock go) must not free it under its feet.
        const py::object running = callable;
        if (!running) return;
        const py::tuple arguments = py::make_tuple(std::forward<Args>(args)...);
        call_or_park(running.ptr(), arguments.ptr());
    }
    /// With the lock held: the callable, or null once released.
    PyObject* get() const { return callable.ptr(); }
    /// With the lock held, from the garbage collector's clearing of its owner: drops the
    /// reference at once (calls still queued do nothing).
    void release_now() const;

private:
    mutable py::object callable;  // changed only with the lock held
};

/// Queues `call` for the dispatcher thread, which runs it with the interpreter lock held;
/// returns at once and never takes the lock. A Python exception of the call is printed
/// as unraisable with `callable` as its context. Dropped after stop_python_dispatcher.
void call_in_python(std::shared_ptr<const python_callable_t> callable, std::function<void()> call);

/// Registers an action of the exit hook. The actions run first, with the interpreter lock
/// held, before the dispatcher stops: they end the library waits that a callback on the
/// dispatcher, or another thread, may be in.
void run_at_python_exit(std::function<void()> action);

/// How long the exit waits for the dispatcher to finish the calls queued before it.
inline constexpr std::chrono::milliseconds exit_grace{1000};

/// Runs the exit actions, lets the dispatcher finish the calls already queued within
/// exit_grace and leaves it running after that, and parks the threads that come back
/// from the library from then on. Called by the module's atexit hook with the
/// interpreter lock held.
void stop_python_dispatcher();

/// Module hooks: stop_python_dispatcher with `atexit`, the translation of an interruption
/// back into the Python exception that caused it, and the main thread's identity.
void register_dispatcher_shutdown(py::module_& m);

}  // namespace vorn::python

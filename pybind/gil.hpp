#pragma once
// The interpreter lock and the library's own threads.
//
// Rules the hub and client bindings follow:
//   - A call that may block (a reply wait, a connect or disconnect, a join) converts its
//     arguments to C++ values first and releases the interpreter lock while the library
//     runs (py::call_guard<py::gil_scoped_release>, or a gil_scoped_release after the
//     conversion); results are converted after the lock is taken back.
//   - Objects whose destruction joins threads (hubs, clients, futures) are owned through
//     holders that release the lock while they are destroyed (share_releasing_gil).
//   - Library threads never call Python. A Python callable that library code keeps
//     (python_callable_t) is called on the one dispatcher thread (call_in_python), which
//     takes the lock for each call and reports an exception of the callable as
//     unraisable; the library thread that queued the call goes on at once.
//   - At interpreter exit (an atexit hook, stop_python_dispatcher) the dispatcher stops
//     and later calls are dropped, so no library thread waits for the lock while the
//     interpreter finalizes.

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

namespace vorn::python {

namespace py = pybind11;

/// True while library threads may still take the interpreter lock.
bool python_is_alive();

/// Runs `body` without the interpreter lock when the calling thread holds it.
template <class F>
decltype(auto) without_gil(F&& body) {
    if (PyGILState_Check() == 0) return body();
    py::gil_scoped_release release;
    return body();
}

/// A shared pointer to the object of `owner` whose last release (on any thread) runs the
/// destructor without the interpreter lock: a hub or client destroyed by Python joins its
/// threads while other Python threads and the fault dispatcher go on.
template <class T>
std::shared_ptr<T> share_releasing_gil(std::shared_ptr<T> owner) {
    T* object = owner.get();
    return std::shared_ptr<T>(object,
                              [owner = std::move(owner)](T*) mutable { without_gil([&owner] { owner.reset(); }); });
}

/// A Python callable kept by library code. Its last reference is dropped on the dispatcher
/// thread, so that its finalizer never runs inside a library lock; once the interpreter
/// finalizes it is left alone instead.
class python_callable_t {
public:
    explicit python_callable_t(py::object callable) : callable(std::move(callable)) {}
    ~python_callable_t();
    python_callable_t(const python_callable_t&) = delete;
    python_callable_t& operator=(const python_callable_t&) = delete;

    /// Calls it with the interpreter lock held (on the dispatcher thread).
    template <class... Args>
    void operator()(Args&&... args) const {
        callable(std::forward<Args>(args)...);
    }
    const py::object& object() const { return callable; }

private:
    py::object callable;
};

/// Queues `call` for the dispatcher thread, which runs it with the interpreter lock held;
/// returns at once and never takes the lock. A Python exception of the call is printed
/// as unraisable with `callable` as its context. Dropped after stop_python_dispatcher.
void call_in_python(std::shared_ptr<const python_callable_t> callable, std::function<void()> call);

/// Stops the dispatcher thread, dropping the calls still queued. Called by the module's
/// atexit hook with the interpreter lock held.
void stop_python_dispatcher();

/// Module hook: registers stop_python_dispatcher with `atexit`.
void register_dispatcher_shutdown(py::module_& m);

}  // namespace vorn::python

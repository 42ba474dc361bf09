// The fault dispatcher: the one thread on which library events call Python.

#include "gil.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vorn::python {

namespace {

struct queued_call_t {
    std::shared_ptr<const python_callable_t> callable;
    std::function<void()> call;
};

/// Process-wide; never destroyed (library threads may still queue while statics die).
class dispatcher_t {
public:
    void push(queued_call_t item) {
        std::lock_guard lock(mutex);
        if (stopped) return;  // dropped by the caller's copy, which is not the last
        if (!thread.joinable()) thread = std::thread([this] { run(); });
        queue.push_back(std::move(item));
        wake.notify_one();
    }

    // With the interpreter lock held.
    void stop() {
        std::thread finished;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            wake.notify_one();
            finished = std::move(thread);
        }
        if (finished.joinable()) {
            py::gil_scoped_release release;
            finished.join();
        }
    }

private:
    static py::object context(const queued_call_t& item) {
        return item.callable ? item.callable->object() : py::none();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopped || !queue.empty(); });
            if (stopped) break;
            queued_call_t item = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            {
                py::gil_scoped_acquire acquire;
                try {
                    item.call();
                } catch (py::error_already_set& error) {
                    error.discard_as_unraisable(context(item));
                } catch (const std::exception& error) {
                    PyErr_SetString(PyExc_RuntimeError, error.what());
                    PyErr_WriteUnraisable(context(item).ptr());
                }
                item = {};  // drops the callable with the lock held
            }
            lock.lock();
        }
        // Calls still queued are dropped; their callables outlive them (the clients hold
        // them) or are left alone once the interpreter finalizes.
        std::deque<queued_call_t> dropped = std::move(queue);
        lock.unlock();
        if (!dropped.empty() && python_is_alive()) {
            py::gil_scoped_acquire acquire;
            dropped.clear();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<queued_call_t> queue;
    std::thread thread;
    bool stopped = false;
};

dispatcher_t& dispatcher() {
    static auto* instance = new dispatcher_t();
    return *instance;
}

std::atomic<bool> exiting{false};

}  // namespace

bool python_is_alive() { return !exiting.load() && Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

python_callable_t::~python_callable_t() {
    if (!callable) return;
    if (PyGILState_Check() != 0) {
        callable = py::object();
        return;
    }
    // Any thread may drop the last reference (a reader thread, a worker); none of them
    // waits for the lock: the dispatcher drops the object. Once the interpreter is going
    // away the object is left to it.
    PyObject* object = callable.release().ptr();
    if (python_is_alive()) dispatcher().push({nullptr, [object] { Py_DECREF(object); }});
}

void call_in_python(std::shared_ptr<const python_callable_t> callable, std::function<void()> call) {
    dispatcher().push({std::move(callable), std::move(call)});
}

void stop_python_dispatcher() {
    dispatcher().stop();
    exiting.store(true);
}

void register_dispatcher_shutdown(py::module_& m) {
    (void)m;
    py::module_::import("atexit").attr("register")(py::cpp_function([] { stop_python_dispatcher(); }));
}

}  // namespace vorn::python

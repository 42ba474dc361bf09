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
            }
            item = {};  // a callable's last reference queues its release: not under the queue's lock
            lock.lock();
        }
        // Calls still queued stay where they are: what they hold or would release is left
        // to the finalizing interpreter.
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
    // Library code drops its callables on any thread (a reader, a worker), and may hold a
    // lock of its own meanwhile, even on a Python thread; the object's finalizer may call
    // back into that library. So the dispatcher drops the object, outside every library
    // lock; nobody here waits for the interpreter lock. Once the interpreter is going away
    // the object is left to it.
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

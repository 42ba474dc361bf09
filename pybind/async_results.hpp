#pragma once
// Results of client operations that run on a worker thread: the future classes, and how
// the client bindings start one.
//
// A future object owns a std::future of the operation's result. `get` waits without the
// interpreter lock and then converts the result; dropping a future whose worker still
// runs waits for it, also without the lock. The worker holds the client it works on (a
// shared pointer), so dropping the client's Python object meanwhile is safe. Workers
// never call Python.

#include <future>
#include <memory>
#include <utility>

#include "binding.hpp"
#include "gil.hpp"

namespace vorn::python {

/// The held future; registered under the readable name of std::future<T>.
template <class T>
struct future_holder_t {
    std::future<T> future;

    explicit future_holder_t(std::future<T> started) : future(std::move(started)) {}
    future_holder_t(future_holder_t&&) = default;
    ~future_holder_t() {
        if (future.valid()) without_gil([this] { future = std::future<T>(); });
    }
};

/// Starts `operation` on a worker thread, or deferred to the first `get` when the system
/// refuses the thread for want of resources (the standard async launch).
template <class Operation>
auto start_async(Operation&& operation) {
    using result_t = decltype(operation());
    return future_holder_t<result_t>(
        std::async(std::launch::async | std::launch::deferred, std::forward<Operation>(operation)));
}

}  // namespace vorn::python

#pragma once
// Results of client operations that run on a worker thread: the future classes, and how
// the client bindings start one.
//
// A future object owns a std::future of the operation's result. `get` waits without the
// interpreter lock, in slices that let Python's signal handlers run (a KeyboardInterrupt
// ends it), and then converts the result. A future dropped (or interrupted in `get`)
// while its worker still runs abandons the operation: the worker's waits are interrupted
// at their next slice, so the drop returns without waiting for the device. The worker
// holds the client it works on (a shared pointer), so dropping the client's Python object
// meanwhile is safe. Workers never call Python. A child of fork() has none of the parent's
// workers: a future it inherited raises RuntimeError in `get` and is left as it is when
// dropped, as its waits would never end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "app_utils/process_fork.hpp"
#include "binding.hpp"
#include "comm/interruption.hpp"
#include "gil.hpp"

namespace vorn::python {

/// What a worker learns when its result is no longer wanted.
class operation_abandoned_t : public std::exception {
public:
    const char* what() const noexcept override { return "the operation's result is no longer wanted"; }
};

/// The held future; registered under the readable name of std::future<T>.
template <class T>
struct future_holder_t {
    std::future<T> future;
    std::shared_ptr<std::atomic<bool>> abandoned;
    std::uint64_t generation = app_utils::process_generation();  // of the process that started it

    future_holder_t(std::future<T> started, std::shared_ptr<std::atomic<bool>> flag)
        : future(std::move(started)), abandoned(std::move(flag)) {}
    future_holder_t(future_holder_t&&) = default;
    ~future_holder_t() {
        if (!future.valid()) return;
        if (inherited()) {
            // The worker is the parent's: the wait for it would never end here.
            static_cast<void>(new std::future<T>(std::move(future)));
            return;
        }
        abandon(std::move(future), abandoned);
    }

    /// True in a child of fork() for a future of the parent.
    bool inherited() const noexcept { return app_utils::inherited_from_parent(generation); }

    /// Tells the worker to stop and waits (without the interpreter lock) until it has.
    static void abandon(std::future<T> running, const std::shared_ptr<std::atomic<bool>>& flag) {
        if (flag) flag->store(true);
        without_gil([&running] { running = std::future<T>(); }, false);
    }

    /// The result; the state is taken out first, so that a second get (also from another
    /// thread) finds none.
    T get() {
        std::future<T> running = std::move(future);
        if (!running.valid()) throw std::future_error(std::future_errc::no_state);
        try {
            return without_gil([&running] {
                // A deferred operation runs in get, on the caller's thread.
                if (running.wait_for(std::chrono::milliseconds::zero()) != std::future_status::deferred) {
                    while (running.wait_for(interruption_slice) != std::future_status::ready)
                        check_interruption();
                }
                return running.get();
            });
        } catch (...) {
            if (running.valid()) abandon(std::move(running), abandoned);
            throw;
        }
    }
};

/// Starts `operation` on a worker thread, or deferred to the first `get` when the system
/// refuses the thread for want of resources (the standard async launch); a refusal for any
/// other reason raises its std::system_error.
template <class Operation>
auto start_async(Operation&& operation) {
    using result_t = decltype(operation());
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // The launch tries the thread with its own copy of the work and, refused, defers
    // another copy: a work moved into the refused attempt would be gone by then. So the
    // work is shared, and each copy is a pointer to it.
    auto work = std::make_shared<std::decay_t<Operation>>(std::forward<Operation>(operation));
    const auto run = [abandoned, work]() {
        // Once: the waits of the operation's own clean-up (a state feed it restarts)
        // still run to their end, so the device is left as it was. A deferred operation
        // runs on the caller's thread in `get`, whose own check (Ctrl-C) stays installed.
        const ScopedInterruptionCheck stop_when_abandoned(
            [abandoned] {
                if (abandoned->exchange(false)) throw operation_abandoned_t();
            },
            true);
        return (*work)();
    };
    return future_holder_t<result_t>(std::async(std::launch::async | std::launch::deferred, run), std::move(abandoned));
}

}  // namespace vorn::python

#pragma once
// Polls a condition that another thread makes true, for at most 10 s of real
// time. Tests use it to wait for a thread to reach a known point, never to
// let time pass.

#include <chrono>
#include <future>
#include <thread>

namespace vorn::testing {

template <class Predicate>
bool eventually(Predicate&& predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// True when the future is still pending after a short real-time look.
template <class Future>
bool still_pending(Future& future) {
    return future.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout;
}

template <class Future>
bool finishes(Future& future) {
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

}  // namespace vorn::testing

#pragma once
// Private to the sources of vorn::AsyncPacketHandler: the log macro, the handle loads and
// the deadline arithmetic they share.

#include <chrono>
#include <memory>
#include <mutex>

#include "comm/packet_handler_async.hpp"

// The pieces of a log line are only built when the line will be printed.
#define VORN_LOG(...)                                                           \
    do {                                                                        \
        if (get_verbose()) log(__PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (false)

namespace vorn {

template <class T>
std::shared_ptr<T> AsyncPacketHandler::load_handle(const std::shared_ptr<T>& handle) const {
    std::lock_guard lock(handles_mutex);
    return handle;
}

/// `t` after `start`, or the clock's last time point when that lies beyond it: a time-out
/// of centuries waits "forever" instead of wrapping into the past. `t` is not negative.
template <class Clock, class Duration>
std::chrono::time_point<Clock, Duration> saturating_deadline(std::chrono::time_point<Clock, Duration> start,
                                                             std::chrono::milliseconds t) {
    using time_point = std::chrono::time_point<Clock, Duration>;
    const auto room = time_point::max() - start;
    if (t >= std::chrono::duration_cast<std::chrono::milliseconds>(room)) return time_point::max();
    return start + std::chrono::duration_cast<Duration>(t);
}

/// |t|, the most negative count taken as the most positive.
inline std::chrono::milliseconds magnitude(std::chrono::milliseconds t) {
    if (t == std::chrono::milliseconds::min()) return std::chrono::milliseconds::max();
    return t < t.zero() ? -t : t;
}

}  // namespace vorn

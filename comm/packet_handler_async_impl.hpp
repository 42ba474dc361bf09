#pragma once
// Private to the sources of vorn::AsyncPacketHandler: the log macro and the handle
// loads they share.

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

}  // namespace vorn

// The logging context of the simulation bound to the calling thread, and the
// one way both firmwares write their log lines from it:
//
//     if (mock::log::enabled()) mock::log::device_line("USB data overflow", "@", mock::log::now());
//
// A log statement asks `enabled` first, so that a quiet device builds no text
// and evaluates none of the line's parts.
//
// Every sim thread sets the context before the firmware starts; on any other
// thread it is null and empty, so the firmware logs nothing there. Thread-local,
// so each device's firmware sees its own simulation.
#pragma once

#include "mock/sim_clock.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/thread_local_address.hpp"

#include <atomic>
#include <chrono>
#include <string>

namespace mock::log {

APP_MODULE_LOCAL extern thread_local constinit const std::atomic<int>* verbosity_level_ptr;
APP_MODULE_LOCAL extern thread_local std::string sim_context_name;
APP_MODULE_LOCAL extern thread_local constinit const vorn::sim_clock* sim_clock;

// True while the calling device's verbosity is above `level`.
inline bool enabled(int level = 0) {
    const std::atomic<int>* verbosity = verbosity_level_ptr;
    return verbosity != nullptr && verbosity->load() > level;
}

// The calling device's simulated time for a line's time stamp; 0 on a thread
// without a simulation.
inline std::chrono::microseconds now() {
    const vorn::sim_clock* clock = sim_clock;
    return clock == nullptr ? std::chrono::microseconds(0) : vorn::sim_clock::time_since_start(clock->time_now());
}

// One line on the standard output, its parts joined as app_utils::make_string
// joins them.
template <class... Parts>
void line(const Parts&... parts) {
    app_utils::BlockIndent(app_utils::make_string(parts...), false);
}

// The same line begun with the device's name.
template <class... Parts>
void device_line(const Parts&... parts) {
    line(sim_context_name, parts...);
}

}  // namespace mock::log

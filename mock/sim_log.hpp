// The logging context of the simulation bound to the calling thread, read by
// the firmware's log statements for gating, line prefix and time stamp.
//
// Every sim thread sets these before the firmware starts; on any other thread
// they are null and empty. Thread-local, so each device's firmware sees its
// own simulation.
#pragma once

#include "mock/sim_clock.hpp"

#include <atomic>
#include <string>

namespace mock::log {

extern thread_local constinit const std::atomic<int>* verbosity_level_ptr;
extern thread_local std::string sim_context_name;
extern thread_local constinit const vorn::sim_clock* sim_clock;

}  // namespace mock::log

// The RTOS thread table that both firmwares' text shells print for
// "cpu_profile": a header line, a rule, one line per registered thread and an
// empty reply to close it.
//
// Threads: the shell's thread (the one processing the text packet); it walks
// the RTOS registry of its own device.
#pragma once

#include "comm/device/commands_handler.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/ChibiOS/ch_time.hpp"

#include <cstdint>
#include <iterator>
#include <string>

namespace commands {

/// A thread's run time in percent of the system time. Before the first
/// system tick there is no time to share out, and every thread shows 0.
inline double run_time_percent(uint32_t run_time, systime_t now) { return now == 0 ? 0.0 : run_time * 100.0 / now; }

inline void print_thread_table(CommandsHandler& out) {
    out.print(" address    stack prio refs     state               name     time");
    out.print(std::string(65, '-'));
    const systime_t now = chVTGetSystemTimeX();
    for (thread_t* t = chRegFirstThread(); t != nullptr; t = chRegNextThread(t)) {
        const char* state = t->state < std::size(mock::thread_state_names) ? mock::thread_state_names[t->state] : "?";
        // The thread's own reference is not listed; one nobody holds shows 0,
        // not a wrapped count.
        const unsigned refs = t->refs > 0 ? t->refs - 1 : 0;
        out.printf("%8x %8x %4u %4u %9s %18s %8lu (%.1f %%)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(t)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(t->stack)), static_cast<unsigned>(t->prio), refs,
                   state, t->name != nullptr ? t->name : "", static_cast<unsigned long>(t->time),
                   run_time_percent(t->time, now));
    }
    out.print("");
}

}  // namespace commands

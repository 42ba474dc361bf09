// The LED thread "comm::leds" of the actuator: every 10 ms it shows the
// controller's state on the run LED (full while the controller runs, dim
// otherwise) and a fault on the fault LED: the fault's value as a count of
// blinks, or a steady glow with a console line for a CAN fault.
//
// The status it shows comes from the firmware core through a status source,
// read once per pass. Threads: a thread-local object of the device, started
// once by the firmware's start-up.
#pragma once

#include "comm/vorn_enums.hpp"
#include "mc/threads/looping_thread.hpp"
#include "mc/threads/printer.hpp"

#include <string_view>

namespace vorn {

struct led_status_t {
    bool controller_running = false;
    FaultType fault = FaultType::NoFault;
    bool can_fault = false;
    std::string_view can_fault_text;
};

class leds_thread_t : public PeriodicThread {
public:
    static constexpr int64_t period_us = 10'000;

    using status_source_t = led_status_t (*)();

    leds_thread_t(::comm::Printer& printer, status_source_t source)
        : PeriodicThread("comm::leds", period_us), printer_(printer), source_(source) {}

    void run_inside_loop() override { show(source_()); }

    // One pass: blinks and glows block the thread for their duration.
    void show(const led_status_t& status);

private:
    ::comm::Printer& printer_;
    status_source_t source_;
};

}  // namespace vorn

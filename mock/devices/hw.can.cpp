/*
 * Runs the controller steps of can_hw_t on the calling sim thread's link variables and supplies
 * what they need: the bit-rate table and the wait in simulated time. A transmit passes the
 * thread's can_throughput to the bus beside its own `rate` argument, which leaves can_throughput
 * unchanged.
 */
#include "mock/devices/hw.can.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/link_ports.hpp"

namespace comm::can {

APP_MODULE_LOCAL constinit thread_local float can_throughput = 1000000.0f;

float throughput_of(::CAN_Baudrate rate) {
    switch (rate) {
        case ::CAN_Baudrate::_125K:
            return 125000.0f;
        case ::CAN_Baudrate::_250K:
            return 250000.0f;
        case ::CAN_Baudrate::_500K:
            return 500000.0f;
        case ::CAN_Baudrate::_1M:
            return 1000000.0f;
        case ::CAN_Baudrate::_2M:
            return 2000000.0f;
        case ::CAN_Baudrate::_3M:
            return 3000000.0f;
        case ::CAN_Baudrate::_5M:
            return 5000000.0f;
        case ::CAN_Baudrate::_8M:
            return 8000000.0f;
    }
    // Reached only by a value that matches no case, such as a cast integer.
    return 1000000.0f;
}

void set_can_throughput(::CAN_Baudrate rate) { can_throughput = throughput_of(rate); }

// Rounding down would wake the sender before its window: 1 ns sleeps 1 us, 1001 ns sleeps 2 us.
void sleep_for_bus(int64_t ns) {
    if (ns > 0) chThdSleepMicroseconds((ns + 999) / 1000);
}

unsigned DLC_to_int(unsigned /*code*/) { return 8; }

void transmit_basic_frame() {}

}  // namespace comm::can

namespace hw::can {

namespace {

using comm::can::bus_port_t;
using comm::can::BusAdapter;
using vorn::mock::link_ptr;

// Built on every call: the link variables belong to the calling sim thread.
vorn::mock::can_hw_t<bus_port_t, BusAdapter, link_ptr<bus_port_t>, link_ptr<BusAdapter>> controller() {
    // The members are references, so init_hw and deinit_hw assign the thread's own variables.
    return {vorn::mock::plugged_can_bus, vorn::mock::initialized_can_adapter};
}

}  // namespace

void init(BusAdapter& adapter) { controller().init_hw(adapter); }

void deinit(BusAdapter& adapter) { controller().deinit_hw(adapter); }

void transmit(BusAdapter& sender, CAN_Baudrate rate, uint32_t eid, const std::byte* data, uint8_t length) {
    controller().transmit_eid(sender, rate, eid, data, length);
}

}  // namespace hw::can

// The simulated CAN controller of an MCU: frames the firmware transmits are
// published on the simulated bus the device is plugged into, as the bus's
// wire time allows (mock/devices/can_wire_budget.hpp): the bit-rate limiter of
// every controller, counted once for the bus, so that the senders together
// use it no faster than its bit rate. A sender alone on the bus sends a
// window's frames (16 at 1 Mbit/s) and then the next window's a millisecond
// later. A sender whose frame finds the bus's window full waits in its own
// simulated time until the window the bus booked it into starts, then sends
// it. Frames with a bad identifier or length raise before any wait.
//
// The controller's start, stop and transmit (`hw::can`) are what the
// firmware's CAN adapter calls (comm/device/can_adapter_hw.cpp). Their steps
// are written once, in `can_hw_t`, over the bus and adapter types and the sim
// thread's link variables (plain pointers or `link_ptr`s); `hw::can` runs them
// on the link ports `vorn::mock::plugged_can_bus` and
// `vorn::mock::initialized_can_adapter` (mock/devices/link_ports.hpp). A
// `can_hw_t` refers to one thread's variables: build it on the calling sim
// thread, never as a global.
//
// Threads: the controller's state is thread-local to the device's sim thread;
// transmit runs on a firmware fiber, which its waits suspend. The bus is
// shared with host threads and other devices and carries its own lock.
#pragma once

#include "comm/vorn_enums.hpp"
#include "mock/devices/can_frame.hpp"
#include "mock/devices/can_wire_budget.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/thread_local_address.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace comm::can {

// Bit rate used by the limiter, bit/s.
APP_MODULE_LOCAL extern thread_local constinit float can_throughput;

// The bit rate of a CAN_Baudrate value; 1000000 for a value outside the table.
float throughput_of(::CAN_Baudrate rate);
// can_throughput := throughput_of(rate); the adapter's set_baudrate stores
// the rate in its own member and calls it.
void set_can_throughput(::CAN_Baudrate rate);
// Suspends the calling firmware thread for `ns` of its simulated time, rounded
// up to whole microseconds.
void sleep_for_bus(int64_t ns);

unsigned DLC_to_int(unsigned code);
// Frames with a standard identifier never reach the simulated bus.
void transmit_basic_frame();
// Publishes a frame with a 29-bit identifier and up to 8 data bytes, as sent
// by the device's CAN adapter (its node id and bit rate); defined with the
// adapter.
void transmit_eid(uint32_t eid, const std::byte* data, uint8_t length);

}  // namespace comm::can

// The CAN controller of the calling sim thread's device (see can_hw_t).
namespace hw::can {

void init(::comm::can::BusAdapter& adapter);
void deinit(::comm::can::BusAdapter& adapter);
void transmit(::comm::can::BusAdapter& sender, ::CAN_Baudrate rate, uint32_t eid, const std::byte* data,
              uint8_t length);

}  // namespace hw::can

namespace vorn::mock {

template <class Bus, class Adapter, class BusLink = Bus*, class AdapterLink = Adapter*>
struct can_hw_t {
    BusLink& plugged_bus;
    AdapterLink& initialized_adapter;

    // The adapter becomes the device's initialised adapter, and a node of the
    // plugged bus when there is one, served on this sim thread's device.
    // Starting a controller that is on the bus already keeps its node, as a
    // re-initialised CAN peripheral stays wired to its bus: the firmware
    // re-runs its adapter's start for a new node id or retransmission mode.
    void init_hw(Adapter& adapter) const {
        initialized_adapter = &adapter;
        Bus* bus = plugged_bus;
        if (bus == nullptr || bus->is_connected(adapter)) {
            return;
        }
        bus->connect_node(adapter);
    }

    // With no bus plugged the adapter stays the initialised one.
    void deinit_hw(Adapter& adapter) const {
        Bus* bus = plugged_bus;
        if (bus == nullptr) {
            return;
        }
        if (bus->is_connected(adapter)) {
            bus->disconnect_node(adapter);
        }
        initialized_adapter = nullptr;
    }

    // Publishes the frame as sent by `sender` at `rate` once the bus has room
    // for it, waiting in simulated time for the window the bus booked it into;
    // without a bus the frame is lost with a warning line. The frame waits as plain data on the
    // sender's stack: a set-up taken down during the wait frees the fiber
    // without unwinding it.
    void transmit_eid(Adapter& sender, ::CAN_Baudrate rate, uint32_t eid, const std::byte* data, uint8_t length) const {
        const ::comm::can::rx_can_frame_t frame = Bus::frame_of(eid, data, length);
        int64_t booked = ::comm::can::wire_budget_t::no_time;
        Bus* booked_on = nullptr;
        for (;;) {
            Bus* bus = plugged_bus;
            if (bus == nullptr) {
                app_utils::BlockIndent(app_utils::make_string("comm::can::transmit_eid", "WARNING: CAN is not plugged"),
                                       true);
                return;
            }
            // A booking holds on the bus it was made on only.
            if (bus != booked_on) booked = ::comm::can::wire_budget_t::no_time;
            const auto admission = bus->transmit_frame(frame, sender, rate, ::comm::can::can_throughput, booked);
            if (admission.admitted) return;
            booked = admission.at_ns;
            booked_on = bus;
            ::comm::can::sleep_for_bus(admission.wait_ns);
        }
    }
};

}  // namespace vorn::mock

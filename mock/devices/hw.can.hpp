// The simulated CAN controller of an MCU: frames the firmware transmits are
// published on the simulated bus the device is plugged into, and a per-device
// bit-rate limiter makes a fast sender wait in simulated time so that the bus
// is not used faster than its configured bit rate.
//
// A sender alone on the bus: the limiter counts every frame as 8 bytes in a
// window that the first frame opens and the first frame more than 1 ms after
// the window's start reopens; when the bits of the window exceed the bit rate
// times 1 ms, the sender sleeps 1 ms after the frame was published and the
// count restarts. That lets a lone sender out lone_sender_frames frames per
// millisecond (16 at 1 Mbit/s).
//
// Senders that share the bus (the bus tells how many, mock/devices/can_bus.hpp)
// take turns as arbitration would make them: each gets its share of those
// frames, in bursts of at least one frame, and sleeps after each burst for
// the time the bus needs to carry the bursts of all of them. Together they
// carry what one sender alone would.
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
// Threads: all state is thread-local to the device's sim thread (devices on
// one bus are limited independently). The bus is shared with host threads and
// other devices and carries its own lock.
#pragma once

#include "comm/vorn_enums.hpp"
#include "mock/devices/can_frame.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/thread_local_address.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace comm::can {

// Bit rate used by the limiter, bit/s.
APP_MODULE_LOCAL extern thread_local constinit float can_throughput;
// Start of the limiter's window in seconds of simulated time; 0: none yet.
APP_MODULE_LOCAL extern thread_local constinit float tx_bytes_counter_start;
// Bytes counted in the window.
APP_MODULE_LOCAL extern thread_local constinit uint32_t tx_bytes_counter;
// Frames of the current burst of a sender that shares the bus.
APP_MODULE_LOCAL extern thread_local constinit uint32_t shared_burst_frames;

// The bit rate of a CAN_Baudrate value; 1000000 for a value outside the table.
float throughput_of(::CAN_Baudrate rate);
// can_throughput := throughput_of(rate); the adapter's set_baudrate stores
// the rate in its own member and calls it.
void set_can_throughput(::CAN_Baudrate rate);
// Counts one published frame of a sender that shares the bus with
// `sharing - 1` others; sleeps the calling firmware thread when its share is
// spent: alone, 1 ms once the window's bits exceed the bit rate.
void limit_tx_rate(unsigned sharing = 1);
// The frames per millisecond that the limiter lets a lone sender out at a bit
// rate: those whose bits fit into 1 ms, and the one that puts it to sleep.
uint32_t lone_sender_frames(::CAN_Baudrate rate);
// The shortest spacing in simulated time, over a stream, of the frames the
// limiter lets one sender publish at a bit rate: a window passes the frames
// whose bits fit into 1 ms and one more, whose publication puts the sender to
// sleep for 1 ms. 62 us at 1 Mbit/s.
std::chrono::microseconds min_frame_spacing(::CAN_Baudrate rate);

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

    // Publishes the frame as sent by `sender` (its node id, itself, `rate`),
    // then limits the sender's rate to its share of the bus; without a bus the
    // frame is lost with a warning line.
    void transmit_eid(Adapter& sender, ::CAN_Baudrate rate, uint32_t eid, const std::byte* data, uint8_t length) const {
        auto frame = Bus::make_frame(eid, data, length);
        Bus* bus = plugged_bus;
        if (bus == nullptr) {
            app_utils::BlockIndent(app_utils::make_string("comm::can::transmit_eid", "WARNING: CAN is not plugged"),
                                   true);
            return;
        }
        const unsigned sharing = bus->publish_frame(frame, sender.get_node_id(), &sender, rate);
        // The sender holds no part of the frame once the bus has it: the limiter
        // may put it to sleep, and a set-up taken down meanwhile never wakes it.
        frame.reset();
        ::comm::can::limit_tx_rate(sharing);
    }
};

}  // namespace vorn::mock

// The links of a simulated device as the USB, UART and CAN peripherals of its
// MCU reach them: the host-to-device pipe of a serial link, the CAN bus, and
// one set of pointers per sim thread that says what is plugged. The device
// simulation fills them in (CommSimController plugs its pipes and its bus of
// mock/devices/, from its init hook and from host threads); the peripherals
// (usb_serial, hw.uart, hw.can) read them. A link is plugged while its pointer
// is set; every pointer is null when a sim thread starts.
//
// Threads: the peripherals read their own sim thread's pointers; the device
// simulation writes them through their addresses from host threads too
// (plugging a link while the simulation runs), so every pointer is an atomic.
// link_ptr keeps the plain-pointer syntax for the peripherals: test it, call
// through it, assign it. The ports are called on the sim thread, except where
// a member says otherwise.
#pragma once

#include "comm/packet_handler.hpp"
#include "comm/vorn_enums.hpp"
#include "mock/devices/can_frame.hpp"
#include "mock/devices/can_wire_budget.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class HybridThread;  // the firmware's thread class that reads the USB link

namespace comm::can {

using frame_ptr = std::shared_ptr<const rx_can_frame_t>;

// The simulated CAN bus as the CAN controller of one device reaches it.
class bus_port_t {
public:
    // One frame with an extended identifier; refuses identifiers above 29
    // bits and more than 8 data bytes.
    static rx_can_frame_t frame_of(uint32_t id, const std::byte* data, uint8_t length);
    static frame_ptr make_frame(uint32_t id, const std::byte* data, uint8_t length);

    virtual bool is_connected(const BusAdapter& adapter) const = 0;
    // Adds a node for the adapter, served on the calling sim thread's device.
    virtual void connect_node(BusAdapter& adapter) = 0;
    virtual void disconnect_node(BusAdapter& adapter) = 0;
    // A frame of the calling sim thread's controller, `sender`, at `throughput`
    // bit/s: delivered to every node but the sender's own when the bus has
    // room for it now, or booked into a later window (the answer says when it
    // starts and how long the sender waits for it; the sender then transmits
    // the frame again with `booked_ns`, and it goes at once). Its sender id is
    // the one in its identifier.
    virtual wire_budget_t::admission_t transmit_frame(const rx_can_frame_t& frame, const BusAdapter& sender,
                                                      CAN_Baudrate baudrate, float throughput, int64_t booked_ns) = 0;

protected:
    ~bus_port_t() = default;
};

}  // namespace comm::can

namespace vorn::mock {

// The host-to-device pipe of a serial link as the simulated USB endpoint and
// UART read it, and the way back: what the firmware transmits on the link
// goes to the pipe's owner, the simulated device's byte input.
class serial_pipe_port_t {
public:
    // The oldest byte into `out`; false, and `out` untouched, when none is
    // queued.
    virtual bool pop_data(std::byte& out) = 0;
    virtual bool is_all_data_processed() const = 0;
    // Returns once a byte is queued, or once wake_reader was called since the
    // last such return; suspends only the calling fiber.
    virtual void wait_data_thread_local() const = 0;
    // Ends a wait in progress (or the next one) without bytes. Any thread.
    virtual void wake_reader() const = 0;
    // The firmware's USB reader, which the link wakes when it is plugged.
    virtual void set_reader_thread(HybridThread* reader) = 0;
    // The reader runs its body again at once.
    virtual void on_plug() = 0;
    virtual DataHandler& get_owner() const = 0;

protected:
    ~serial_pipe_port_t() = default;
};

template <class T>
class link_ptr {
public:
    constexpr link_ptr() noexcept = default;
    link_ptr(const link_ptr&) = delete;
    link_ptr& operator=(const link_ptr&) = delete;

    link_ptr& operator=(T* pointer) noexcept {
        pointer_.store(pointer);
        return *this;
    }
    T* get() const noexcept { return pointer_.load(); }
    operator T*() const noexcept { return pointer_.load(); }
    T* operator->() const noexcept { return pointer_.load(); }

private:
    std::atomic<T*> pointer_{nullptr};
};

// The host-to-device pipe of the USB link, and the firmware thread that reads it.
extern thread_local constinit link_ptr<serial_pipe_port_t> usb_connection;
extern thread_local constinit link_ptr<HybridThread> usb_reader;
// The host-to-device pipe of the UART link.
extern thread_local constinit link_ptr<serial_pipe_port_t> uart_connection;
// The firmware's CAN adapter once its hardware is started.
extern thread_local constinit link_ptr<::comm::can::BusAdapter> initialized_can_adapter;
// The simulated CAN bus the device is plugged into.
extern thread_local constinit link_ptr<::comm::can::bus_port_t> plugged_can_bus;

}  // namespace vorn::mock

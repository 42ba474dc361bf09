// The links of the simulated MCU as its firmware sees them: one set of
// pointers per sim thread, all null when the thread starts. A link is plugged
// while its pointer is set; the device harness (CommSimController) sets and
// clears them, the firmware's peripheral layer reads them.
//
// Threads: the firmware reads its own sim thread's pointers; the harness
// writes them through their addresses from host threads too (plugging a link
// while the simulation runs), so every pointer is an atomic. link_ptr keeps
// the plain-pointer syntax for the firmware side: test it, call through it,
// assign it.
#pragma once

#include <atomic>
#include <cstdint>

class HybridThread;  // the firmware's thread class that reads the USB link
class thread_t;

namespace comm::can {
class CANBus;
class BusAdapter;
}  // namespace comm::can

namespace vorn::mock {

class MockConnection;

// The fields of the firmware's HybridThread that plugging the USB link
// touches. Defined once, with the firmware's thread classes.
struct reader_fields_t {
    thread_t* thread = nullptr;        // the RTOS thread, null while not running
    uint32_t* period_ticks = nullptr;  // 0: run again at once; all ones: wait until signalled
    bool* armed = nullptr;             // the loop waits before its next pass while set
};
reader_fields_t reader_fields(HybridThread& reader);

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
extern thread_local constinit link_ptr<MockConnection> usb_connection;
extern thread_local constinit link_ptr<HybridThread> usb_reader;
// The host-to-device pipe of the UART link.
extern thread_local constinit link_ptr<MockConnection> uart_connection;
// The firmware's CAN adapter once its hardware is started.
extern thread_local constinit link_ptr<::comm::can::BusAdapter> initialized_can_adapter;
// The simulated CAN bus the device is plugged into.
extern thread_local constinit link_ptr<::comm::can::CANBus> plugged_can_bus;

}  // namespace vorn::mock

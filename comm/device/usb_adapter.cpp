/*
 * Moves bytes from the USB endpoint to the packet decoder through two threads. The read thread
 * pushes one byte per pass and signals the processing thread, which drains the ring; outgoing
 * frames go straight to the endpoint. Both threads reach the adapter through a pointer that init
 * sets before starting them.
 */
#include "comm/device/usb_adapter.hpp"

#include "app_utils/thread_local_address.hpp"
#include "comm/device/registered_handlers.hpp"
#include "comm/device/sys_lock.hpp"
#include "mock/devices/usb_serial.hpp"
#include "mock/sim_log.hpp"

namespace comm::usb {

APP_MODULE_LOCAL thread_local serial_read_thread_t serial_read_thread;
APP_MODULE_LOCAL thread_local serial_process_thread_t serial_process_thread;

void serial_read_thread_t::run_inside_loop() {
    if (adapter->rx_full()) {
        // The byte stays in the endpoint until "usb::process" made room. A
        // poll that lets time move: "usb::process" may be sleeping, and on a
        // device without a timer interrupt a plain yield would not wake it.
        ::mock::poll_yield();
        return;
    }
    // Also true for a dropped byte, so the processing thread is woken to drain a full ring.
    if (adapter->blocking_read()) {
        signal_thread(serial_process_thread.get_thread(), 1);
    }
}

USBAdapter::USBAdapter(vorn::PacketProcessor& processor) : SerialTransport(processor) {}

void USBAdapter::init() {
    registered_handlers.usb = this;
    tx_mutex_.init();
    serial_read_thread.adapter = this;
    serial_read_thread.start(NORMALPRIO);
    serial::init(&serial_read_thread);
    serial_process_thread.owner = this;
    serial_process_thread.start(NORMALPRIO);
    active_ = true;
}

void USBAdapter::stop() {
    active_ = false;
    if (serial_read_thread.is_running()) {
        serial_read_thread.stop(false);
    }
    // A thread that waited for its own end would never return, so the wait is left out when the
    // processing thread itself calls stop.
    const bool on_process_thread = chThdGetSelfX() == serial_process_thread.get_thread();
    if (serial_process_thread.is_running()) {
        serial_process_thread.stop(!on_process_thread);
    }
    serial::stop();
}

bool USBAdapter::blocking_read() {
    const int c = serial::stream_get_blocking();
    // A negative value means no byte was read; the ring and the overflow state stay untouched.
    if (c < 0) {
        return false;
    }
    if (ring_.push(static_cast<std::byte>(c))) {
        // A stored byte ends the run of drops, so the next overflow is logged again.
        overflowing_ = false;
    } else {
        report_overflow();
    }
    return true;
}

void USBAdapter::report_overflow() {
    if (overflowing_) {
        return;
    }
    overflowing_ = true;
    if (::mock::log::enabled()) ::mock::log::device_line("USB data overflow", "@", ::mock::log::now());
}

void USBAdapter::send_impl(const std::byte* data, size_t size) { serial::send_buffer(data, size); }

void USBAdapter::print_status_impl(print_func_t print) const {
    print("# usb write timeouts : %d\n", static_cast<int>(serial::get_write_timeout_count()));
}

}  // namespace comm::usb

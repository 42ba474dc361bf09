/*
 * Connects the simulated UART to the shared ring and framing code. Received bytes go from put_byte
 * into the ring and on to the processing thread, which survives stop, so a later init finds it
 * running.
 */
#include "comm/device/uart_adapter.hpp"

#include "app_utils/thread_local_address.hpp"
#include "comm/device/registered_handlers.hpp"
#include "comm/device/sys_lock.hpp"

namespace comm::uart {

APP_MODULE_LOCAL thread_local packet_process_thread_t packet_process_thread;

UARTAdapter::UARTAdapter(vorn::PacketProcessor& processor) : SerialTransport(processor) {}

void UARTAdapter::init(uint32_t baudrate) {
    tx_mutex_.init();
    // Both are emptied before the UART starts, so leftovers of an earlier session cannot join the
    // first new packet.
    clear_rx_buffer();
    ring_.clear();
    if (packet_process_thread.get_thread() == nullptr) {
        packet_process_thread.owner = this;
        packet_process_thread.start(NORMALPRIO);
    }
    if (start_uart(baudrate)) {
        registered_handlers.uart = this;
    }
    active_ = true;
}

void UARTAdapter::stop() {
    active_ = false;
    stop_uart();
    registered_handlers.uart = nullptr;
}

void UARTAdapter::put_byte(std::byte b) {
    ring_.push(b);
    // The wake-up follows the push, so the woken thread finds the byte.
    signal_thread(packet_process_thread.get_thread(), 1);
}

void UARTAdapter::send_impl(const std::byte* data, size_t size) { vorn::mock::uart_send(data, size); }

bool UARTAdapter::start_uart(uint32_t /*baudrate*/) { return vorn::mock::start_uart(*this); }

void UARTAdapter::stop_uart() { vorn::mock::stop_uart(); }

}  // namespace comm::uart

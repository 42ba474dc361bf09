// The firmware's packet transport over a UART. The receive interrupt stores
// every byte in a 1024-byte ring and wakes the "uart::process" thread, which
// feeds the ring through the packet framing decoder and hands every decoded
// packet, with the adapter as its reply path, to the device's packet
// processor (its command handler). Outgoing packets are framed under the
// transmit mutex and written byte by byte to the UART. Ring, processing and
// send path are the serial transports' own (serial_transport.hpp).
//
// The UART itself is the simulated MCU's (mock/devices/hw.uart.hpp): its
// reception puts the bytes of the device's UART link into the adapter in
// interrupt context, and transmitted bytes go straight to the host side of
// the link.
//
// A byte that finds the ring full is dropped and counted (rx_ring_drop_count);
// the unread bytes stay.
//
// Threads (all fibers of the device's sim thread, switching only where they
// block): put_byte runs in interrupt context (the UART reception);
// process_received on "uart::process"; send_packet on any firmware thread,
// serialised by the transmit mutex (never in interrupt context); init and stop
// on the firmware thread that configures the UART, possibly "uart::process"
// itself. The ring has one writer and one reader, so its indices are plain
// fields.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "comm/device/serial_transport.hpp"
#include "mock/devices/hw.uart.hpp"

#include <cstddef>
#include <cstdint>

namespace comm::uart {

class UARTAdapter;

// "uart::process": drains its owner's ring once per event.
class packet_process_thread_t final : public transport_process_thread_t<UARTAdapter> {
public:
    packet_process_thread_t() : transport_process_thread_t("uart::process") {}
};

// The device's one "uart::process" thread object.
APP_MODULE_LOCAL extern thread_local packet_process_thread_t packet_process_thread;

class UARTAdapter : public SerialTransport<1024>, public vorn::mock::UartReceiver {
public:
    explicit UARTAdapter(vorn::PacketProcessor& processor);

    // Clears the framing buffer and the ring, starts "uart::process" unless a
    // thread runs already (it then keeps its owner), starts the UART and
    // registers the adapter as the device's UART transport.
    void init(uint32_t baudrate);
    // Stops the UART and unregisters the adapter; "uart::process" stays for the
    // next init.
    void stop();

    // Interrupt context: one received byte into the ring, then a wake-up of
    // "uart::process".
    void put_byte(std::byte b) override;
    bool rx_full() const override { return SerialTransport::rx_full(); }

    void send_impl(const std::byte* data, size_t size) override;

    // Simulated UART hardware.
    bool start_uart(uint32_t baudrate);
    void stop_uart();
};

}  // namespace comm::uart

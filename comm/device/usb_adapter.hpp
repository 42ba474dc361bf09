// The firmware's packet transport over the device's USB virtual serial port
// (CDC), used by the actuator and the gateway alike. "usb::read" takes one
// byte at a time from the USB endpoint (comm::usb::serial) into a 512-byte
// ring and wakes "usb::process", which feeds the ring through the packet
// framing decoder and hands every decoded packet, with the adapter as its
// reply path, to the device's packet processor (its command handler).
// Outgoing packets are framed under the transmit mutex and written to the
// endpoint. Ring, processing and send path are the serial transports' own
// (serial_transport.hpp).
//
// The read thread takes no byte from the endpoint while the ring is full: it
// yields to "usb::process" and the byte waits in the endpoint, as USB flow
// control holds the host back. A byte that still finds the ring full
// (blocking_read called while nothing drains the ring) is dropped and
// counted; the unread bytes stay.
//
// The read thread sleeps until it is woken while the USB link is unplugged;
// the simulated link wakes it when it is plugged (mock/devices/usb_serial.hpp).
//
// Threads (all fibers of the device's sim thread, switching only where they
// block): blocking_read on "usb::read", process_received on "usb::process",
// send_packet on any firmware thread, serialised by the transmit mutex. The
// ring has one writer and one reader, so its indices are plain fields.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "comm/device/serial_transport.hpp"
#include "mc/threads/looping_thread.hpp"

#include <cstddef>

namespace comm::usb {

class USBAdapter;

// "usb::read": one byte from the endpoint per pass; without a period, so it
// sleeps until woken while the link is unplugged.
class serial_read_thread_t final : public HybridThread {
public:
    serial_read_thread_t() : HybridThread("usb::read", HybridThread::no_period) {}
    void run_inside_loop() override;

    USBAdapter* adapter = nullptr;
};

// "usb::process": drains its owner's ring once per event.
class serial_process_thread_t final : public transport_process_thread_t<USBAdapter> {
public:
    serial_process_thread_t() : transport_process_thread_t("usb::process") {}
};

// The device's thread objects of the USB transport.
APP_MODULE_LOCAL extern thread_local serial_read_thread_t serial_read_thread;
APP_MODULE_LOCAL extern thread_local serial_process_thread_t serial_process_thread;

class USBAdapter : public SerialTransport<512> {
public:
    explicit USBAdapter(vorn::PacketProcessor& processor);

    // Registers the adapter as the device's USB transport, starts both
    // threads unless they run and hands the read thread to the endpoint. Keeps
    // the framing buffer and the ring.
    void init();
    // Stops both threads (waiting for "usb::process" unless called on it) and
    // makes the endpoint forget its reader; the adapter stays registered.
    void stop();

    // One byte from the endpoint into the ring; false when the link is not
    // plugged.
    bool blocking_read();

    void send_impl(const std::byte* data, size_t size) override;
    void print_status_impl(print_func_t print) const override;

private:
    // The overflow line, once per run of dropped bytes, when the device's log
    // verbosity is above 0.
    void report_overflow();

    bool overflowing_ = false;
};

}  // namespace comm::usb

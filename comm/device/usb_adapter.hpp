// The firmware's packet transport over the device's USB virtual serial port
// (CDC), used by the actuator and the gateway alike. "usb::read" takes one
// byte at a time from the USB endpoint (comm::usb::serial) into a 512-byte
// ring and wakes "usb::process", which feeds the ring through the packet
// framing decoder and hands every decoded packet, with the adapter as its
// reply path, to the device's packet processor (its command handler).
// Outgoing packets are framed by the same base and written to the endpoint
// under the transmit mutex.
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

#include "comm/device/byte_ring.hpp"
#include "comm/packet_handler.hpp"
#include "mc/threads/looping_thread.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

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
class serial_process_thread_t final : public EventDrivenThread {
public:
    serial_process_thread_t() : EventDrivenThread("usb::process") {}
    void run_inside_loop() override;

    USBAdapter* owner = nullptr;
};

// The device's thread objects of the USB transport.
extern thread_local serial_read_thread_t serial_read_thread;
extern thread_local serial_process_thread_t serial_process_thread;

class USBAdapter : public vorn::BufferedPacketHandler<512> {
public:
    static constexpr size_t rx_ring_size = 512;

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
    // "usb::process": every byte of the ring through the framing decoder.
    void process_received();

    bool send_packet(const std::byte* data, size_t size) override;
    void process_impl(const std::byte* data, size_t size) override;
    void send_impl(const std::byte* data, size_t size) override;
    void print_status_impl(print_func_t print) const override;

    // Every received byte has gone through the decoder.
    bool process_done() const { return ring_.empty(); }
    bool rx_full() const { return ring_.full(); }
    bool is_active() const { return active_; }
    uint64_t rx_ring_drop_count() const { return ring_.dropped; }
    uint64_t rx_read_index() const { return ring_.read_index; }
    uint64_t rx_write_index() const { return ring_.write_index; }

private:
    // The overflow line, once per run of dropped bytes, when the device's log
    // verbosity is above 0.
    void report_overflow();

    byte_ring_t<rx_ring_size> ring_;
    mutex_t tx_mutex_{};
    vorn::PacketProcessor& processor_;
    // Read by the device simulation for the host (has_usb) while the firmware runs.
    std::atomic<bool> active_{false};
    bool overflowing_ = false;
};

}  // namespace comm::usb

// What the firmware's two serial packet transports, USB (usb_adapter.hpp) and
// UART (uart_adapter.hpp), share: the receive ring between the side that takes
// bytes off the link and a processing thread that feeds them through the
// packet framing decoder, the hand-over of every decoded packet, with the
// transport as its reply path, to the device's packet processor (its command
// handler), and the send path, which frames outgoing packets under the
// transmit mutex. How bytes reach the ring, when the processing thread starts
// and stops, and where the framed bytes go are each transport's own.
//
// A byte that finds the ring full is dropped and counted (byte_ring.hpp).
//
// Threads (all fibers of the device's sim thread, switching only where they
// block): the receiving side pushes into the ring (a read thread, or the
// receive interrupt); process_received runs on the transport's processing
// thread; send_packet on any firmware thread, serialised by the transmit mutex
// (never in interrupt context). The ring has one writer and one reader, so its
// indices are plain fields. Host threads read only is_active.
#pragma once

#include "comm/device/byte_ring.hpp"
#include "comm/device/sys_lock.hpp"
#include "comm/packet_handler.hpp"
#include "mc/threads/looping_thread.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace comm {

template <size_t RingSize>
class SerialTransport : public vorn::BufferedPacketHandler<512> {
public:
    static constexpr size_t rx_ring_size = RingSize;

    // The processing thread's pass: every byte of the ring through the
    // framing decoder.
    void process_received() {
        while (!ring_.empty()) {
            process_byte(ring_.pop());
        }
    }

    bool send_packet(const std::byte* data, size_t size) override {
        mutex_scope_t lock(tx_mutex_);
        return PacketHandler::send_packet(data, size);
    }
    void process_impl(const std::byte* data, size_t size) override { processor_.process_packet({data, size}, this); }

    // Every received byte has gone through the decoder.
    bool process_done() const { return ring_.empty(); }
    bool rx_full() const { return ring_.full(); }
    bool is_active() const { return active_; }
    uint64_t rx_ring_drop_count() const { return ring_.dropped; }
    uint64_t rx_read_index() const { return ring_.read_index; }
    uint64_t rx_write_index() const { return ring_.write_index; }

protected:
    explicit SerialTransport(vorn::PacketProcessor& processor) : processor_(processor) {}

    byte_ring_t<RingSize> ring_;
    mutex_t tx_mutex_{};
    vorn::PacketProcessor& processor_;
    // Read by the device simulation for the host (has_usb, has_uart) while the
    // firmware runs.
    std::atomic<bool> active_{false};
};

// A transport's processing thread: drains its owner's ring once per event.
template <class Owner>
class transport_process_thread_t : public EventDrivenThread {
public:
    void run_inside_loop() override { owner->process_received(); }

    Owner* owner = nullptr;

protected:
    explicit transport_process_thread_t(const char* thread_name) : EventDrivenThread(thread_name) {}
    ~transport_process_thread_t() = default;
};

}  // namespace comm

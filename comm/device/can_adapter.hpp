// The firmware's packet transport over CAN, between device firmwares (the
// gateway and its actuators, each a node with an 8-bit node id), and the CAN
// frame format of the whole system.
//
// Sending cuts a packet into frames with 29-bit identifiers (sender, frame
// kind, destination: mock/devices/can_frame.hpp) in the adapter's current
// style:
// - new style: a SINGLE_FRAME for up to 8 bytes; else MULTI_FRAME pieces of 8
//   bytes and a MULTI_FRAME_END;
// - old style: a SINGLE_FRAME_PACKET [sender, 0, packet] for up to 6 bytes;
//   else MULTI_FRAME_PACKET pieces [offset, 7 bytes] up to offset 252, then
//   MULTI_FRAME_PACKET_XL pieces [offset BE16, 6 bytes], and a
//   MULTI_FRAME_PACKET_END.
// An end frame is [sender, packet id, length BE16, CRC-16 BE16]. Receiving
// reassembles multi-frame packets per sender (an adapter with several buffers
// gives each sender its own, in both styles; one with a single buffer starts
// it afresh when another sender's piece comes), checks length and CRC at the
// end frame and hands every complete packet, with the adapter as its reply path,
// to the packet processor; replies go to the node that spoke last, in the style
// of the last frame accepted.
//
// The CAN hardware is the simulated MCU's (mock/devices/hw.can.hpp): it fills
// the receive ring (get_next_blank_frame, can_msg_signals) in interrupt
// context and publishes the frames that send_one_frame transmits.
//
// Threads (fibers of the device's sim thread): receiving hardware in interrupt
// context, "can::process" drains the ring, senders on any firmware thread; the
// send mutex keeps the pieces of two multi-frame packets apart, single frames
// go out without it. A harness adapter (vorn::SimCANAdapter) runs
// process_frame and send_packet on its caller's thread instead.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "comm/packet_handler.hpp"
#include "comm/vorn_enums.hpp"
#include "mc/threads/looping_thread.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/can_frame.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace comm::can {

class CANAdapter;

// "can::process": drains its owner's receive ring once per event.
class cancom_process_thread_t final : public EventDrivenThread {
public:
    cancom_process_thread_t() : EventDrivenThread("can::process") {}
    void run_inside_loop() override;

    CANAdapter* owner = nullptr;
};

// The device's one "can::process" thread object.
APP_MODULE_LOCAL extern thread_local cancom_process_thread_t cancom_process_thread;

class CANAdapter : public vorn::PacketSender, public BusAdapter {
public:
    using ControllerID = comm::can::ControllerID;

    static constexpr size_t RX_BUFFER_SIZE = rx_buffer_size;
    // The bus self-test: a standard frame with this identifier and data.
    static constexpr uint32_t test_frame_id = 0x555;
    static constexpr std::array<std::byte, 8> test_data_fame = {std::byte{0x55}, std::byte{0xAA}, std::byte{0x55},
                                                                std::byte{0xAA}, std::byte{0x55}, std::byte{0xAA},
                                                                std::byte{0x55}, std::byte{0xAA}};

    // The device's CAN adapter: the one init_base ran for last on this sim
    // thread; the CAN transmit sends with its node id and bit rate.
    APP_MODULE_LOCAL static thread_local constinit CANAdapter* instance;

    // The ring and the reassembly buffers belong to the caller and must
    // outlive the adapter; neither may be empty.
    CANAdapter(vorn::PacketProcessor& processor, std::span<rx_can_frame_t> rx_ring,
               std::span<multi_frame_rx_buffer_t> rx_buffers);
    ~CANAdapter() override = default;
    CANAdapter(const CANAdapter&) = delete;
    CANAdapter& operator=(const CANAdapter&) = delete;

    // init_base, the CAN hardware, the processing thread, the send mutex.
    void init(ControllerID node_id, bool autoretry);
    // Node id and automatic retry; the adapter becomes `instance`.
    void init_base(ControllerID node_id, bool autoretry);
    // Starts "can::process" for this adapter unless it runs.
    void init_threads();
    void deinit();
    void deinit_threads();

    // The CAN hardware (simulated: mock/devices/hw.can.hpp).
    void init_hw(bool autoretry);
    void deinit_hw();
    void set_baudrate(CAN_Baudrate baudrate);
    bool has_fault() const;
    const char* get_can_fault() const;

    bool is_configured() const { return configured_; }
    bool in_loopback_mode() const { return loopback_; }
    bool autoretry_on_error() const { return autoretry_; }
    // On a started adapter the new id waits for the multi-frame packet under
    // way, which goes out whole under the id it started with: its receivers
    // collect a packet by its sender's id.
    void set_node_id(ControllerID node_id);
    ControllerID get_last_sender_id() const { return last_sender_id_; }
    bool has_new_packet_style() const { return new_packet_style_; }
    void set_new_packet_style(bool on) { new_packet_style_ = on; }
    uint64_t rx_multi_frame_drop_count() const { return rx_multi_frame_drop_count_; }
    uint64_t rx_invalid_crc_count() const { return rx_invalid_crc_count_; }
    size_t rx_queue_size() const;

    // Frames and sends one packet to `destination` (255: every node).
    void send_buffer(ControllerID destination, std::span<const std::byte> packet);
    // send_buffer to the node that spoke last; always true.
    bool send_packet(const std::byte* data, size_t size) override;
    // One frame from this node; the base transmits it on the CAN hardware.
    virtual void send_one_frame(ControllerID destination, CANPacketId kind, const std::byte* data, uint8_t length);

    // --- BusAdapter: the receiving hardware
    ControllerID get_node_id() const override { return node_id_.load(std::memory_order_relaxed); }
    CAN_Baudrate get_baudrate() const override { return baudrate_.load(std::memory_order_relaxed); }
    rx_can_frame_t* get_next_blank_frame() override;
    // Interrupt context: commits the slot and wakes "can::process".
    void can_msg_signals() override;
    uint64_t rx_frame_drop_count() const override { return rx_frame_drop_count_; }
    size_t rx_room() const override { return rx_ring_.size() - 1 - rx_queue_size(); }

    // A full ring drops its oldest frame and counts it.
    void advance_rx_write_index();
    void advance_rx_read_index();
    // "can::process": every frame of the ring through process_frame; then, when
    // frames were dropped since the last time, one warning with their count.
    void process_received();
    void process_frame(const rx_can_frame_t& frame);

protected:
    // For an adapter that sends without init (a harness's own adapter).
    void init_send_mutex() { send_mutex_.init(); }

private:
    multi_frame_rx_buffer_t& choose_buffer(uint8_t kind, ControllerID sender);
    void append(multi_frame_rx_buffer_t& buffer, const std::byte* data, size_t size, size_t limit);
    void end_packet(multi_frame_rx_buffer_t& buffer, const std::byte* data, size_t length, bool new_style_kind);
    void drop_packet(multi_frame_rx_buffer_t& buffer, uint64_t& counter, const std::string& line);
    void reset_buffer(multi_frame_rx_buffer_t& buffer) const;
    void deliver(const std::byte* data, size_t size);
    void send_multi_frame(ControllerID destination, std::span<const std::byte> packet);

    std::span<rx_can_frame_t> rx_ring_;
    uint64_t rx_read_index_ = 0;
    uint64_t rx_write_index_ = 0;
    uint64_t rx_frame_drop_count_ = 0;
    uint64_t rx_drops_reported_ = 0;  // rx_frame_drop_count_ at the last warning
    uint64_t rx_invalid_crc_count_ = 0;
    uint64_t rx_multi_frame_drop_count_ = 0;
    std::span<multi_frame_rx_buffer_t> rx_buffers_;
    // Read by the device simulation for the host (has_can) while the firmware runs.
    std::atomic<bool> configured_{false};
    // The acceptance filter: the bus reads it on the sender's thread for every
    // frame it carries, also while this device moves to another id.
    std::atomic<ControllerID> node_id_{1};
    // The controller's bit timing: the bus reads it on the sender's thread for
    // every frame it delivers here, also while this device sets it again.
    std::atomic<CAN_Baudrate> baudrate_{CAN_Baudrate::_1M};
    bool loopback_ = false;
    bool autoretry_ = false;
    mutex_t send_mutex_{};
    vorn::PacketProcessor& processor_;
    ControllerID last_sender_id_ = 0;
    cancom_process_thread_t* process_thread_ = nullptr;
    bool new_packet_style_ = false;
};

// The first n bytes of both are equal (true for n = 0).
bool are_buffer_same(const std::byte* a, const std::byte* b, uint16_t n);

}  // namespace comm::can

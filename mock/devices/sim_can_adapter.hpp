// The device harness's own CAN endpoint: never a node of the bus. It reads
// the packets that travel on the bus by walking the bus history on request
// (the harness's process_can) and transmits by publishing straight on the
// bus, so a test can watch and drive CAN traffic without any firmware.
//
// It frames and reassembles packets by the system's CAN packet format: single
// frames, multi-frame pieces in the old style (offset byte, XL pieces past
// offset 255) or the new style, and end frames with length and CRC-16; it
// adopts the style of the last frame it accepted.
//
// Threads: every operation runs on its caller's thread (a test or host
// thread); the harness serialises them.
#pragma once

#include "comm/packet_handler.hpp"
#include "mock/devices/can_frame.hpp"

#include <cstdint>
#include <span>

namespace comm::can {
class CANBus;
}

namespace vorn {

class SimCANAdapter : public comm::can::BusAdapter, public PacketSender {
public:
    using ControllerID = comm::can::ControllerID;

    SimCANAdapter(PacketProcessor& processor, std::span<comm::can::rx_can_frame_t> rx_ring,
                  std::span<comm::can::multi_frame_rx_buffer_t> rx_buffers);

    // Node id and automatic retry (the retry means nothing on the simulated bus).
    void init_base(ControllerID node_id, bool autoretry);

    // Cuts the packet into frames for the node it last received from.
    bool send_packet(const std::byte* data, size_t size) override;
    // Publishes one frame on the bus; without a bus it logs that CAN is not
    // plugged and drops the frame.
    virtual void send_one_frame(ControllerID destination, CANPacketId kind, const std::byte* data, uint8_t length);
    // Takes one received frame: filters by destination, reassembles, and hands
    // each complete packet to the processor with this adapter as sender.
    void process_frame(const comm::can::rx_can_frame_t& frame);

    void set_bus(comm::can::CANBus* bus) { bus_ = bus; }
    comm::can::CANBus* get_bus() const { return bus_; }
    void set_baudrate(CAN_Baudrate baudrate) { baudrate_ = baudrate; }
    void set_new_packet_style(bool on) { new_style_ = on; }
    bool has_new_packet_style() const { return new_style_; }
    ControllerID get_last_sender_id() const { return last_sender_; }
    bool get_autoretry() const { return autoretry_; }
    uint64_t rx_multi_frame_drop_count() const { return multi_frame_drops_; }
    uint64_t rx_invalid_crc_count() const { return invalid_crc_; }

    // --- comm::can::BusAdapter
    ControllerID get_node_id() const override { return node_id_; }
    CAN_Baudrate get_baudrate() const override { return baudrate_; }
    comm::can::rx_can_frame_t* get_next_blank_frame() override;
    void can_msg_signals() override;
    uint64_t rx_frame_drop_count() const override { return frame_drops_; }
    // Hands every frame committed to the receive ring to process_frame.
    void process_received();

private:
    comm::can::multi_frame_rx_buffer_t& choose_buffer(bool new_style_kind, ControllerID sender);
    void reset_buffer(comm::can::multi_frame_rx_buffer_t& buffer) const;
    void append(comm::can::multi_frame_rx_buffer_t& buffer, const std::byte* data, size_t size, size_t limit);
    void end_packet(const comm::can::rx_can_frame_t& frame, bool new_style_kind);
    void deliver(const std::byte* data, size_t size);

    PacketProcessor& processor_;
    std::span<comm::can::rx_can_frame_t> rx_ring_;
    std::span<comm::can::multi_frame_rx_buffer_t> rx_buffers_;
    size_t read_index_ = 0;
    size_t write_index_ = 0;
    uint64_t frame_drops_ = 0;
    uint64_t multi_frame_drops_ = 0;
    uint64_t invalid_crc_ = 0;
    ControllerID node_id_ = 1;
    CAN_Baudrate baudrate_ = CAN_Baudrate::_1M;
    bool autoretry_ = false;
    bool new_style_ = false;
    ControllerID last_sender_ = 0;
    comm::can::CANBus* bus_ = nullptr;
};

}  // namespace vorn

// CAN frames as the simulated bus carries them, and what the bus needs of a
// CAN adapter (the firmware's transport, or a harness's own adapter).
//
// Identifier layout (29 bits, extended): bits 16-23 the sender's node id,
// bits 8-15 the frame kind (CANPacketId), bits 0-7 the destination node id
// (255: every node).
#pragma once

#include "comm/vorn_enums.hpp"

#include <cstddef>
#include <cstdint>

namespace comm::can {

using ControllerID = uint8_t;

inline constexpr ControllerID broadcast_id = 255;
inline constexpr uint32_t max_extended_id = 0x1FFFFFFF;
inline constexpr uint8_t max_frame_payload = 8;
inline constexpr size_t rx_buffer_size = 512;

// One received frame as the receiving hardware stores it in an adapter's
// receive ring; copied whole.
struct rx_can_frame_t {
    uint32_t id = 0;
    uint32_t extended = 0;  // 1: extended identifier; adapters take only those
    uint8_t length = 0;
    std::byte data[64] = {};
};

// The reassembly state of one multi-frame packet.
struct multi_frame_rx_buffer_t {
    ControllerID sender = 0;
    uint64_t length = 0;
    uint64_t age = 0;
    std::byte data[rx_buffer_size] = {};
};

constexpr uint32_t make_can_id(ControllerID sender, CANPacketId kind, ControllerID destination) {
    return (uint32_t{sender} << 16) | ((static_cast<uint32_t>(kind) & 0xFFu) << 8) | destination;
}
constexpr ControllerID sender_of(uint32_t id) { return static_cast<ControllerID>((id >> 16) & 0xFFu); }
constexpr uint8_t kind_of(uint32_t id) { return static_cast<uint8_t>((id >> 8) & 0xFFu); }
constexpr ControllerID destination_of(uint32_t id) { return static_cast<ControllerID>(id & 0xFFu); }

// What the bus reads from and hands to a connected adapter. The adapter's
// address is its identity on the bus; its node id and bit rate are read at
// each use, so a change takes effect at once.
class BusAdapter {
public:
    virtual ~BusAdapter() = default;
    virtual ControllerID get_node_id() const = 0;
    virtual CAN_Baudrate get_baudrate() const = 0;
    // The receive ring's slot at its write index, for the receiver to fill.
    virtual rx_can_frame_t* get_next_blank_frame() = 0;
    // Commits the slot just filled and wakes the adapter's processing; called
    // in interrupt context.
    virtual void can_msg_signals() = 0;
    // Frames lost because the receive ring was full.
    virtual uint64_t rx_frame_drop_count() const = 0;
    // The frames the receive ring takes before the next one drops the oldest.
    virtual size_t rx_room() const = 0;
};

}  // namespace comm::can

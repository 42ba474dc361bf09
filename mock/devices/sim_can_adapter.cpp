#include "mock/devices/sim_can_adapter.hpp"

#include "comm/crc16.hpp"
#include "mock/devices/can_bus.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/make_string.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vorn {

using comm::can::ControllerID;
using comm::can::multi_frame_rx_buffer_t;
using comm::can::rx_can_frame_t;

namespace {

constexpr size_t single_frame_max = 8;
constexpr size_t single_frame_packet_max = 6;
constexpr size_t old_style_offset_max = 255;

bool is_new_style(uint8_t kind) { return kind <= static_cast<uint8_t>(CANPacketId::SINGLE_FRAME); }

}  // namespace

SimCANAdapter::SimCANAdapter(PacketProcessor& processor, std::span<rx_can_frame_t> rx_ring,
                             std::span<multi_frame_rx_buffer_t> rx_buffers)
    : processor_(processor), rx_ring_(rx_ring), rx_buffers_(rx_buffers) {}

void SimCANAdapter::init_base(ControllerID node_id, bool autoretry) {
    node_id_ = node_id;
    autoretry_ = autoretry;
}

bool SimCANAdapter::send_packet(const std::byte* data, size_t size) {
    const ControllerID destination = last_sender_;
    if (new_style_ && size <= single_frame_max) {
        send_one_frame(destination, CANPacketId::SINGLE_FRAME, data, static_cast<uint8_t>(size));
        return true;
    }
    if (!new_style_ && size <= single_frame_packet_max) {
        std::array<std::byte, 8> piece{std::byte{node_id_}, std::byte{0}};
        std::copy_n(data, size, piece.begin() + 2);
        send_one_frame(destination, CANPacketId::SINGLE_FRAME_PACKET, piece.data(), static_cast<uint8_t>(size + 2));
        return true;
    }
    size_t offset = 0;
    bool xl = false;
    while (offset < size) {
        std::array<std::byte, 8> piece{};
        if (!xl && new_style_) {
            const size_t n = std::min<size_t>(8, size - offset);
            std::copy_n(data + offset, n, piece.begin());
            send_one_frame(destination, CANPacketId::MULTI_FRAME, piece.data(), static_cast<uint8_t>(n));
            offset += n;
        } else if (!xl && offset <= old_style_offset_max) {
            const size_t n = std::min<size_t>(7, size - offset);
            piece[0] = static_cast<std::byte>(offset);
            std::copy_n(data + offset, n, piece.begin() + 1);
            send_one_frame(destination, CANPacketId::MULTI_FRAME_PACKET, piece.data(), static_cast<uint8_t>(n + 1));
            offset += n;
        } else {
            xl = true;
            const size_t n = std::min<size_t>(6, size - offset);
            piece[0] = static_cast<std::byte>(offset >> 8);
            piece[1] = static_cast<std::byte>(offset & 0xFF);
            std::copy_n(data + offset, n, piece.begin() + 2);
            send_one_frame(destination, new_style_ ? CANPacketId::MULTI_FRAME_XL : CANPacketId::MULTI_FRAME_PACKET_XL,
                           piece.data(), static_cast<uint8_t>(n + 2));
            offset += n;
        }
    }
    const uint16_t crc = crc16(data, size);
    const std::array<std::byte, 6> end{std::byte{node_id_},
                                       size != 0 ? data[0] : std::byte{0},
                                       static_cast<std::byte>(size >> 8),
                                       static_cast<std::byte>(size & 0xFF),
                                       static_cast<std::byte>(crc >> 8),
                                       static_cast<std::byte>(crc & 0xFF)};
    send_one_frame(destination, new_style_ ? CANPacketId::MULTI_FRAME_END : CANPacketId::MULTI_FRAME_PACKET_END,
                   end.data(), static_cast<uint8_t>(end.size()));
    return true;
}

void SimCANAdapter::send_one_frame(ControllerID destination, CANPacketId kind, const std::byte* data, uint8_t length) {
    const auto frame = comm::can::CANBus::make_frame(comm::can::make_can_id(node_id_, kind, destination), data, length);
    if (bus_ == nullptr) {
        app_utils::BlockIndent(
            app_utils::make_string(app_utils::parsePrettyFunction(__PRETTY_FUNCTION__), "CAN is not plugged"), false);
        return;
    }
    bus_->publish_frame(frame, node_id_, this, baudrate_);
}

void SimCANAdapter::process_frame(const rx_can_frame_t& frame) {
    if (frame.extended != 1) return;  // standard frames carry no packets
    const ControllerID destination = comm::can::destination_of(frame.id);
    if (destination != comm::can::broadcast_id && destination != node_id_) return;
    const uint8_t kind = comm::can::kind_of(frame.id);
    new_style_ = is_new_style(kind);
    const ControllerID sender = comm::can::sender_of(frame.id);
    switch (static_cast<CANPacketId>(kind)) {
        case CANPacketId::SINGLE_FRAME:
            last_sender_ = sender;
            deliver(frame.data, frame.length);
            return;
        case CANPacketId::SINGLE_FRAME_PACKET:
            if (frame.length < 2) return;
            last_sender_ = std::to_integer<ControllerID>(frame.data[0]);
            deliver(frame.data + 2, frame.length - 2u);
            return;
        case CANPacketId::MULTI_FRAME:
            append(choose_buffer(true, sender), frame.data, frame.length, comm::can::rx_buffer_size);
            return;
        case CANPacketId::MULTI_FRAME_PACKET:
            if (frame.length < 1) return;
            append(choose_buffer(false, sender), frame.data + 1, frame.length - 1u, comm::can::rx_buffer_size);
            return;
        case CANPacketId::MULTI_FRAME_XL:
        case CANPacketId::MULTI_FRAME_PACKET_XL:
            if (frame.length < 2) return;
            append(choose_buffer(kind == static_cast<uint8_t>(CANPacketId::MULTI_FRAME_XL), sender), frame.data + 2,
                   frame.length - 2u, comm::can::rx_buffer_size - 1);
            return;
        case CANPacketId::MULTI_FRAME_END:
        case CANPacketId::MULTI_FRAME_PACKET_END:
            end_packet(frame, kind == static_cast<uint8_t>(CANPacketId::MULTI_FRAME_END));
            return;
        default:
            return;
    }
}

multi_frame_rx_buffer_t& SimCANAdapter::choose_buffer(bool new_style_kind, ControllerID sender) {
    if (!new_style_kind || rx_buffers_.size() == 1) {
        rx_buffers_[0].sender = sender;
        return rx_buffers_[0];
    }
    multi_frame_rx_buffer_t* chosen = nullptr;
    for (auto& buffer : rx_buffers_) {
        ++buffer.age;
        if (buffer.sender == sender) chosen = &buffer;
    }
    if (chosen == nullptr) {
        chosen = &*std::max_element(rx_buffers_.begin(), rx_buffers_.end(),
                                    [](const auto& a, const auto& b) { return a.age < b.age; });
        if (chosen->length != 0) {
            ++multi_frame_drops_;
            chosen->length = 0;
        }
    }
    chosen->age = 0;
    chosen->sender = sender;
    return *chosen;
}

void SimCANAdapter::reset_buffer(multi_frame_rx_buffer_t& buffer) const {
    buffer.length = 0;
    buffer.sender = node_id_;
}

void SimCANAdapter::append(multi_frame_rx_buffer_t& buffer, const std::byte* data, size_t size, size_t limit) {
    if (buffer.length + size > limit) return;  // the end frame then finds the length wrong
    std::memcpy(buffer.data + buffer.length, data, size);
    buffer.length += size;
}

void SimCANAdapter::end_packet(const rx_can_frame_t& frame, bool new_style_kind) {
    const ControllerID end_sender = std::to_integer<ControllerID>(frame.data[0]);
    last_sender_ = end_sender;
    const size_t announced = (std::to_integer<size_t>(frame.data[2]) << 8) | std::to_integer<size_t>(frame.data[3]);
    const uint16_t crc = static_cast<uint16_t>((std::to_integer<unsigned>(frame.data[4]) << 8) |
                                               std::to_integer<unsigned>(frame.data[5]));
    multi_frame_rx_buffer_t* buffer = &rx_buffers_[0];
    if (new_style_kind && rx_buffers_.size() > 1) {
        for (auto& candidate : rx_buffers_) {
            if (candidate.sender == comm::can::sender_of(frame.id)) buffer = &candidate;
        }
    }
    const auto drop = [&](const std::string& line) {
        app_utils::BlockIndent(line, false);
        ++multi_frame_drops_;
        reset_buffer(*buffer);
    };
    if (new_style_kind && end_sender != buffer->sender) {
        drop(app_utils::make_string("ERROR - inconsistent message buffer", int{end_sender}, "vs", int{buffer->sender}));
    } else if (buffer->length != announced) {
        drop(
            app_utils::make_string("ERROR - message size mismatch", int{last_sender_}, "seen by", int{node_id_}, this));
    } else if (announced > comm::can::rx_buffer_size) {
        drop(app_utils::make_string("ERROR - received message exceeds RX buffer size:", announced, "vs",
                                    comm::can::rx_buffer_size));
    } else if (crc16(buffer->data, announced) != crc) {
        app_utils::BlockIndent(app_utils::make_string("ERROR - invalid multi-can-frame packet CRC from",
                                                      int{last_sender_}, "seen by", int{node_id_}),
                               false);
        ++invalid_crc_;
        reset_buffer(*buffer);
    } else {
        deliver(buffer->data, announced);
        reset_buffer(*buffer);
    }
}

void SimCANAdapter::deliver(const std::byte* data, size_t size) { processor_.process_packet({data, size}, this); }

rx_can_frame_t* SimCANAdapter::get_next_blank_frame() { return &rx_ring_[write_index_]; }

void SimCANAdapter::can_msg_signals() {
    write_index_ = (write_index_ + 1) % rx_ring_.size();
    if (write_index_ == read_index_) {
        ++frame_drops_;
        read_index_ = (read_index_ + 1) % rx_ring_.size();
    }
}

void SimCANAdapter::process_received() {
    while (read_index_ != write_index_) {
        process_frame(rx_ring_[read_index_]);
        read_index_ = (read_index_ + 1) % rx_ring_.size();
    }
}

}  // namespace vorn

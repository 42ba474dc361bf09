// Helpers of the CAN transport tests: an adapter that records the frames it
// would transmit, and a processor that records the packets it is handed.
#pragma once

#include "comm/device/can_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace vorn::testing {

// What `f` writes to the standard output.
template <class F>
std::string stdout_of(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

using frames_t = std::vector<::comm::can::rx_can_frame_t>;

struct RecordingProcessor : PacketProcessor {
    std::vector<std::vector<std::byte>> packets;
    std::vector<PacketSender*> senders;
    void process_packet(std::span<const std::byte> packet, PacketSender* sender) override {
        packets.emplace_back(packet.begin(), packet.end());
        senders.push_back(sender);
    }
};

struct can_sizes_t {
    size_t ring = 64;
    size_t buffers = 1;
};

// A CAN adapter whose frames go into a list instead of onto a bus.
class FrameRecorder : public ::comm::can::CANAdapter {
public:
    explicit FrameRecorder(PacketProcessor& processor) : FrameRecorder(processor, can_sizes_t{}) {}
    FrameRecorder(PacketProcessor& processor, can_sizes_t sizes)
        : CANAdapter(processor, std::span(ring_storage).first(sizes.ring),
                     std::span(buffer_storage).first(sizes.buffers)) {
        init_send_mutex();
    }
    FrameRecorder(PacketProcessor& processor, uint8_t node_id, bool new_style) : FrameRecorder(processor) {
        init_base(node_id, false);
        set_new_packet_style(new_style);
    }

    void send_one_frame(ControllerID destination, CANPacketId kind, const std::byte* data, uint8_t length) override {
        ::comm::can::rx_can_frame_t frame{::comm::can::make_can_id(get_node_id(), kind, destination), 1, length};
        std::copy_n(data, length, frame.data);
        frames.push_back(frame);
    }

    // The frames of one packet to `destination`.
    frames_t frames_of(const std::vector<std::byte>& packet, uint8_t destination = 3) {
        frames.clear();
        send_buffer(destination, packet);
        return frames;
    }

    frames_t frames;

private:
    std::array<::comm::can::rx_can_frame_t, 512> ring_storage{};
    std::array<::comm::can::multi_frame_rx_buffer_t, 16> buffer_storage{};
};

inline uint8_t kind_of(const ::comm::can::rx_can_frame_t& frame) { return ::comm::can::kind_of(frame.id); }

inline std::vector<std::byte> data_of(const ::comm::can::rx_can_frame_t& frame) {
    return {frame.data, frame.data + frame.length};
}

}  // namespace vorn::testing

// The device harness's own CAN endpoint: the firmware's CAN adapter with its
// framing and reassembly, but never a node of the bus. It reads the packets
// that travel on the bus when the harness walks the bus history through its
// process_frame (the harness's process_can), and transmits by publishing
// straight on the bus, so a test can watch and drive CAN traffic without any
// firmware.
//
// Threads: every operation runs on its caller's thread (a test or host
// thread, or the sim thread in the device's init hook); the harness serialises
// them. The bus pointer is set by the harness under its link lock and read
// when a frame is sent.
#pragma once

#include "comm/device/can_adapter.hpp"

#include <atomic>
#include <cstdint>
#include <span>

namespace comm::can {
class CANBus;
}

namespace vorn {

class SimCANAdapter : public ::comm::can::CANAdapter {
public:
    SimCANAdapter(PacketProcessor& processor, std::span<::comm::can::rx_can_frame_t> rx_ring,
                  std::span<::comm::can::multi_frame_rx_buffer_t> rx_buffers)
        : CANAdapter(processor, rx_ring, rx_buffers) {
        init_send_mutex();
    }

    // Publishes one frame on the bus; without a bus it logs that CAN is not
    // plugged and drops the frame.
    void send_one_frame(ControllerID destination, CANPacketId kind, const std::byte* data, uint8_t length) override;

    void set_bus(::comm::can::CANBus* bus) { bus_.store(bus); }

private:
    std::atomic<::comm::can::CANBus*> bus_{nullptr};
};

}  // namespace vorn

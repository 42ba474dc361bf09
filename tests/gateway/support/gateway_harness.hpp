// A small test set-up for the gateway firmware: a simulated device that runs
// vorn_gateway_main with its USB link and a CAN bus, an actuator stand-in on
// that bus, and a recorder that decodes what travelled on the bus.
//
// Threads: a test drives everything from its own thread while the simulation
// is paused between runs; on_device runs a function on the sim thread (with
// the firmware's thread-locals), the CAN stand-in's receive side runs there
// too, so what it records is guarded by a mutex.
#pragma once

#include "tests/support/helpers.hpp"

#include "comm/records/gw_configuration.hpp"
#include "mock/devices/can_bus.hpp"
#include "mock/devices/comm_simulation_controller.hpp"
#include "mock/devices/flash_sim.hpp"
#include "mock/devices/sim_can_adapter.hpp"
#include "mock/mc/mcu_identity.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

using bytes_t = std::vector<std::byte>;

bytes_t concat(bytes_t a, const bytes_t& b);
std::string text_of(const bytes_t& packet, size_t from = 1);

// A packet sender that keeps what it is given.
class RecordingSender : public PacketSender {
public:
    bool send_packet(const std::byte* data, size_t size) override;
    std::vector<bytes_t> take();

private:
    std::mutex mutex_;
    std::vector<bytes_t> packets_;  // guarded by mutex_
};

// The frames of one packet as a CAN adapter of node `sender` sends them to
// `destination` in the given style.
std::vector<::comm::can::rx_can_frame_t> can_frames(uint8_t sender, uint8_t destination, const bytes_t& packet,
                                                    bool new_style = false);

// One packet that travelled on the bus, as its destination decodes it.
struct can_packet_t {
    uint8_t from = 0;
    uint8_t to = 0;
    bytes_t packet;
    bool operator==(const can_packet_t&) const = default;
};
std::ostream& operator<<(std::ostream& out, const can_packet_t& p);

// Decodes the bus history: every sender-destination pair has its own
// reassembly, as the destination's adapter would.
class CanRecorder {
public:
    explicit CanRecorder(::comm::can::CANBus& bus) : bus_(bus) {}
    // The packets completed since the last call, oldest first.
    std::vector<can_packet_t> take();

private:
    ::comm::can::CANBus& bus_;
    std::vector<can_packet_t> packets_;
    std::vector<std::unique_ptr<PacketProcessor>> decoders_;
};

// An actuator stand-in on the bus: a node of the gateway's simulation that
// decodes what reaches its node id or every node, records it and answers with
// what `responder` returns. It follows a CanBaudrate broadcast to the new rate.
class CanPeer : public PacketProcessor, public SimCANAdapter {
public:
    using responder_t = std::function<std::vector<bytes_t>(const bytes_t&)>;

    CanPeer(uint8_t node_id, SimulationController& simulation, responder_t responder = {});
    ~CanPeer() override;

    // Becomes a node of the bus, its loop a task of the simulation.
    void connect(std::shared_ptr<::comm::can::CANBus> bus);
    void process_packet(std::span<const std::byte> packet, PacketSender* sender) override;
    void can_msg_signals() override;
    CAN_Baudrate get_baudrate() const override { return rate_.load(); }

    std::vector<bytes_t> packets() const;

private:
    struct storage_t {
        std::array<::comm::can::rx_can_frame_t, 8> ring{};
        std::array<::comm::can::multi_frame_rx_buffer_t, 2> buffers{};
    };
    CanPeer(uint8_t node_id, SimulationController& simulation, responder_t responder,
            std::unique_ptr<storage_t> storage);

    std::unique_ptr<storage_t> storage_;
    SimulationController& simulation_;
    std::shared_ptr<::comm::can::CANBus> bus_;
    responder_t responder_;
    std::atomic<CAN_Baudrate> rate_{CAN_Baudrate::_1M};
    mutable std::mutex mutex_;
    std::vector<bytes_t> packets_;  // guarded by mutex_
};

// A simulated gateway: its firmware, its flash (kept across reboots), its
// MCU identity, USB and CAN plugged from the first start.
class GatewayHarness : public CommSimController, public FlashSimInterface {
public:
    explicit GatewayHarness(std::string_view name = "gw", std::optional<gw_configuration> configuration = {});
    ~GatewayHarness() override;

    void run_until_init_done() override;
    const std::string& usb_vid_pid() const override { return vid_pid_; }
    bool has_can() const override { return true; }
    bool has_usb() const override { return true; }
    void wait_messages_processed() override;
    void sim_thread_local_init_hook() override;
    void reset() override;

    // Starts the firmware with USB and CAN plugged and runs it through its
    // start-up; paused afterwards.
    void boot();
    // Runs `f` on the sim thread and returns once it has returned; paused
    // afterwards.
    void on_device(const std::function<void()>& f);
    // Packets the gateway wrote to its USB link since the last call.
    std::vector<bytes_t> take_usb();
    // Frames the packet into the USB link and runs until the gateway has
    // handled it and `settle` more of simulated time has passed.
    void send_usb(const bytes_t& packet, microseconds settle = microseconds(20'000));

    const mock::mcu_identity_t& identity() const { return identity_; }

private:
    const std::string vid_pid_ = "USB VID:PID=0483:5740";
    const std::optional<gw_configuration> configuration_;
    mock::mcu_identity_t identity_;
};

}  // namespace vorn::testing

// A test device on the simulation kernel whose firmware runs the real device
// transports: USB and UART adapters over the simulated pipes and a CAN adapter
// on the simulated bus, all delivering to one recording command handler. The
// handler answers GetVersion (230) with a version text and "read" (200) with
// the 32-bit value of its body (a malformed body is answered [200, 1]); it
// echoes every other packet on the transport it came from while echo is on.
// A checks thread ticks the serial framing time-outs every millisecond.
#pragma once

#include "can_frames.hpp"
#include "tests/support/helpers.hpp"

#include "comm/device/can_adapter.hpp"
#include "comm/device/commands_handler.hpp"
#include "comm/device/uart_adapter.hpp"
#include "comm/device/usb_adapter.hpp"
#include "mock/devices/comm_simulation_controller.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace vorn::testing {

using bytes_t = std::vector<std::byte>;
using namespace std::chrono_literals;

inline constexpr std::byte version_id{230};
inline constexpr std::byte read_id{200};

bytes_t random_bytes(std::mt19937& rng, size_t n);

class TransportDevice;

struct received_t {
    bytes_t packet;
    std::string via;  // "usb", "uart", "can" or "none"
    bool operator==(const received_t&) const = default;
};

class RecordingHandler final : public commands::CommandsHandler {
public:
    RecordingHandler(TransportDevice& device) : CommandsHandler(std::byte{21}), device_(device) {}

protected:
    void process_packet_impl(std::span<const std::byte> packet, PacketSender* sender) override;
    bool has_reply(std::byte id) const override { return id == version_id || id == read_id; }

private:
    TransportDevice& device_;
};

// The firmware's objects, one set per sim thread.
struct firmware_t {
    explicit firmware_t(TransportDevice& device, size_t can_buffers)
        : handler(device), can(handler, can_ring, std::span(can_buffers_storage).first(can_buffers)) {}

    RecordingHandler handler;
    ::comm::usb::USBAdapter usb{handler};
    ::comm::uart::UARTAdapter uart{handler};
    std::array<::comm::can::rx_can_frame_t, 64> can_ring{};
    std::array<::comm::can::multi_frame_rx_buffer_t, 16> can_buffers_storage{};
    ::comm::can::CANAdapter can;
};

struct transport_options_t {
    uint8_t can_node = 2;
    size_t can_buffers = 1;  // the actuator's count; a gateway has 16
};

class TransportDevice : public CommSimController {
public:
    explicit TransportDevice(std::string_view name, transport_options_t options = {});
    ~TransportDevice() override;

    void run_until_init_done() override;
    const std::string& usb_vid_pid() const override { return vid_pid_; }
    bool has_can() const override { return true; }
    bool has_usb() const override { return true; }
    bool has_uart() const override { return true; }
    void wait_messages_processed() override;
    void sim_thread_local_init_hook() override;

    // Runs `f` with the firmware of the current sim thread, on that thread,
    // and returns once it ran (the simulation runs meanwhile).
    void with_firmware(const std::function<void(firmware_t&)>& f);
    // The same, at the next step, without waiting.
    void post_to_firmware(std::function<void(firmware_t&)> f);

    std::vector<received_t> received() const;
    size_t num_received() const;
    void clear_received();
    void record(std::span<const std::byte> packet, PacketSender* sender);

    std::atomic<bool> echo{true};
    std::atomic<bool> ready{false};

    static firmware_t& firmware();

private:
    void firmware_main();

    const transport_options_t options_;
    const std::string vid_pid_ = "USB VID:PID=F055:F0BB";
    mutable std::mutex mutex_;
    std::vector<received_t> received_;  // guarded by mutex_
};

}  // namespace vorn::testing

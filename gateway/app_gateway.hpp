// The gateway firmware: one USB serial link to the host and the CAN bus to the
// actuators behind it.
//
// Packets for an actuator arrive from the host wrapped as [34, node, packet];
// the gateway unwraps them and sends the inner packet as CAN frames to that
// node. What actuators send back over CAN goes to the host wrapped as
// [34, source node, packet], except ScanBus replies [0, id], which pass
// unchanged (and the first of them selects the default destination). The
// gateway answers a few packets itself: its version text, its three
// configuration parameters (name, CAN node id, CAN bit rate), the bit-rate
// change of the whole bus, firmware download and install, reboots, and a small
// text shell. Packets of any other id go to the selected actuator, or are
// dropped while none is selected.
//
// Configuration: the live copy (gw_configuration) is read from the emulated
// EEPROM at start-up; pushes change it, and only a push with the store flag or
// a bit-rate change writes the stored image (40 bytes at virtual address
// 1000). Reads never change it.
//
// Malformed packets are dropped without stopping the gateway. From the host: a
// body read past its end or a parameter value cut short is answered
// [id, ERROR_CODE] when the id has a reply (commands::CommandsHandler), and a
// node id outside 1..127 or a bit-rate code above 7 is refused with status 1.
// From CAN: a ScanBus reply without its id, or a packet too long to wrap, is
// dropped and counted.
//
// Threads (fibers of the device's sim thread, switching only where they
// block): packets from USB on "usb::process", packets from CAN on
// "can::process", the receive time-out on "comm_reset_thread", start-up on the
// main thread. A packet is handled whole before the next, so the reply buffer
// and the configuration need no lock; flash and EEPROM work runs inside the
// firmware's system-lock scope.
#pragma once

#include "comm/device/can_adapter.hpp"
#include "comm/device/commands_handler.hpp"
#include "comm/device/usb_adapter.hpp"
#include "comm/records/gw_configuration.hpp"
#include "mc/storage/eeprom.hpp"
#include "mc/threads/looping_thread.hpp"
#include "mock/firmware.hpp"

#include "app_utils/thread_local_address.hpp"
#include "app_utils/units.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vorn::gateway {

class AppGateway final : public commands::CommandsHandler {
public:
    static constexpr size_t can_rx_ring_size = 128;
    static constexpr size_t can_rx_buffer_count = 16;
    static constexpr std::byte text_reply_id{21};
    // The longest CAN packet that still fits the wrapped form [34, node, packet].
    static constexpr size_t max_wrapped_packet = reply_buffer_size - 2;

    AppGateway();

    // Start-up: configuration from the EEPROM, both transports, the reset thread.
    void init();
    bool init_sequence_done() const { return init_done_; }

    void send_to_CAN(uint8_t dest, std::span<const std::byte> packet);
    // The text shell; true when the gateway handled the command itself.
    bool process_one_ascii_command(std::string_view text);

    // The configured name, or "vorn_gw-" and the 24 hex digits of the MCU's
    // unique id when none is configured.
    std::string_view get_name() const;
    second_t get_uptime() const;
    static bool is_valid_vorn_id(int id) { return id >= 1 && id <= 127; }
    static bool is_valid_baudrate(int code) { return code >= 0 && code <= 7; }

    comm::usb::USBAdapter& usb_adapter() { return usb_; }
    comm::can::CANAdapter& can_adapter() { return can_; }
    const gw_configuration& configuration() const { return configuration_; }
    int32_t selected_actuator() const { return selected_actuator_; }
    // CAN packets dropped because they could not be passed on.
    uint64_t dropped_can_packet_count() const { return dropped_can_packets_; }

protected:
    void process_packet_impl(std::span<const std::byte> packet, vorn::PacketSender* sender) override;
    bool has_reply(std::byte packet_id) const override;

private:
    void route_from_can(std::span<const std::byte> packet);
    void route_from_serial(std::span<const std::byte> packet, vorn::PacketSender* sender);
    void forward_to_selected(std::span<const std::byte> packet);
    void drop_can_packet(std::span<const std::byte> packet, const char* reason);

    void on_erase_new_app(vorn::PacketSender* sender);
    void on_write_new_app_data(std::span<const std::byte> packet, vorn::PacketSender* sender);
    void on_bootloader_install(std::span<const std::byte> packet, vorn::PacketSender* sender);
    void on_can_baudrate(std::span<const std::byte> packet, vorn::PacketSender* sender);
    void on_pull_single_param(std::span<const std::byte> packet, vorn::PacketSender* sender);
    void on_push_single_param(std::span<const std::byte> packet, vorn::PacketSender* sender);
    void send_version(vorn::PacketSender* sender);

    void reply_status(vorn::PacketSender* sender, std::byte id, std::byte status);
    void reply_i32(vorn::PacketSender* sender, std::byte id, int32_t value);
    // The stored configuration, or the defaults when it cannot be read.
    static gw_configuration read_stored_configuration();
    static eeprom::RetCode store_configuration(const gw_configuration& conf);

    void print_cpu_profile();
    void on_power_command(bool main);

    bool init_done_ = false;
    int32_t selected_actuator_ = -1;
    std::array<comm::can::rx_can_frame_t, can_rx_ring_size> can_rx_ring_{};
    std::array<comm::can::multi_frame_rx_buffer_t, can_rx_buffer_count> can_rx_buffers_{};
    commands::AsciiCommandParser parser_;
    gw_configuration configuration_{};
    comm::usb::USBAdapter usb_;
    comm::can::CANAdapter can_;
    // Binary replies and wrapped packets (the base keeps its own for text).
    std::array<std::byte, reply_buffer_size> packet_buffer_{};
    uint64_t dropped_can_packets_ = 0;
};

// "comm_reset_thread": the USB framing's receive time-out, ticked every 1 ms.
class comm_reset_thread_t final : public PeriodicThread {
public:
    comm_reset_thread_t() : PeriodicThread("comm_reset_thread", 1000) {}
    void run_inside_loop() override;
};

// The device's gateway, built on the heap on its first use on the sim thread
// and freed when that thread ends: in the thread-local block its 21 KB would
// be allocated and cleared for every thread that touches the firmware's
// thread-locals.
APP_MODULE_LOCAL extern thread_local const std::unique_ptr<AppGateway> appGateway;
APP_MODULE_LOCAL extern thread_local comm_reset_thread_t comm_reset_thread;

}  // namespace vorn::gateway

// The communication side of a simulated device: a simulation that runs the
// device's firmware on its own sim thread, joined to the world by links that
// plug and unplug — USB and UART byte pipes and a simulated CAN bus — also
// across simulated reboots. Abstract: the simulated actuator and gateway
// derive from it and supply the firmware and the device-specific operations.
//
// It offers:
// - MockCommInterface, through which the host's simulated port reaches the
//   device: plug state, byte counts, reading and writing;
// - a harness packet endpoint: everything the firmware transmits on USB or
//   UART is decoded into packets and logged (the newest packets of each log,
//   as a ring: a device that runs for hours must not fill the memory with
//   them); tests frame packets into the device without a host client;
// - the reboot filter: a vorn::reboot_exception_t thrown through the firmware
//   is counted and restarts it on a fresh sim thread, with the same links
//   plugged;
// - the CAN side: the device's bus, the firmware adapter's attachment to it,
//   and the harness's own CAN adapter that reads the bus history.
//
// Threads:
// - The sim thread: firmware fibers (process_byte, process_impl, reading the
//   host-to-device pipes), injected tasks (on_plug/on_unplug of the USB
//   reader, CAN node loops), the thread-local hooks and filter_out_error.
// - Host threads: MockCommInterface (the host port's reader and senders), the
//   plug operations, the harness operations, the logs.
// - The link slots (the addresses of the current sim thread's link pointers)
//   are guarded by links_mutex_, which the hooks take while they switch them
//   and every host-side operation takes while it reads or writes a link, so
//   a reboot never leaves a host thread writing into an ended thread's
//   variables. The link pointers themselves are atomics (link_ports.hpp).
// - The payload logs and the CAN packet list are guarded by logs_mutex_.
// - A host writer that waits for room in a pipe holds no lock of the device:
//   an unplug ends its wait (wake_writers) and it finds the link unplugged.
// Locks, in the order they nest: the simulation's control lock (held by the
// kernel around the init hook), links_mutex_, then a CAN bus's mutex or the
// simulation's task lock; logs_mutex_ and the pipe mutexes are leaves.
#pragma once

#include "comm/packet_handler.hpp"
#include "comm/vorn_enums.hpp"
#include "mock/devices/can_bus.hpp"
#include "mock/devices/link_ports.hpp"
#include "mock/devices/mock_connection.hpp"
#include "mock/devices/sim_can_adapter.hpp"
#include "mock/reboot_exception.hpp"
#include "mock/simulation_controller.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The device as the host's simulated serial port sees it.
class MockCommInterface {
public:
    // Host-to-device bytes, in order, as far as the link's pipe takes them
    // within `room_wait` of real time (a frame written at once goes in whole
    // or not at all); `taken` is their count. False while the link is
    // unplugged: the bytes not taken by then are dropped.
    virtual bool receive_bytes(ConnectionType type, std::span<const std::byte> bytes, size_t& taken,
                               std::chrono::milliseconds room_wait) = 0;
    // The host closed the link: what it left behind goes, the bytes the
    // firmware has not read yet and the device's bytes the host has not read.
    virtual void discard_host_link(ConnectionType type) = 0;
    // The count of device-to-host bytes; false while the link is unplugged.
    virtual bool available_bytes(ConnectionType type, size_t& count) const = 0;
    // Moves queued device-to-host bytes into the buffer and shrinks it to the
    // count; false while the link is unplugged.
    virtual bool pop_bytes(ConnectionType type, std::span<std::byte>& buffer) = 0;
    virtual bool has_serial(ConnectionType type) const = 0;
    virtual bool is_plugged(ConnectionType type) const = 0;
    virtual void plug(ConnectionType type) = 0;
    virtual void unplug(ConnectionType type) = 0;

protected:
    ~MockCommInterface() = default;
};

class CommSimController : public SimulationController,
                          public BufferedPacketHandler<512>,
                          public PacketProcessor,
                          public MockCommInterface {
public:
    using payload_t = std::vector<std::byte>;

    static constexpr size_t can_rx_ring_size = 512;
    static constexpr size_t can_rx_buffers = 16;
    static constexpr ::comm::can::ControllerID harness_can_node_id = 1;
    // The longest a wait for the firmware to take in the host's bytes may run.
    static constexpr microseconds default_input_wait_limit{2'000'000};
    // The packets each payload log keeps, the newest.
    static constexpr size_t payload_log_capacity = 2000;

    CommSimController(std::function<void()> firmware_main, std::string_view name);
    ~CommSimController() override;

    // --- device-specific -------------------------------------------------
    // Runs the firmware to the end of its start-up; the default does nothing.
    virtual void run_until_init_done() {}
    virtual const std::string& usb_vid_pid() const = 0;
    virtual bool has_can() const { return false; }
    virtual bool has_usb() const { return false; }
    virtual bool has_uart() const { return false; }
    // Runs the simulation until the device has taken in and processed what
    // the host sent (see run_until_input_processed).
    virtual void wait_messages_processed() = 0;

    // --- MockCommInterface -------------------------------------------------
    bool has_serial(ConnectionType type) const override;
    bool is_plugged(ConnectionType type) const override;
    void plug(ConnectionType type) override;
    void unplug(ConnectionType type) override;
    bool receive_bytes(ConnectionType type, std::span<const std::byte> bytes, size_t& taken,
                       std::chrono::milliseconds room_wait) override;
    void discard_host_link(ConnectionType type) override;
    // The harness's write: every byte now, or "... pipe is full" raised (a
    // harness that outruns the firmware by a whole pipe has lost its way);
    // false while the link is unplugged.
    bool receive_bytes(ConnectionType type, std::span<const std::byte> bytes);
    bool available_bytes(ConnectionType type, size_t& count) const override;
    bool pop_bytes(ConnectionType type, std::span<std::byte>& buffer) override;

    // --- links ---------------------------------------------------------------
    // Raise "sim init not done" before the first sim-thread start and between
    // the hooks of a reboot.
    bool is_usb_plugged() const;
    bool is_uart_plugged() const;
    void plug_usb();
    void plug_uart();
    void unplug_usb();
    void unplug_uart();
    // Brings a new device into service: start-up, the link plugged, real-time
    // tracking set, the simulation resumed with its pause conditions cleared;
    // all in one run turn.
    void init_mock_sim(bool track_real_time, const ConnectionType* link);

    // --- CAN -------------------------------------------------------------------
    std::shared_ptr<::comm::can::CANBus> get_can_bus() const;
    // An empty pointer makes a new bus. Raises "can bus already set".
    void set_can_bus(std::shared_ptr<::comm::can::CANBus> bus);
    void set_can_bus_from(const CommSimController& other);
    bool is_can_plugged() const;
    void plug_can();
    void unplug_can();
    // Takes the firmware's adapter off the bus, if it is on it.
    void remove_from_can_bus();
    // Drains the bus history through the harness adapter; a no-op while CAN is
    // unplugged.
    void process_can();
    // A copy of the packets the harness adapter completed, oldest first.
    std::vector<payload_t> received_can_packets() const;
    SimCANAdapter& harness_can_adapter() { return can_adapter; }
    void process_packet(std::span<const std::byte> packet, PacketSender* sender) override;

    // --- harness packet endpoint -------------------------------------------
    void process_byte(std::byte b) override;
    void process_impl(const std::byte* data, size_t size) override;
    void send_impl(const std::byte* data, size_t size) override;
    bool receive_bytes_serial(std::span<const std::byte> bytes);
    void send_to_vorn_USB(std::span<const std::byte> payload, bool wait);
    void send_to_vorn_UART(std::span<const std::byte> payload, bool wait);
    payload_t pop_sent_usb_payloads();
    payload_t pop_received_usb_payloads();
    payload_t pop_received_uart_payloads();
    size_t num_sent_usb_payloads() const;
    size_t num_received_usb_payloads() const;
    size_t num_received_uart_payloads() const;
    void clear_sent_usb_payloads();
    void clear_received_usb_payloads();

    // --- reboots and statistics --------------------------------------------
    size_t num_reboots() const { return reboot_count.load(); }
    // Runs until `n` reboots and the start-up after them are done; one run turn.
    void wait_num_reboots(size_t n);
    void print_comm_status() const;
    void validate_comm_stats() const;

    // --- kernel hooks ------------------------------------------------------
    void sim_thread_local_init_hook() override;
    void sim_thread_local_deinit_hook() override;
    bool filter_out_error(const std::exception_ptr& error) override;
    virtual void on_reboot_exception(const reboot_exception_t& error);

    // Stops the simulation; an error it held is written to the error stream
    // instead of being raised, so destructors and registry removals can call it.
    void stop_and_log_error() noexcept;
    // stop_and_log_error, then the links go too: a later start plugs none of
    // them again. The firmware ends before its links do, so a set-up taken
    // apart never shows it a cable pulled while it runs: it would warn of an
    // unplug that nobody made.
    void stop_and_unplug() noexcept;
    // Ends the device for good, as its last holder lets go: it counts as shut
    // down from the start, so that a host whose link goes with it can tell the
    // set-up's end from a cable pulled; then end_for_good.
    void shut_down() noexcept;
    bool is_shut_down() const { return shut_down_begun.load(); }

protected:
    // stop_and_log_error; a device that serves others (a gateway) takes them
    // down with it.
    virtual void end_for_good() noexcept { stop_and_log_error(); }

    // For wait_messages_processed: runs the simulation until every host-to-
    // device pipe whose link is plugged and offered is empty and
    // `firmware_done` holds, at most `limit` of simulated time. A pipe of an
    // unplugged or absent link is served by no reader and is not waited for.
    // Raises "no serial connection found" when no link is served, and an error
    // naming the device when the limit passes first.
    void run_until_input_processed(const std::function<bool()>& firmware_done,
                                   microseconds limit = default_input_wait_limit);

    // The harness's CAN receive storage, then the adapter over it.
    std::array<::comm::can::rx_can_frame_t, can_rx_ring_size> can_rx_ring{};
    std::array<::comm::can::multi_frame_rx_buffer_t, can_rx_buffers> can_rx_buffers_storage{};
    std::atomic<size_t> reboot_count{0};
    std::atomic<bool> shut_down_begun{false};
    mock::MockConnection usb_host_to_device;
    mock::MockConnection uart_host_to_device;
    mock::MockConnection device_to_host;

private:
    template <class T>
    using slot_t = mock::link_ptr<T>*;

    // One link of the device as the operations on a ConnectionType reach it.
    struct link_t {
        ConnectionType type;
        // The operation names of its log lines.
        std::string_view plug_name;
        std::string_view unplug_name;
        bool (CommSimController::*offered)() const;
        // The host-to-device pipe of a serial link; null for CAN.
        mock::MockConnection CommSimController::*host_pipe;
        // With links_mutex_ held; plug and unplug raise "sim init not done"
        // while the link's slot is unknown.
        bool (CommSimController::*plugged_locked)() const;
        void (CommSimController::*plug_locked)();
        void (CommSimController::*unplug_locked)();
        bool CommSimController::*was_plugged;
    };
    // USB, UART and CAN, in ConnectionType order, which is also the order in
    // which a new sim thread plugs again what was plugged.
    static std::span<const link_t> links();
    // Null for a value that names no link.
    static const link_t* find_link(ConnectionType type);

    void log_link_operation(std::string_view operation) const;
    bool usb_plugged_locked() const;
    bool uart_plugged_locked() const;
    bool can_plugged_locked() const;
    void plug_usb_locked();
    void plug_uart_locked();
    void plug_can_locked();
    void unplug_usb_locked();
    void unplug_uart_locked();
    void unplug_can_locked();
    void remove_from_can_bus_locked();
    payload_t pop_log(std::deque<payload_t>& log);
    // With logs_mutex_ held: appends, forgetting the oldest packet when full.
    static void log_payload(std::deque<payload_t>& log, std::span<const std::byte> payload);
    // With links_mutex_ held: the host-to-device pipe of a plugged link, null
    // when it is unplugged; raises for a plugged CAN link.
    mock::MockConnection* host_pipe_locked(ConnectionType type);
    void send_logged(std::deque<payload_t>& log, std::span<const std::byte> payload, bool wait);

    mutable std::mutex links_mutex_;
    slot_t<HybridThread> usb_reader_slot = nullptr;                   // guarded by links_mutex_
    slot_t<mock::serial_pipe_port_t> usb_connection_slot = nullptr;   // guarded by links_mutex_
    slot_t<mock::serial_pipe_port_t> uart_connection_slot = nullptr;  // guarded by links_mutex_
    bool usb_was_plugged = false;                                     // guarded by links_mutex_
    bool uart_was_plugged = false;                                    // guarded by links_mutex_
    bool can_was_plugged = false;                                     // guarded by links_mutex_

    mutable std::mutex logs_mutex_;
    std::deque<payload_t> sent_usb_payloads;       // guarded by logs_mutex_
    std::deque<payload_t> received_usb_payloads;   // guarded by logs_mutex_
    std::deque<payload_t> received_uart_payloads;  // guarded by logs_mutex_

    SimCANAdapter can_adapter;
    std::shared_ptr<::comm::can::CANBus> can_bus;                            // guarded by links_mutex_ once set
    slot_t<::comm::can::bus_port_t> plugged_can_bus_slot = nullptr;          // guarded by links_mutex_
    slot_t<::comm::can::BusAdapter> initialized_can_adapter_slot = nullptr;  // guarded by links_mutex_
    std::vector<payload_t> can_packets;                                      // guarded by logs_mutex_
};

}  // namespace vorn

#pragma once
// vorn::SerialPacketHandler: the asynchronous host endpoint on one serial port.
//
// It supplies the endpoint's link hooks over a SerialConnWrapper (real port or mock port)
// and adds, on top:
//   - port listing (listSerialPorts), mock ports included;
//   - a version-checked connect: the device must answer pull_version within 200 ms with a
//     text that begins with one of the accepted prefixes; without a port name every
//     listed port is tried in turn;
//   - a probe of every listed port (scan_vorn_serial);
//   - text commands and their reply lines, each device's one at a time (its text turn).
// This class accepts any device and reads no version; a derived class (the hub) supplies
// the version request, the accepted prefixes, the wrap id of node-addressed text commands
// and the vendor filter of port listing.
//
// States: closed; open but not checked (inside a connect, or after a serial I/O error of
// a connect); connected (open and version accepted). A failed version check leaves the
// requested port name in place, so that a later connect or auto-connect tries the same
// port again and never a different one.
//
// Threads and locks: connect, disconnect and scan run under the endpoint's connect lock
// (recursive), which guards port_name, connected_version and latest_serial_scan; the
// getters returning references are meant for the thread that connects. send_impl (one
// whole frame per call) runs under the endpoint's send lock, read_once_impl and
// wait_readable_impl on the endpoint's reader thread; all use the connection, which
// serialises itself against open and close. Text commands and pops of one reply
// identifier take that identifier's text turn (a HostTurn), in the order they came; the
// turn is taken inside any lock of the caller's (a client's transfer turn) and holds no
// lock of the endpoint.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <serial.h>

#include "client/serial_conn.hpp"
#include "comm/host_turn.hpp"
#include "comm/packet_handler_async.hpp"

namespace vorn {

/// The serial library's ports without ST-Link probes and ports without hardware id ("n/a"),
/// and, with a non-empty filter, only those whose upper-cased hardware id contains it.
std::vector<PortInfo> filter_serial_ports(const std::vector<serial::PortInfo>& ports, std::string_view filter);

/// filter_serial_ports over the ports of this machine, then every mock port (unfiltered).
std::vector<PortInfo> listSerialPorts(std::string_view filter);

class SerialPacketHandler : public AsyncPacketHandler {
public:
    /// The result of probing one port.
    struct port_info_t {
        std::string port_name;
        std::string info;  // the device's version text, or one of the texts below
        bool recognized = false;
    };

    static constexpr std::string_view skipped_version_check = "<skipped version check>";
    static constexpr std::string_view unrecognized_port = "unrecognized serial port";
    static constexpr std::string_view no_device_found = "no Vorn found";
    static constexpr milliseconds version_check_timeout{200};
    /// The read time-out is how long the reader's idle pass waits for a real port to
    /// become readable; reads themselves only take the bytes that are there.
    static constexpr uint32_t read_timeout_ms = 1;
    static constexpr uint32_t write_timeout_ms = 50;

    /// Opens nothing. `wrap_id` goes in front of a text command addressed to a node.
    SerialPacketHandler(uint8_t wrap_id, receive_func_t on_receive);
    /// Disconnects (closing the port).
    ~SerialPacketHandler() override;

    // --- what a derived class supplies ---
    /// The accepted version prefixes, alternatives separated by '|'; empty: no check.
    virtual std::string_view get_app_version_prefix() const { return {}; }
    /// The connected device's version text; this class asks nothing and returns "".
    virtual std::string pull_version(milliseconds timeout);
    std::string pull_version() { return pull_version(default_reply_timeout); }

    // --- settings and queries ---
    void set_usb_vendor_id(std::string_view filter);
    const std::string& get_usb_vendor_id() const { return usb_vendor_id; }
    /// Raises "disconnect before changing port name" while connected.
    void set_port_name(std::string name);
    const std::string& get_port_name() const { return port_name; }
    const std::string& get_connected_version() const { return connected_version; }
    const std::vector<port_info_t>& get_latest_serial_scan() const { return latest_serial_scan; }
    bool is_serial_connected() const;
    bool is_connected() const override;
    bool do_read() const override;

    // --- connecting ---
    using AsyncPacketHandler::connect;
    /// Connects to `port` (every listed port in turn when empty).
    bool connect(std::string_view port);
    /// Opens `port` and checks the version against `prefix`. False when the version does
    /// not match (disconnected, nothing raised), or, unless `throw_on_failure`, when no
    /// version reply came in time or the port raised a serial I/O error; those two raise
    /// app_utils::Exception otherwise. Other errors of the port reach the caller.
    bool connect_with_version_check(std::string_view port, std::string_view prefix, bool throw_on_failure);
    /// The same for every listed port in turn; true at the first success.
    bool connect_with_version_check(std::string_view prefix);
    /// Probes every listed port; without `force` a port already in the last scan keeps
    /// its entry. A live connection is stopped before the probes and restored after them.
    virtual const std::vector<port_info_t>& scan_vorn_serial(bool force);

    // --- text commands ---
    /// Sends [packet_id, text, 0] (node < 0) or [wrap_id, node, packet_id, text, 0] and
    /// collects the reply lines, in the text turn of the reply identifier: one command
    /// of a device at a time, in the order they came. Replies queued before the command
    /// goes out are dropped (they answer an older one). The time-out counts from the send
    /// and governs the wait for the first reply line, by the endpoint's rules; further
    /// lines are taken as long as more are read 10 ms after the last ones taken (in a
    /// reader pass begun after those 10 ms).
    /// A time-out of 0 only sends (in the turn, so never amid another's reply).
    std::vector<std::string> send_ascii_command(std::string_view text, milliseconds timeout, uint8_t packet_id,
                                                int node);
    /// The lines of the queued packets of one reply identifier, oldest first; in the
    /// identifier's text turn, so never the lines of a command still collecting them.
    std::vector<std::string> pop_ascii_command_replies(int reply_id);
    /// The gap after the last reply line taken that ends a text command's collection.
    static constexpr milliseconds text_line_gap{10};

    // --- endpoint hooks ---
    void send_impl(const std::byte* data, size_t size) override;
    /// Raises what the reader kept, except serial I/O errors (the reader has closed the
    /// link already); nothing while an exception is propagating.
    void process_background_thread_exception() override;

protected:
    bool connect_impl() override;
    void disconnect_impl() override;
    bool read_once_impl(bytes_t& buffer) override;
    /// A real port is waited on for its bytes; a mock port sleeps on the clock.
    bool wait_readable_impl(microseconds limit) override;

    uint8_t get_wrap_id() const { return wrap_id; }

private:
    bool open_and_check(std::string_view prefix);
    bool version_accepted(std::string_view version, std::string_view prefix) const;
    HostTurn& text_turn(int reply_id);

    const uint8_t wrap_id;
    std::atomic<bool> version_checked{false};
    std::string port_name;
    std::string connected_version;
    std::vector<port_info_t> latest_serial_scan;
    std::unique_ptr<SerialConnInterface> connection;
    std::string usb_vendor_id;
    std::mutex text_turns_mutex;                          // leaf lock: guards text_turns
    std::map<int, std::unique_ptr<HostTurn>> text_turns;  // by reply identifier; never erased
};

}  // namespace vorn

#include "client/serial_packet_handler.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/string_utils.hpp"
#include "client/common/reply.hpp"

namespace vorn {

namespace strutils = app_utils::strutils;

std::vector<PortInfo> filter_serial_ports(const std::vector<serial::PortInfo>& ports, std::string_view filter) {
    std::vector<PortInfo> kept;
    for (const auto& port : ports) {
        if (strutils::contains(port.description, "STLink") || strutils::contains(port.hardware_id, "n/a")) continue;
        if (!filter.empty() && !strutils::contains(strutils::toUpper(port.hardware_id), filter)) continue;
        kept.push_back({port.port, port.description, port.hardware_id});
    }
    return kept;
}

std::vector<PortInfo> listSerialPorts(std::string_view filter) {
    std::vector<PortInfo> ports = filter_serial_ports(serial::list_ports(), filter);
    if (const auto directory = get_mock_port_directory()) directory->inject_ports(ports);
    return ports;
}

// --- construction ---------------------------------------------------------------------------

SerialPacketHandler::SerialPacketHandler(uint8_t wrap_id, receive_func_t on_receive)
    : AsyncPacketHandler(std::move(on_receive)), wrap_id(wrap_id), connection(std::make_unique<SerialConnWrapper>()) {
    connection->setTimeout(read_timeout_ms, write_timeout_ms);
}

SerialPacketHandler::~SerialPacketHandler() {
    try {
        disconnect(true);
    } catch (const std::exception& e) {
        app_utils::BlockIndent(app_utils::make_string("closing", port_name, "failed:", e.what()), false);
    }
}

std::string SerialPacketHandler::pull_version(milliseconds) { return {}; }

// --- settings and queries --------------------------------------------------------------------

void SerialPacketHandler::set_usb_vendor_id(std::string_view filter) {
    auto lock = get_connect_lock(false);
    usb_vendor_id = filter;
}

void SerialPacketHandler::set_port_name(std::string name) {
    auto lock = get_connect_lock(false);
    if (is_connected()) APP_THROW(app_utils::Exception, "disconnect before changing port name");
    port_name = std::move(name);
}

bool SerialPacketHandler::is_serial_connected() const { return connection && connection->isOpen(); }

bool SerialPacketHandler::is_connected() const { return is_serial_connected() && version_checked.load(); }

bool SerialPacketHandler::do_read() const { return is_serial_connected(); }

// --- connecting ----------------------------------------------------------------------------------

bool SerialPacketHandler::connect(std::string_view port) {
    auto lock = get_connect_lock(false);
    port_name = port;
    return AsyncPacketHandler::connect();
}

bool SerialPacketHandler::connect_impl() {
    // A connect on a live link starts it anew; auto-connect stays as the user set it.
    if (is_connected()) disconnect(false);
    const std::string_view prefix = get_app_version_prefix();
    if (!port_name.empty()) {
        // The port stays requested: a later connect tries it again, never another port.
        const std::string port = port_name;
        if (!connect_with_version_check(port, prefix, true))
            APP_THROW(app_utils::Exception, "No", prefix, "device found on", port, "at", time_since_start());
    } else if (!connect_with_version_check(prefix)) {
        return false;
    }
    version_checked = true;
    return true;
}

void SerialPacketHandler::disconnect_impl() {
    version_checked = false;
    connected_version.clear();
    if (connection->isOpen()) connection->close();
}

bool SerialPacketHandler::version_accepted(std::string_view version, std::string_view prefix) const {
    const auto alternatives = strutils::split('|', prefix, true);
    return std::any_of(alternatives.begin(), alternatives.end(),
                       [&](std::string_view alternative) { return version.starts_with(alternative); });
}

bool SerialPacketHandler::connect_with_version_check(std::string_view port, std::string_view prefix,
                                                     bool throw_on_failure) {
    auto lock = get_connect_lock(false);
    port_name = port;
    std::string failure;
    try {
        close_link_if_lost();
        // A live link is taken down whole: its reader must not read a port being closed.
        if (connection->isOpen()) disconnect(false);
        connection->setPort(port_name);
        std::shared_ptr<const TimeSourceInterface> own_clock;
        try {
            connection->open();
        } catch (const NewTimeSourceException& e) {
            own_clock = e.time_source;
        }
        // A simulated set-up paced to real time may fall behind this clock: its waits
        // give it its time. Its clocks also say which clock the link follows as pacing
        // is switched: set first, so that the clock set next is read through them.
        set_device_clocks(connection->device_clocks());
        // A simulation that runs on its own clock: every wait of this link follows it.
        if (own_clock) set_time_source(std::move(own_clock));
        start_background_thread_if_needed(true);

        std::string version(skipped_version_check);
        if (!prefix.empty()) {
            version = pull_version(version_check_timeout);
            if (!version_accepted(version, prefix)) {
                disconnect(false);
                log(__PRETTY_FUNCTION__, port, "has no", prefix, ":", version);
                return false;
            }
            connected_version = version;
        }
        log(__PRETTY_FUNCTION__, version, "connected successfully to", port);
        if (latest_serial_scan.empty()) latest_serial_scan.push_back({port_name, version, true});
        return true;
    } catch (const TimeoutException&) {
        disconnect(false);
        failure = app_utils::make_string(port, "has no", prefix, "(timed-out)");
    } catch (const serial::IOException& e) {
        failure = app_utils::make_string(port, ": ", strutils::lastLine(e.what()));
    }
    log(__PRETTY_FUNCTION__, failure);
    if (throw_on_failure) APP_THROW(app_utils::Exception, failure);
    return false;
}

bool SerialPacketHandler::connect_with_version_check(std::string_view prefix) {
    auto lock = get_connect_lock(false);
    const std::string requested = port_name;
    for (const PortInfo& port : listSerialPorts(usb_vendor_id))
        if (connect_with_version_check(port.name, prefix, false)) return true;
    port_name = requested;
    return false;
}

const std::vector<SerialPacketHandler::port_info_t>& SerialPacketHandler::scan_vorn_serial(bool force) {
    auto lock = get_connect_lock(false);
    const std::string requested = port_name;
    const std::string live_port = is_connected() ? port_name : std::string();
    const std::string live_version = connected_version;
    // The probes take the connection over: the live link's reader, polling and heartbeat
    // stop before its port is closed, and the link comes back after the probes.
    if (!live_port.empty()) disconnect(false);

    const std::string_view prefix = get_app_version_prefix();
    std::vector<port_info_t> result;
    for (const PortInfo& port : listSerialPorts(usb_vendor_id)) {
        const auto known = std::find_if(latest_serial_scan.begin(), latest_serial_scan.end(),
                                        [&](const port_info_t& entry) { return entry.port_name == port.name; });
        if (!force && known != latest_serial_scan.end()) {
            result.push_back(*known);
        } else if (!live_port.empty() && port.name == live_port) {
            result.push_back({port.name, live_version, true});
        } else if (connect_with_version_check(port.name, prefix, false)) {
            result.push_back({port.name, connected_version, true});
            disconnect(false);
        } else if (connect_with_version_check(prefix)) {
            result.push_back({port.name, std::string(unrecognized_port), false});
            disconnect(false);
        } else {
            result.push_back({port.name, std::string(no_device_found), false});
        }
    }
    port_name = requested;
    if (!live_port.empty()) connect(live_port);
    latest_serial_scan = std::move(result);
    return latest_serial_scan;
}

// --- the link ----------------------------------------------------------------------------------------

void SerialPacketHandler::send_impl(const std::byte* data, size_t size) {
    if (!is_serial_connected()) APP_THROW(app_utils::Exception, "Client is not connected - please connect first");
    const std::span<const std::byte> bytes(data, size);
    const size_t written = connection->write(bytes);
    if (written != size) APP_THROW(app_utils::Exception, "not all bytes written:", written, "vs", size, "for:", bytes);
}

bool SerialPacketHandler::read_once_impl(bytes_t& buffer) {
    const size_t available = connection->available();
    if (available == 0) return false;
    buffer.resize(available);
    buffer.resize(connection->read(buffer));
    return !buffer.empty();
}

bool SerialPacketHandler::wait_readable_impl(microseconds limit) {
    static_assert(std::chrono::milliseconds(read_timeout_ms) == idle_step,
                  "a real port's wait must last an idle pass, no more");
    switch (connection->waitReadable()) {
        case SerialConnInterface::ReadWait::readable:
            return true;
        case SerialConnInterface::ReadWait::quiet:
            return false;
        case SerialConnInterface::ReadWait::not_waited:
            break;
    }
    return AsyncPacketHandler::wait_readable_impl(limit);
}

void SerialPacketHandler::process_background_thread_exception() {
    if (std::uncaught_exceptions() > 0) return;
    try {
        AsyncPacketHandler::process_background_thread_exception();
    } catch (const serial::IOException&) {
        // The reader has closed the link already; the caller learns it from the link.
    }
}

// --- text commands ----------------------------------------------------------------------------------

HostTurn& SerialPacketHandler::text_turn(int reply_id) {
    std::lock_guard lock(text_turns_mutex);
    std::unique_ptr<HostTurn>& turn = text_turns[reply_id];
    if (!turn) turn = std::make_unique<HostTurn>();
    return *turn;
}

// A text reply carries no mark of its command and may come in several packets: only the
// order tells whose it is. So the commands of one device take its text turn and run one
// at a time, each taking the lines that came after it went out and before the next one
// did. Whatever is queued under the identifier when a command goes out (the late reply of
// one that timed out, the lines of a command sent with a time-out of 0, a log line) was
// read before the command was sent and answers something older: the send drops it (the
// endpoint drops what no caller in line can claim, and under the turn no text command is
// in line). It was left for pop_ascii_command_replies until then. A late reply that
// comes only after the next command went out cannot be told from that command's own:
// nothing in it says it is late.
std::vector<std::string> SerialPacketHandler::send_ascii_command(std::string_view text, milliseconds timeout,
                                                                 uint8_t packet_id, int node) {
    bytes_t request;
    request.reserve(text.size() + 4);
    if (node >= 0) {
        request.push_back(std::byte{wrap_id});
        request.push_back(static_cast<std::byte>(node & 0xFF));
    }
    request.push_back(std::byte{packet_id});
    for (const char c : text)
        request.push_back(static_cast<std::byte>(c));
    request.push_back(std::byte{0});

    packet_view_t view = request;
    const int reply_id = to_reply_identifier(view, false);
    const HostTurn::Scope turn(text_turn(reply_id));
    if (timeout == timeout.zero()) {
        send_bytes(request);
        return {};
    }
    std::vector<std::string> lines;
    auto take = [&lines](const bytes_t& reply) {
        if (reply.size() > 1) lines.push_back(reply_text(reply));
    };
    // The time-out counts from the send, not from when the turn came.
    const bytes_t first = send_bytes_wait_reply(request, &reply_id, timeout);
    if (first.empty()) return lines;  // a negative time-out ended quietly
    take(first);
    // The rest of the reply comes in one burst: what is read a short gap after the last
    // lines taken, on the real clock. A reader that the machine held back in the gap has
    // not read what came in it: what a reader pass begun after the gap brings counts too.
    for (;;) {
        std::this_thread::sleep_for(text_line_gap);
        bytes_t reply = wait_for_reply(reply_id, milliseconds::zero());
        if (reply.empty()) break;
        do {
            take(reply);
        } while (pop_received_queue(reply_id, reply));
    }
    return lines;
}

std::vector<std::string> SerialPacketHandler::pop_ascii_command_replies(int reply_id) {
    const HostTurn::Scope turn(text_turn(reply_id));
    std::vector<std::string> lines;
    bytes_t packet;
    while (pop_received_queue(reply_id, packet))
        lines.push_back(reply_text(packet));
    return lines;
}

}  // namespace vorn

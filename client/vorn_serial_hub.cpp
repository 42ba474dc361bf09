#include "client/vorn_serial_hub.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/scope_exit.hpp"
#include "app_utils/serial_buffer.hpp"
#include "client/common/reply.hpp"
#include "client/vorn_client.hpp"
#include "comm/packet_handler.hpp"

namespace vorn {

namespace {

constexpr std::string_view version_prefixes = "vorn_mc|vorn_gw|vorn_gateway";
constexpr std::string_view direct_actuator_prefix = "vorn_mc";

}  // namespace

// --- construction -----------------------------------------------------------------------------

VornSerialHub::VornSerialHub(const std::string& port_name)
    : SerialPacketHandler(gateway_wrap_id, {}),
      updater([this](std::span<const std::byte> bytes) { send_bytes(bytes); },
              [this](std::span<const std::byte> bytes, milliseconds timeout) {
                  return send_bytes_wait_reply(bytes, timeout);
              }) {
    set_usb_vendor_id(make_vendor_id_prefix(vendor_id));
    set_port_name(port_name);
    setOnReceive([this](packet_view_t packet) { return route_received_packet(*this, packet); });
}

VornSerialHub::~VornSerialHub() {
    // The reader and polling threads use the registry and the updater's owner: stop them
    // before any member goes.
    setOnReceive({});
    try {
        deactivate_state_polling();
        stop_heartbeat();
        disconnect(true);
    } catch (const std::exception& e) {
        app_utils::BlockIndent(app_utils::make_string("closing", get_port_name(), "failed:", e.what()), false);
    }
}

std::vector<PortInfo> VornSerialHub::list_vorn_ports() { return listSerialPorts(make_vendor_id_prefix(vendor_id)); }

// --- sending ------------------------------------------------------------------------------------

AsyncPacketHandler::bytes_t VornSerialHub::make_message_buffer(uint8_t node) const {
    if (has_direct_vorn_mc_connection()) return {};
    return {std::byte{gateway_wrap_id}, std::byte{node}};
}

AsyncPacketHandler::bytes_t VornSerialHub::wrap_message(uint8_t node, packet_view_t request) const {
    check_device_known();
    bytes_t message = make_message_buffer(node);
    message.insert(message.end(), request.begin(), request.end());
    return message;
}

AsyncPacketHandler::bytes_t VornSerialHub::send_packet_wait_reply(uint8_t node, packet_view_t request,
                                                                  const int* reply_id, milliseconds timeout) {
    return send_bytes_wait_reply(wrap_message(node, request), reply_id, timeout);
}

AsyncPacketHandler::bytes_t VornSerialHub::send_packet_wait_reply(uint8_t node, packet_view_t request,
                                                                  milliseconds timeout) {
    return send_packet_wait_reply(node, request, nullptr, timeout);
}

void VornSerialHub::validate_message_pre_send(packet_view_t message) const {
    if (message.size() > max_message_size)
        APP_THROW(app_utils::Exception, "message (size:", message.size(),
                  ") would overflow the rx buffer of size. It must not exceed", max_message_size);
}

// --- replies and routing -----------------------------------------------------------------------------

int VornSerialHub::to_reply_identifier(packet_view_t& packet, bool consume) const {
    if (packet.empty()) APP_THROW(app_utils::Exception);
    const auto first = std::to_integer<uint8_t>(packet[0]);
    if (first != gateway_wrap_id || packet.size() < 3) return first;
    const int id = make_reply_id(std::to_integer<uint8_t>(packet[1]), std::to_integer<uint8_t>(packet[2]));
    if (consume) packet = packet.subspan(2);
    return id;
}

std::string VornSerialHub::packet_id_to_str(uint8_t id) const {
    return std::string(enumatic::to_string(static_cast<VornPacketID>(id)));
}

size_t VornSerialHub::received_queue_size(VornPacketID id) const {
    return received_queue_size(make_reply_id(0, static_cast<uint8_t>(id)));
}

VornClient* VornSerialHub::find_routing_client(uint8_t source) {
    // Called with registry_mutex held.
    if (const auto it = clients.find(source); it != clients.end()) return it->second;
    if (source == 0 && !clients.empty()) return clients.begin()->second;
    return nullptr;
}

void VornSerialHub::acquire_client(VornClient* client) { ++clients_in_use[client]; }

void VornSerialHub::release_client(VornClient* client) {
    std::lock_guard lock(registry_mutex);
    if (const auto it = clients_in_use.find(client); it != clients_in_use.end() && --it->second == 0) {
        clients_in_use.erase(it);
        registry_cv.notify_all();
    }
}

bool route_received_packet(VornSerialHub& hub, std::span<const std::byte> packet) {
    std::span<const std::byte> inner = packet;
    const int id = hub.to_reply_identifier(inner, true);
    VornClient* client;
    {
        std::lock_guard lock(hub.registry_mutex);
        client = hub.find_routing_client(static_cast<uint8_t>(hub.extract_source_id(id)));
        if (!client) return false;
        hub.acquire_client(client);
    }
    struct release_t {
        VornSerialHub& hub;
        VornClient* client;
        ~release_t() { hub.release_client(client); }
    } release{hub, client};
    return client->packet_reception_filter(inner);
}

// --- version and kind of device ---------------------------------------------------------------------------

std::string_view VornSerialHub::get_app_version_prefix() const { return version_prefixes; }

std::string VornSerialHub::pull_version(milliseconds timeout) {
    const bytes_t reply = send_bytes_wait_reply(app_utils::serial::make_buffer(VornPacketID::GetVersion), timeout);
    if (reply.empty()) return {};
    std::string text = reply_text(reply);
    version_info_t version;
    try {
        version = version_info_t(text);
    } catch (const app_utils::Exception&) {
        // Not a device of ours: the prefix check of the connect turns it away.
    }
    std::lock_guard lock(bus_mutex);
    gateway_info.version = std::move(version);
    return text;
}

std::string VornSerialHub::pull_node_version(uint8_t node, milliseconds timeout) {
    return reply_text(send_packet_wait_reply(node, app_utils::serial::make_buffer(VornPacketID::GetVersion), timeout));
}

void VornSerialHub::check_device_known() const {
    if (device.load() == device_t::unknown)
        APP_THROW(app_utils::Exception, "Client is not connected - please connect first");
}

version_info_t VornSerialHub::get_connected_app_info() const { return version_info_t(get_connected_version()); }

bool VornSerialHub::is_vorn_mc_version_compatible(std::string_view text, bool throw_if_not) const {
    int major = -1, minor = -1, patch = -1;
    parse_version_Mmp(text, major, minor, patch);
    if (major > 0) return true;
    if (throw_if_not)
        APP_THROW(app_utils::Exception, "Vorn client version requires vornmc >= 1.0.0 - please update from", text);
    return false;
}

bool VornSerialHub::is_connected_version_compatible(bool throw_if_not) const {
    return is_vorn_mc_version_compatible(get_connected_version(), throw_if_not);
}

// --- client registry ------------------------------------------------------------------------------------------

void VornSerialHub::register_client(VornClient* client) {
    const PollingOffContext polling_off(*this);
    auto connect_lock = get_connect_lock(false);
    std::lock_guard lock(registry_mutex);
    const uint8_t id = client->get_node_id();
    if (clients.contains(id)) APP_THROW(app_utils::Exception, "client already registered for", static_cast<int>(id));
    clients.emplace(id, client);
}

void VornSerialHub::unregister_client(VornClient* client) {
    const PollingOffContext polling_off(*this);
    auto connect_lock = get_connect_lock(false);
    std::unique_lock lock(registry_mutex);
    // Normally filed under its id; a client moved aside or renamed elsewhere is found by
    // its address, so no entry can outlive its client.
    const auto it = clients.find(client->get_node_id());
    if (it != clients.end() && it->second == client)
        clients.erase(it);
    else
        std::erase_if(clients, [&](const auto& entry) { return entry.second == client; });
    registry_cv.wait(lock, [&] { return !clients_in_use.contains(client); });
}

void VornSerialHub::reassign_client_id(source_id_t old_id, source_id_t new_id) {
    log(__PRETTY_FUNCTION__, static_cast<int>(old_id), static_cast<int>(new_id));
    auto connect_lock = get_connect_lock(false);
    std::lock_guard lock(registry_mutex);
    const auto it = clients.find(old_id);
    if (it == clients.end()) return;
    VornClient* client = it->second;
    // Filed over another client, that one would silently stop getting its own replies.
    const auto held = clients.find(new_id);
    if (held != clients.end() && held->second != client)
        APP_THROW(app_utils::Exception, "cannot move the client of node", static_cast<int>(old_id), "to node",
                  static_cast<int>(new_id), "- client already registered for", static_cast<int>(new_id));
    clients.erase(it);
    client->node_id.store(new_id);
    clients[new_id] = client;
}

void VornSerialHub::move_client(VornClient* client, source_id_t new_id) {
    auto connect_lock = get_connect_lock(false);
    std::lock_guard lock(registry_mutex);
    const auto held = clients.find(new_id);
    if (held != clients.end() && held->second != client)
        APP_THROW(app_utils::Exception, "client already registered for", static_cast<int>(new_id));
    const bool registered = std::erase_if(clients, [&](const auto& entry) { return entry.second == client; }) != 0;
    client->node_id.store(new_id);
    if (registered) clients[new_id] = client;
}

bool VornSerialHub::has_client(uint8_t id) const {
    std::lock_guard lock(registry_mutex);
    return clients.contains(id);
}

size_t VornSerialHub::num_registered_clients() const {
    std::lock_guard lock(registry_mutex);
    return clients.size();
}

// --- connection ----------------------------------------------------------------------------------------------

bool VornSerialHub::connect_impl() {
    // A connect takes the link down on its way (a reconnect, a version check that fails,
    // a gateway that does not answer its part): those disconnects are its own, not the
    // user's, and leave heartbeat and polling as they are, whatever other threads' guards
    // do meanwhile, so that both resume with the link.
    connecting_thread.store(std::this_thread::get_id());
    bool connected = false;
    struct done_t {
        VornSerialHub& hub;
        const bool& connected;
        ~done_t() {
            hub.connecting_thread.store(std::thread::id{});
            if (connected) return;
            // As after a lost link: an installed heartbeat keeps its reader.
            try {
                hub.start_background_thread_if_needed(false);
            } catch (const std::exception& e) {
                app_utils::BlockIndent(app_utils::make_string("Failed restarting the reader:", e.what()), false);
            }
        }
    } done{*this, connected};
    connected = SerialPacketHandler::connect_impl();
    if (connected)
        device.store(get_connected_version().starts_with(direct_actuator_prefix) ? device_t::direct_actuator
                                                                                 : device_t::gateway);
    if (connected && is_connected() && !has_direct_vorn_mc_connection()) {
        try {
            pull_can_id();
            scan_vorn_can(false, false);
        } catch (...) {
            // A gateway that does not answer its part of the connect is no connection:
            // nothing may go out to its nodes as if it were.
            connected = false;
            disconnect(false);
            throw;
        }
    }
    return connected;
}

void VornSerialHub::disconnect_impl() {
    // A link lost to an error (the reader's or a caller's) is not a disconnect, and neither
    // is a connect's own or a port scan's: what was switched on comes back with the link.
    const auto self = std::this_thread::get_id();
    const bool keep = closing_lost_link() || connecting_thread.load() == self || scanning_thread.load() == self;
    SerialPacketHandler::disconnect_impl();
    device.store(device_t::unknown);
    if (!keep) {
        deactivate_state_polling();
        stop_heartbeat();
    }
    reset_scanned_vorn_nodes();
}

const std::vector<VornSerialHub::port_info_t>& VornSerialHub::scan_vorn_serial(bool force) {
    // The probes take the live link down: heartbeat and polling pause meanwhile and come
    // back with it (without the heartbeat an actuator would brake on its time-out after
    // any scan). The probes' disconnects are the scan's own and switch nothing off, so that
    // a pause of another thread's transfer still owes its restart.
    const auto lock = get_connect_lock(false);
    const HeartbeatOffContext heartbeat(*this);
    const PollingOffContext polling(*this);
    scanning_thread.store(std::this_thread::get_id());
    const app_utils::scope_exit scanned([this] { scanning_thread.store(std::thread::id{}); });
    return SerialPacketHandler::scan_vorn_serial(force);
}

// --- services of the device on the port ---------------------------------------------------------------------------

bool VornSerialHub::update_firmware(std::string_view path, bool install, bool bootloader, bool check_version) {
    log(__PRETTY_FUNCTION__, path, install, bootloader);
    return updater.update_firmware(path, install, bootloader, check_version);
}

void VornSerialHub::reboot() {
    log(__PRETTY_FUNCTION__);
    updater.reboot();
}

void VornSerialHub::jump_to_bootloader(bootlink::BootKey key) {
    log(__PRETTY_FUNCTION__, static_cast<int>(key));
    updater.jump_to_bootloader(key);
}

// --- text commands ---------------------------------------------------------------------------------------------

std::vector<std::string> VornSerialHub::send_ascii_command(std::string_view text, milliseconds timeout, int node) {
    const PollingOffContext polling_off(*this);
    log(__PRETTY_FUNCTION__, text, timeout, node);
    return SerialPacketHandler::send_ascii_command(text, timeout, static_cast<uint8_t>(VornPacketID::AsciiProtocol),
                                                   node);
}

std::vector<std::string> VornSerialHub::pop_ascii_command_replies() {
    return pop_ascii_command_replies(make_reply_id(0, static_cast<uint8_t>(VornPacketID::AsciiProtocol)));
}

// --- gateway data ------------------------------------------------------------------------------------------------

VornSerialHub::bus_node_info_t VornSerialHub::get_gateway_info() const {
    std::lock_guard lock(bus_mutex);
    return gateway_info;
}

}  // namespace vorn

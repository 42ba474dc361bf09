// The actuator client: construction and registration, connection and versions, node id and
// name, the send helpers and the commands.

#include "client/vorn_client.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <serial.h>

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "client/client_log.hpp"
#include "client/common/reply.hpp"
#include "comm/buffer_reader.hpp"
#include "comm/interruption.hpp"
#include "comm/timeout_exception.hpp"

namespace vorn {

namespace {

using app_utils::serial::make_buffer;
constexpr std::byte acknowledge{1};
// How often a connect tries the port of a simulated device that starts again.
constexpr std::chrono::milliseconds port_retry{1};

}  // namespace

void VornClient::check_wire_value(const char* name, float value) {
    // A NaN or an infinity (also a number too large for 32 bits) would reach the
    // actuator as its setpoint or setting.
    if (!std::isfinite(value))
        throw std::invalid_argument(
            app_utils::make_string(name, "must be a finite number within the range of a 32-bit float, not", value));
}

// --- construction -----------------------------------------------------------------------------

VornClient::VornClient(std::shared_ptr<VornSerialHub> hub, uint8_t id)
    : node_id(id),
      serial_hub(hub ? std::move(hub) : std::make_shared<VornSerialHub>()),
      upload_mask(default_state_upload_mask()),
      state_history(static_cast<size_t>(default_history_seconds * default_feed_frequency_hz)),
      updater([this](std::span<const std::byte> bytes) { send_bytes(bytes, milliseconds(0)); },
              [this](std::span<const std::byte> bytes, milliseconds timeout) {
                  // Not an exchange that brings back a paused feed: the actuator may be in
                  // its bootloader.
                  return serial_hub->send_packet_wait_reply(get_node_id(), bytes, nullptr, timeout);
              }) {
    serial_hub->register_client(this);
    invalidate_config_params(true);
    invalidate_config_params(false);
}

VornClient::VornClient(uint8_t id) : VornClient(nullptr, id) {}

VornClient::~VornClient() { serial_hub->unregister_client(this); }

// --- identity ----------------------------------------------------------------------------------

void VornClient::set_node_id(uint8_t id) {
    // Not under a transfer of another thread: its replies and samples would go to no one.
    const TransferTurn turn(*this);
    serial_hub->move_client(this, id);
}

bool VornClient::push_node_id(uint8_t new_id) {
    // The actuator answers from its new id at once: a transfer of another thread under way
    // would lose the rest of its replies or samples.
    const TransferTurn turn(*this);
    config_mask_t can_id = ~vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::can_bus_id);
    mark_current(true, can_id);
    return serial_hub->push_can_id(get_node_id(), new_id);
}

bool VornClient::push_name(std::string_view name, bool persistent) {
    const TransferTurn turn(*this);
    return serial_hub->push_node_name(get_node_id(), name, persistent);
}

std::string VornClient::pull_name(bool from_persistent_memory) {
    std::string name;
    {
        const TransferTurn turn(*this);
        name = serial_hub->pull_node_name(get_node_id(), from_persistent_memory);
    }
    {
        std::lock_guard lock(data_mutex);
        actuator_name = name;
    }
    restart_owed_feed();
    return name;
}

std::string VornClient::get_name() const {
    std::lock_guard lock(data_mutex);
    return actuator_name;
}

// --- connection and versions ----------------------------------------------------------------------

bool VornClient::connect() {
    // Right after a reset or a reboot of the device on the port the hub may still hold the
    // link the device broke, and find it broken only while this asks the actuator for its
    // version: the hub then connects again, once. A lost link raises here too when another
    // thread disconnects the hub: only a count that moved says the link broke. A write of
    // this call that failed met the broken link itself, whoever counted it first.
    const uint64_t broken = serial_hub->links_broken();
    try {
        return connect_once(false);
    } catch (const app_utils::Exception&) {
        if (serial_hub->links_broken() == broken) throw;
    } catch (const serial::IOException&) {
    }
    return connect_once(true);
}

bool VornClient::connect_once(bool anew) {
    {
        // Clients of one hub connect one at a time: the next one finds the link up and
        // leaves it be. The choice of a free node and the move into it are one step for
        // the registry.
        auto connect_lock = serial_hub->get_connect_lock(false);
        if ((anew || !serial_hub->is_connected()) && !connect_hub()) return false;
        if (!serial_hub->has_direct_vorn_mc_connection()) {
            const auto nodes = serial_hub->get_scanned_vorn_nodes();
            if (nodes.empty()) APP_THROW(app_utils::Exception, "no vorn instance found");
            if (!is_vorn_id_assigned()) {
                const auto free_node = std::find_if(nodes.begin(), nodes.end(),
                                                    [&](const auto& node) { return !serial_hub->has_client(node.id); });
                if (free_node == nodes.end()) APP_THROW(app_utils::Exception, "no available vorn instance");
                serial_hub->reassign_client_id(unassigned_node, free_node->id);
            }
        }
    }
    // Asked on a direct link too: the version the hub read when its link came up says
    // nothing of an actuator reset or rebooted since, which may not take requests yet.
    std::string version = ask_version();
    if (const auto end = version.find('\0'); end != std::string::npos) version.resize(end);
    {
        std::lock_guard lock(data_mutex);
        connected_version = std::move(version);
    }
    restart_owed_feed();
    return true;
}

bool VornClient::connect_hub() {
    // A lone simulated actuator's reboot or reset takes its port down until its firmware
    // runs again, a moment of real time and next to none of its own: while the devices
    // run, the port is tried again until they have run the connect's time. Devices that
    // stand still (paused, stopped, taken down) or real ones bring no port back.
    const auto clocks = serial_hub->get_device_clocks();
    DeviceClocksInterface::reading_t began, now;
    if (clocks) clocks->read(began);
    const auto give_up = std::chrono::steady_clock::now() + AsyncPacketHandler::real_time_guard;
    for (;;) {
        try {
            return serial_hub->connect();
        } catch (const serial::PortNotOpenedException&) {
            if (!clocks || serial_hub->devices_taken_down()) throw;
            clocks->read(now);
            if (now.empty() || std::chrono::steady_clock::now() >= give_up) throw;
            // A device started afresh may have set its clock back: counted from there.
            const auto progress = DeviceClocksInterface::least_progress(began, now);
            if (began.empty() || progress < progress.zero() || progress == progress.max())
                began = now;
            else if (progress >= connect_timeout)
                throw;
        }
        std::this_thread::sleep_for(port_retry);
        check_interruption();
    }
}

std::string VornClient::ask_version() {
    // GetVersion changes nothing on the actuator: a request lost (right behind a Reboot,
    // in a reset) or one the actuator leaves unanswered while it starts up is simply asked
    // again. A reply to an earlier ask that comes late answers the later one as well.
    constexpr int asks = static_cast<int>(connect_timeout / connect_ask_quiet);
    for (int ask = 1;; ++ask) {
        try {
            return pull_version(connect_ask_quiet);
        } catch (const TimeoutException&) {
            if (ask < asks) continue;
        }
        APP_THROW(TimeoutException, "timed out waiting for",
                  serial_hub->reply_id_to_str(make_reply_id(VornPacketID::GetVersion)), "after", connect_timeout, "at",
                  serial_hub->time_since_start(), "(asked", asks, "times)");
    }
}

void VornClient::disconnect(bool stop_auto_connect) {
    serial_hub->disconnect(stop_auto_connect);
    std::lock_guard lock(data_mutex);
    connected_version.clear();
}

bool VornClient::is_connected() const {
    if (!serial_hub->is_connected()) return false;
    std::lock_guard lock(data_mutex);
    return !connected_version.empty();
}

std::string VornClient::get_connected_version() const {
    std::lock_guard lock(data_mutex);
    return connected_version;
}

version_info_t VornClient::get_connected_app_info() const { return version_info_t(get_connected_version()); }

std::string VornClient::pull_version(milliseconds timeout) {
    if (has_direct_vorn_mc_connection()) return serial_hub->pull_version(timeout);
    return serial_hub->pull_node_version(get_node_id(), timeout);
}

int VornClient::make_reply_id(uint8_t node, VornPacketID id) const {
    return AsyncPacketHandler::make_reply_id(has_direct_vorn_mc_connection() ? 0 : node, static_cast<uint8_t>(id));
}

// --- transfer turn -------------------------------------------------------------------------------------

void VornClient::raise_busy() const {
    APP_THROW(app_utils::Exception, "node", static_cast<int>(get_node_id()),
              "is busy: another transfer with the actuator has not ended within", AsyncPacketHandler::real_time_guard,
              "; this one was not started");
}

// --- send helpers ------------------------------------------------------------------------------------

VornClient::bytes_t VornClient::send_bytes_wait_reply(packet_view_t request, const int* reply_id,
                                                      milliseconds timeout) {
    bytes_t reply = serial_hub->send_packet_wait_reply(get_node_id(), request, reply_id, timeout);
    if (!reply.empty()) restart_owed_feed();
    return reply;
}

VornClient::bytes_t VornClient::send_bytes_wait_reply(packet_view_t request, milliseconds timeout) {
    return send_bytes_wait_reply(request, nullptr, timeout);
}

bool VornClient::send_bytes_wait_ok(packet_view_t request, const int* reply_id, milliseconds timeout) {
    return reply_ok(send_bytes_wait_reply(request, reply_id, timeout));
}

bool VornClient::send_bytes_wait_ok(packet_view_t request, milliseconds timeout) {
    return send_bytes_wait_ok(request, nullptr, timeout);
}

bool VornClient::send_bytes(packet_view_t request, milliseconds timeout) {
    if (timeout != milliseconds::zero()) return send_bytes_wait_ok(request, timeout);
    serial_hub->send_bytes(serial_hub->wrap_message(get_node_id(), request));
    return true;
}

void VornClient::start_heartbeat_if_needed() {
    if (!serial_hub->has_heartbeat() && serial_hub->get_auto_heartbeat()) serial_hub->start_heartbeat();
}

// --- setpoints ------------------------------------------------------------------------------------------

bool VornClient::command(VornPacketID id, packet_view_t body, milliseconds timeout) {
    bytes_t packet = make_buffer(id, body);
    // A non-zero time-out asks the actuator for [id, status].
    if (timeout != milliseconds::zero()) packet.push_back(acknowledge);
    return send_bytes(packet, timeout);
}

bool VornClient::command_current(ampere_t current, milliseconds timeout) {
    CLIENT_LOG_BLOCK(current, timeout);
    check_wire_value("current", current.to<float>());
    start_heartbeat_if_needed();
    return command(VornPacketID::SetCurrent, make_buffer(current), timeout);
}

bool VornClient::command_brake_current(ampere_t current, milliseconds timeout) {
    CLIENT_LOG_BLOCK(current, timeout);
    check_wire_value("current", current.to<float>());
    start_heartbeat_if_needed();
    return command(VornPacketID::SetMaxBrakeCurrent, make_buffer(current), timeout);
}

bool VornClient::command_speed(rpm_t speed, milliseconds timeout) {
    CLIENT_LOG_BLOCK(speed, timeout);
    check_wire_value("speed", speed.to<float>());
    start_heartbeat_if_needed();
    return command(VornPacketID::SetSpeed, make_buffer(speed), timeout);
}

bool VornClient::command_dutycycle(dutycycle_t duty, milliseconds timeout) {
    CLIENT_LOG_BLOCK(duty, timeout);
    check_wire_value("duty", duty.to<float>());
    start_heartbeat_if_needed();
    return command(VornPacketID::SetDutyCycle, make_buffer(duty), timeout);
}

bool VornClient::command_position(degree_t position, milliseconds timeout) {
    CLIENT_LOG_BLOCK(position, timeout);
    check_wire_value("position", position.to<float>());
    start_heartbeat_if_needed();
    return command(VornPacketID::SetPosition, make_buffer(position), timeout);
}

bool VornClient::set_torque(newton_meter_t torque, milliseconds timeout) {
    CLIENT_LOG_BLOCK(torque, timeout);
    check_wire_value("torque", torque.to<float>());
    start_heartbeat_if_needed();
    return command(VornPacketID::SetTorque, make_buffer(torque), timeout);
}

bool VornClient::release_motor(milliseconds timeout) {
    CLIENT_LOG_BLOCK(timeout);
    return command(VornPacketID::Release, {}, timeout);
}

bool VornClient::stop(milliseconds timeout) {
    CLIENT_LOG_BLOCK();
    return command_current(ampere_t(0.0f), timeout);
}

// --- position zero and session ------------------------------------------------------------------------------

bool VornClient::reset_position_zero(bool store) {
    CLIENT_LOG_BLOCK(store);
    // A member of the configuration: after the pushes that came before it, not amid them.
    const TransferTurn turn(*this);
    mark_current(store, ~vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::position_zero));
    return send_bytes_wait_ok(make_buffer(VornPacketID::SetPositionZero, store), default_reply_timeout);
}

bool VornClient::push_position_zero(degree_t zero, bool store) {
    CLIENT_LOG_BLOCK(zero, store);
    check_wire_value("zero_position", zero.to<float>());
    const TransferTurn turn(*this);
    mark_current(store, ~vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::position_zero));
    return send_bytes_wait_ok(make_buffer(VornPacketID::SetPositionZero, store, zero), default_reply_timeout);
}

bool VornClient::vorn_has_volatile_changes() {
    // Asked after the pushes that came before it.
    const TransferTurn turn(*this);
    bytes_t reply;
    try {
        reply = send_bytes_wait_reply(make_buffer(VornPacketID::InitSession), -default_reply_timeout);
    } catch (const serial::IOException&) {
        std::cerr << "The connection to the board has been lost.\nIs the gateway still connected ?" << std::endl;
        return false;
    } catch (const serial::SerialException&) {
        std::cerr << "The connection to the board has been lost.\nIs the gateway still connected ?" << std::endl;
        return false;
    }
    if (reply.empty()) {
        std::cerr << "The connexion is still active but the board does not respond.\nIs the actuator still connected ?"
                  << std::endl;
        return false;
    }
    // [244, chip id (16 bits), node, changed]
    buffer::BufferReader reader(reply);
    reader.increment_index(1 + sizeof(uint16_t) + 1);
    return reader.read<uint8_t>() != 0;
}

// --- device services ----------------------------------------------------------------------------------------

void VornClient::reboot() {
    CLIENT_LOG_BLOCK();
    // A reboot ends whatever the actuator is doing: a transfer under way ends first.
    const TransferTurn turn(*this);
    invalidate_config_params(false);
    updater.reboot();
}

void VornClient::jump_to_bootloader(bootlink::BootKey key) {
    CLIENT_LOG_BLOCK(static_cast<int>(key));
    const TransferTurn turn(*this);
    updater.jump_to_bootloader(key);
}

void VornClient::reboot_in_dfu() { jump_to_bootloader(bootlink::BootKey::system_bootloader); }

bool VornClient::update_firmware(std::string_view path, bool install, bool bootloader, bool check_version) {
    CLIENT_LOG_BLOCK(path);
    const TransferTurn turn(*this);
    invalidate_config_params(false);
    return updater.update_firmware(path, install, bootloader, check_version);
}

// --- text commands ------------------------------------------------------------------------------------------

std::vector<std::string> VornClient::send_ascii_command(std::string_view text, milliseconds timeout) {
    // Plain or addressed to the node: only a connect tells which.
    serial_hub->check_device_known();
    const int node = has_direct_vorn_mc_connection() ? -1 : get_node_id();
    const TransferTurn turn(*this);
    return serial_hub->send_ascii_command(text, timeout, node);
}

std::vector<std::string> VornClient::pop_ascii_command_replies() {
    return serial_hub->pop_ascii_command_replies(make_reply_id(VornPacketID::AsciiProtocol));
}

bool VornClient::run_encoder_offset_detection(milliseconds timeout) {
    const auto lines = send_ascii_command("track_hfi 100 1", timeout);
    return !lines.empty() || timeout == milliseconds::zero();
}

bool VornClient::calibrate_icmu_encoder(float, bool, bool) {
    APP_THROW(app_utils::Exception, "ICMU encoder feature is not present in this build");
}

}  // namespace vorn

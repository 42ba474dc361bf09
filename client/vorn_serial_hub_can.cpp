// The CAN bus behind a gateway: the scan and its id collisions, moves of an actuator to
// another id, the gateway's own parameters and the names of actuators.

#include <algorithm>
#include <array>
#include <cstddef>

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/serial_buffer.hpp"
#include "client/common/reply.hpp"
#include "client/vorn_serial_hub.hpp"
#include "comm/records/gw_configuration.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "comm/timeout_exception.hpp"

namespace vorn {

namespace {

using app_utils::serial::make_buffer;
using bytes_t = AsyncPacketHandler::bytes_t;

// Single parameters are addressed by their member's index in the record's member list.
template <class S>
uint8_t member_index(std::size_t offset) {
    const auto& members = S::s_member_var_register;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i]->member_offset() == offset) return static_cast<uint8_t>(i);
    APP_THROW(app_utils::Exception, "no member at offset", offset);
}

uint8_t gateway_name_index() {
    static const uint8_t index = member_index<gw_configuration>(offsetof(gw_configuration, name));
    return index;
}
uint8_t gateway_can_id_index() {
    static const uint8_t index = member_index<gw_configuration>(offsetof(gw_configuration, can_bus_id));
    return index;
}
uint8_t gateway_baudrate_index() {
    static const uint8_t index = member_index<gw_configuration>(offsetof(gw_configuration, can_baudrate));
    return index;
}
uint8_t actuator_name_index() {
    static const uint8_t index = member_index<vorn_mc_conf_t>(offsetof(vorn_mc_conf_t, vorn_name));
    return index;
}
uint8_t actuator_can_id_index() {
    static const uint8_t index = member_index<vorn_mc_conf_t>(offsetof(vorn_mc_conf_t, can_bus_id));
    return index;
}

constexpr uint8_t from_store = 1;

// A name goes out as a 32-byte field, zero-filled behind the text.
std::array<char, VornSerialHub::max_name_size> name_field(std::string_view name) {
    std::array<char, VornSerialHub::max_name_size> field{};
    std::copy_n(name.begin(), std::min(name.size(), field.size()), field.begin());
    return field;
}

// The reply's bytes after the id; a zero-terminated field ends at its first zero.
std::string name_of_reply(const bytes_t& reply) {
    std::string text = reply_text(reply);
    if (!text.empty() && text.back() == '\0') text.resize(text.find('\0'));
    return text;
}

int as_number(uint8_t id) { return id; }

}  // namespace

// --- scan -----------------------------------------------------------------------------------------

VornSerialHub::bus_state_t VornSerialHub::scan_vorn_can(bool with_name, bool with_version) {
    auto connect_lock = get_connect_lock(false);
    reset_scanned_vorn_nodes();
    if (has_direct_vorn_mc_connection()) return {};

    std::vector<uint8_t> ids = collect_scan_replies();
    std::sort(ids.begin(), ids.end());

    const uint8_t gateway_id = get_node_id();
    int collisions = 0;
    int candidate = 1;  // the first id an actuator on the gateway's id could move to
    for (const uint8_t id : ids) {
        if (id == gateway_id) ++collisions;
        if (candidate == id) ++candidate;
        if (has_client(static_cast<uint8_t>(candidate))) ++candidate;
        if (candidate == gateway_id) ++candidate;
        std::lock_guard lock(bus_mutex);
        scanned_nodes.emplace_back(id);
    }
    if (collisions == 1) remap_gateway_collision(candidate);
    if (collisions > 1)
        APP_THROW(app_utils::Exception, collisions, "CAN ID collision detected - ", ids,
                  "remap CAN IDs by unplugging all and adding them back one-by-one.");

    size_t count;
    {
        std::lock_guard lock(bus_mutex);
        std::sort(scanned_nodes.begin(), scanned_nodes.end(),
                  [](const bus_node_info_t& a, const bus_node_info_t& b) { return a.id < b.id; });
        const auto twin =
            std::adjacent_find(scanned_nodes.begin(), scanned_nodes.end(),
                               [](const bus_node_info_t& a, const bus_node_info_t& b) { return a.id == b.id; });
        if (twin != scanned_nodes.end())
            APP_THROW(app_utils::Exception,
                      "CAN IDs are not unique - remap CAN IDs by unplugging all actuators with duplicated IDs and "
                      "adding them back / reconfiguring them one-by-one.");
        count = scanned_nodes.size();
    }
    // The requests run without the bus lock: readers of the list are not held up by them.
    for (size_t i = 0; i < count; ++i) {
        uint8_t id;
        {
            std::lock_guard lock(bus_mutex);
            id = scanned_nodes[i].id;
        }
        std::string name = with_name ? pull_node_name(id, true) : std::string();
        version_info_t version =
            with_version ? version_info_t(pull_node_version(id, parameter_timeout)) : version_info_t();
        std::lock_guard lock(bus_mutex);
        auto& node = scanned_nodes[i];
        if (with_name) node.name = std::move(name);
        if (with_version) node.version = std::move(version);
        node.can_baudrate = gateway_info.can_baudrate;
    }
    return get_scanned_vorn_nodes();
}

std::vector<uint8_t> VornSerialHub::collect_scan_replies() {
    std::vector<uint8_t> ids;
    const int reply_id = 0;
    send_bytes_wait_reply(
        make_buffer(VornPacketID::ScanBus), &reply_id,
        [&](bytes_t reply) {
            if (reply.size() < 2) APP_THROW(app_utils::Exception, "wrong message size:", reply);
            ids.push_back(std::to_integer<uint8_t>(reply[1]));
            return false;  // every actuator answers: collect until the bus is quiet
        },
        -scan_timeout);
    return ids;
}

void VornSerialHub::remap_gateway_collision(int candidate) {
    if (!get_id_auto_mapping())
        APP_THROW(app_utils::Exception,
                  "An actuator has the same CAN ID as the gateway - update manually or use the Auto ID Mapping "
                  "feature.");
    if (candidate > 127) APP_THROW(app_utils::Exception, "no free id found for remapping node id");
    const uint8_t gateway_id = get_node_id();
    log(__PRETTY_FUNCTION__, "remapping id", as_number(gateway_id), "to", candidate);
    // On success push_can_id moves the node in the list; on failure it keeps the
    // gateway's id and the scan goes on.
    push_can_id(gateway_id, static_cast<source_id_t>(candidate));
}

VornSerialHub::bus_state_t VornSerialHub::get_scanned_vorn_nodes() const {
    std::lock_guard lock(bus_mutex);
    return scanned_nodes;
}

void VornSerialHub::reset_scanned_vorn_nodes() {
    std::lock_guard lock(bus_mutex);
    scanned_nodes.clear();
}

// --- moving an actuator ----------------------------------------------------------------------------

void VornSerialHub::check_node_id_free(source_id_t new_id) const {
    if (!has_direct_vorn_mc_connection() && new_id == get_node_id())
        APP_THROW(app_utils::Exception, "id", as_number(new_id), "is already assigned to the gateway");
    {
        std::lock_guard lock(bus_mutex);
        if (std::any_of(scanned_nodes.begin(), scanned_nodes.end(),
                        [&](const bus_node_info_t& node) { return node.id == new_id; }))
            APP_THROW(app_utils::Exception, "id", as_number(new_id), "is already assigned");
    }
    if (has_client(new_id)) APP_THROW(app_utils::Exception, "A client already exists for node id", as_number(new_id));
}

bool VornSerialHub::push_can_id(source_id_t old_id, source_id_t new_id) {
    log(__PRETTY_FUNCTION__, as_number(old_id), as_number(new_id));
    check_node_id_free(new_id);

    // The ScanBus style: the actuator confirms with [0, new] from its new id, unwrapped.
    const int scan_reply = 0;
    bytes_t reply;
    try {
        reply = send_packet_wait_reply(old_id, make_buffer(VornPacketID::ScanBus, old_id, new_id), &scan_reply,
                                       parameter_timeout);
    } catch (const TimeoutException&) {
        // The actuator stores its new id before it confirms: a confirmation lost on the way
        // (the actuator restarted in between, say) may leave it on the new id, where the
        // client would never find it again. Once up, it answers there; if not, it stayed.
        if (has_direct_vorn_mc_connection() || pull_node_version(new_id, -parameter_timeout).empty()) throw;
        follow_node_move(old_id, new_id);
        return true;
    }
    if (!(reply.size() == 2 && std::to_integer<uint8_t>(reply[1]) == new_id)) {
        app_utils::BlockIndent("    Falling back on old-style of setting can bus id", false);
        // The actuator answers from its new id; a direct actuator's replies carry no source.
        const int param_reply = make_reply_id(has_direct_vorn_mc_connection() ? 0 : new_id,
                                              static_cast<uint8_t>(VornPacketID::PushSingleParam));
        reply = send_packet_wait_reply(
            old_id, make_buffer(VornPacketID::PushSingleParam, from_store, actuator_can_id_index(), new_id),
            &param_reply, parameter_timeout);
        if (!reply_ok(reply)) return false;
    }
    follow_node_move(old_id, new_id);
    return true;
}

void VornSerialHub::follow_node_move(source_id_t old_id, source_id_t new_id) {
    {
        std::lock_guard lock(bus_mutex);
        const auto node = std::find_if(scanned_nodes.begin(), scanned_nodes.end(),
                                       [&](const bus_node_info_t& n) { return n.id == old_id; });
        if (node != scanned_nodes.end()) node->id = new_id;
    }
    reassign_client_id(old_id, new_id);
}

// --- the gateway's own parameters --------------------------------------------------------------------

bytes_t VornSerialHub::request_parameter(packet_view_t request) {
    bytes_t reply = send_bytes_wait_reply(request, parameter_timeout);
    if (reply.size() < 2) APP_THROW(app_utils::Exception, "no parameter value in the reply:", reply);
    return reply;
}

uint8_t VornSerialHub::pull_can_id() {
    const bytes_t reply =
        request_parameter(make_buffer(VornPacketID::PullSingleParam, from_store, gateway_can_id_index()));
    const auto id = std::to_integer<uint8_t>(reply[1]);
    std::lock_guard lock(bus_mutex);
    gateway_info.id = id;
    return id;
}

bool VornSerialHub::push_can_id(uint8_t id) {
    {
        std::lock_guard lock(bus_mutex);
        if (std::any_of(scanned_nodes.begin(), scanned_nodes.end(),
                        [&](const bus_node_info_t& node) { return node.id == id; }))
            APP_THROW(app_utils::Exception, "id", as_number(id), "is already assigned");
    }
    const bytes_t reply = send_bytes_wait_reply(
        make_buffer(VornPacketID::PushSingleParam, from_store, gateway_can_id_index(), id), parameter_timeout);
    if (!reply_ok(reply)) return false;
    std::lock_guard lock(bus_mutex);
    gateway_info.id = id;
    return true;
}

uint8_t VornSerialHub::get_node_id() const {
    std::lock_guard lock(bus_mutex);
    return gateway_info.id;
}

std::string VornSerialHub::pull_name() {
    const PollingOffContext polling_off(*this);
    const bytes_t reply = send_bytes_wait_reply(
        make_buffer(VornPacketID::PullSingleParam, from_store, gateway_name_index()), parameter_timeout);
    std::string name = name_of_reply(reply);
    std::lock_guard lock(bus_mutex);
    gateway_info.name = name;
    return name;
}

bool VornSerialHub::push_name(std::string_view name) {
    const PollingOffContext polling_off(*this);
    validate_name_size(name);
    const auto field = name_field(name);
    const bytes_t reply = send_bytes_wait_reply(
        make_buffer(VornPacketID::PushSingleParam, from_store, gateway_name_index(), std::span<const char>(field)),
        parameter_timeout);
    if (!reply_ok(reply)) return false;
    std::lock_guard lock(bus_mutex);
    gateway_info.name = name;
    return true;
}

bool VornSerialHub::push_can_baudrate(CAN_Baudrate_wrapper_t::EnumType rate) {
    const bytes_t reply =
        send_bytes_wait_reply(make_buffer(VornPacketID::CanBaudrate, static_cast<uint8_t>(rate)), parameter_timeout);
    if (!reply_ok(reply)) return false;
    std::lock_guard lock(bus_mutex);
    gateway_info.can_baudrate = rate;
    return true;
}

CAN_Baudrate_wrapper_t::EnumType VornSerialHub::pull_can_baudrate() {
    const PollingOffContext polling_off(*this);
    const bytes_t reply =
        request_parameter(make_buffer(VornPacketID::PullSingleParam, from_store, gateway_baudrate_index()));
    // The wire carries the enum's low byte; it is taken as the value, unchecked.
    const auto rate = static_cast<CAN_Baudrate>(std::to_integer<uint8_t>(reply[1]));
    std::lock_guard lock(bus_mutex);
    gateway_info.can_baudrate = rate;
    return rate;
}

CAN_Baudrate_wrapper_t::EnumType VornSerialHub::get_node_baudrate() const {
    std::lock_guard lock(bus_mutex);
    return gateway_info.can_baudrate;
}

// --- actuator names ------------------------------------------------------------------------------------

std::string VornSerialHub::pull_node_name(uint8_t node, bool store_it) {
    const PollingOffContext polling_off(*this);
    return name_of_reply(send_packet_wait_reply(
        node, make_buffer(VornPacketID::PullSingleParam, store_it, actuator_name_index()), parameter_timeout));
}

bool VornSerialHub::push_node_name(uint8_t node, std::string_view name, bool store_it) {
    const PollingOffContext polling_off(*this);
    validate_name_size(name);
    const auto field = name_field(name);
    const bytes_t reply = send_packet_wait_reply(
        node, make_buffer(VornPacketID::PushSingleParam, store_it, actuator_name_index(), std::span<const char>(field)),
        parameter_timeout);
    if (!reply_ok(reply)) return false;
    std::lock_guard lock(bus_mutex);
    const auto it = std::find_if(scanned_nodes.begin(), scanned_nodes.end(),
                                 [&](const bus_node_info_t& n) { return n.id == node; });
    if (it != scanned_nodes.end()) it->name = name;
    return true;
}

void VornSerialHub::validate_name_size(std::string_view name) {
    if (name.size() > max_name_size)
        APP_THROW(app_utils::Exception, "name cannot exceed", max_name_size, "characters:\n\t", name, "\nhas",
                  name.size(), "characters.");
}

}  // namespace vorn

/*
 * Routes packets between a host on the serial side and the nodes on a CAN bus, and answers some
 * host requests itself. The first byte of a packet is its id, and process_packet_impl picks the
 * route by the sender. Packets from the bus go to the host wrapped with their node's id; host
 * packets are handled here, sent to the node they name, or passed to selected_actuator_. init must
 * run first, since the bus settings come from the stored configuration. Wrapped packets and the
 * longer replies share packet_buffer_, so one has to be sent before the next is built.
 */
#include "gateway/app_gateway.hpp"

#include "gateway/board.hpp"

#include "comm/buffer_reader.hpp"
#include "comm/vorn_enums.hpp"
#include "mc/build_info.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/hw/unique_id.hpp"
#include "mc/storage/bootlink_device.hpp"
#include "mc/storage/eeprom_tables.hpp"
#include "mc/storage/flash.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/ChibiOS/ch_time.hpp"
#include "mock/mc/flash.hpp"
#include "mock/mc/mcu_identity.hpp"
#include "mock/mc/reset.hpp"
#include "mock/sim_log.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/reflexio.hpp"
#include "app_utils/thread_local_address.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vorn::gateway {

// Each thread that uses this gets a gateway of its own; const fixes the pointer, not the object.
APP_MODULE_LOCAL_TLS thread_local const std::unique_ptr<AppGateway> appGateway = std::make_unique<AppGateway>();
// What the simulation may use of it (mock/firmware.hpp).
static_assert(gateway_firmware<AppGateway>);
APP_MODULE_LOCAL thread_local comm_reset_thread_t comm_reset_thread;

namespace {

using configuration_table = eeprom::EEPromFlashEmulator<gw_configuration>;
// Reading and storing both use this address, so they always mean the same record.
constexpr unsigned short configuration_vaddr = eeprom::stored_record_vaddr;
constexpr std::chrono::milliseconds store_timeout{10};
// The download zone of firmware updates.
constexpr unsigned long download_sector = 2;
// Every node takes the new bit rate from this broadcast before the gateway
// switches; the pause lets the frames leave at the old rate.
constexpr int64_t baudrate_switch_delay_ms = 8;

// Firmware kind, version, MCU and board joined by '-', then the compiler: the
// host splits the label at these separators.
constexpr std::string_view build_label = "vorn_gateway-2023.3.0-g474-gwb.v1_A|GCC10.2.1-02";
// A label edited to another length stops the build here.
static_assert(build_label.size() == 48);

constexpr std::string_view generated_name_prefix = "vorn_gw-";
// Prefix and id text fill the name exactly, leaving no room for a terminator, so get_name returns
// the generated name by its full size.
static_assert(generated_name_prefix.size() + hw::uid_text_length == std::tuple_size_v<vorn_name_t>);

// The name built from the unique id, per device.
APP_MODULE_LOCAL thread_local vorn_name_t generated_name{};

constexpr std::byte id_byte(VornPacketID id) { return static_cast<std::byte>(static_cast<uint8_t>(id)); }

// Indexing a span is not checked, so callers test the packet size before they ask for a byte.
uint8_t byte_at(std::span<const std::byte> packet, size_t i) { return std::to_integer<uint8_t>(packet[i]); }

// The id of a packet for a log line; an empty packet has none.
VornPacketID packet_id_of(std::span<const std::byte> packet) {
    return static_cast<VornPacketID>(packet.empty() ? 0xFF : std::to_integer<uint8_t>(packet[0]));
}

// Bounded writes into a reply buffer: a write that would pass its end raises
// as a read past the end of a body does, so the reply is dropped whole.
class ReplyWriter {
public:
    // Keeps only a view, so the buffer must outlive the writer and what written() returns.
    explicit ReplyWriter(std::span<std::byte> buffer) : buffer_(buffer) {}

    void put(std::byte b) { put(std::span<const std::byte>(&b, 1)); }
    void put(std::string_view text) { put(std::as_bytes(std::span<const char>(text.data(), text.size()))); }
    void put(std::span<const std::byte> bytes) {
        // size_ never exceeds the buffer size, so the subtraction cannot wrap. The check comes
        // before the copy, so a refused write leaves the earlier bytes and size_ as they were.
        if (bytes.size() > buffer_.size() - size_) {
            APP_THROW(vorn::buffer::BufferOverrunException, "exceeding buffer capacity");
        }
        std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += bytes.size();
    }
    std::span<const std::byte> written() const { return buffer_.first(size_); }

private:
    std::span<std::byte> buffer_;
    size_t size_ = 0;
};

// The index from a packet is the position in the member register. Past the end gives null, which
// the callers answer with silence.
const reflexio::member_descriptor_t* parameter(uint8_t index) {
    const auto& members = gw_configuration::s_member_var_register;
    return index < members.size() ? members[index] : nullptr;
}

// These values must follow the order in which gw_configuration registers its members, because
// on_push_single_param uses them to choose its checks.
enum class parameter_index : uint8_t { name = 0, can_bus_id = 1, can_baudrate = 2 };

}  // namespace

void comm_reset_thread_t::run_inside_loop() { appGateway->usb_adapter().rx_timeout_tick(); }

AppGateway::AppGateway() : CommandsHandler(text_reply_id), usb_(*this), can_(*this, can_rx_ring_, can_rx_buffers_) {}

// The order matters: the store is set up before it is read, the configuration is read before the
// bus takes its rate and node id from it, and the thread that ticks the USB adapter starts after
// usb_.init.
void AppGateway::init() {
    init_gpio();
    // A failed start-up of the store shows as a read error just below.
    eeprom::Init(configuration_table::VirtAddVarTab);
    configuration_ = read_stored_configuration();
    usb_.init();
    can_.set_baudrate(configuration_.can_baudrate);
    can_.init(configuration_.can_bus_id, true);
    comm_reset_thread.start(NORMALPRIO);
    init_done_ = true;
}

// An empty stored name is replaced by one built from the unique id. The view points into
// configuration_ or generated_name, so it is good only until that name changes.
std::string_view AppGateway::get_name() const {
    const vorn_name_t& name = configuration_.name;
    if (name[0] != '\0') {
        // A name that uses the whole array has no terminator; std::find then returns the end and
        // the full width is taken.
        return {name.data(), static_cast<size_t>(std::find(name.begin(), name.end(), '\0') - name.begin())};
    }
    std::copy(generated_name_prefix.begin(), generated_name_prefix.end(), generated_name.begin());
    const auto uid = hw::uid_text();
    std::copy(uid.begin(), uid.end(), generated_name.begin() + generated_name_prefix.size());
    return {generated_name.data(), generated_name.size()};
}

second_t AppGateway::get_uptime() const {
    // A float holds 24 significant bits, so tick counts above 16777216 are rounded and the result
    // grows coarser with time.
    return second_t(static_cast<float>(chVTGetTimeStamp()) / static_cast<float>(CH_CFG_ST_FREQUENCY));
}

bool AppGateway::has_reply(std::byte packet_id) const {
    switch (static_cast<VornPacketID>(std::to_integer<uint8_t>(packet_id))) {
        case VornPacketID::EraseNewApp:
        case VornPacketID::WriteNewAppData:
        case VornPacketID::BootloaderInstall:
        case VornPacketID::CanBaudrate:
        case VornPacketID::PullSingleParam:
        case VornPacketID::PushSingleParam:
            return true;
        default:
            return false;
    }
}

void AppGateway::send_to_CAN(uint8_t dest, std::span<const std::byte> packet) {
    if (::mock::log::enabled()) {
        ::mock::log::device_line("[GW]send_to_CAN", int{dest}, packet_id_of(packet), packet.size(), "B", "@",
                                 ::mock::log::now());
    }
    can_.send_buffer(dest, packet);
}

void AppGateway::process_packet_impl(std::span<const std::byte> packet, vorn::PacketSender* sender) {
    // The sender's address tells the direction: anything but can_ counts as the host side. Both
    // routes read byte 0, so the packet must not be empty.
    if (sender == &can_) {
        route_from_can(packet);
    } else {
        route_from_serial(packet, sender);
    }
}

// --- from CAN ----------------------------------------------------------------------------------

void AppGateway::route_from_can(std::span<const std::byte> packet) {
    if (::mock::log::enabled()) {
        ::mock::log::device_line("[GW]receives (CAN)", packet_id_of(packet), packet.size(), "B", "@",
                                 ::mock::log::now());
    }
    if (packet[0] != id_byte(VornPacketID::ScanBus)) {
        // Wrapping adds two bytes in packet_buffer_, so the length has to be checked before the
        // copy.
        if (packet.size() > max_wrapped_packet) {
            drop_can_packet(packet, "too long to wrap");
            return;
        }
        // The packet does not say which node it came from, so can_ supplies the id. A packet of 8
        // bytes leaves as 10: the wrap id, the node id and the 8 bytes unchanged.
        packet_buffer_[0] = id_byte(VornPacketID::GatewayWrap);
        packet_buffer_[1] = std::byte{can_.get_last_sender_id()};
        std::copy(packet.begin(), packet.end(), packet_buffer_.begin() + 2);
        usb_.send_packet(packet_buffer_.data(), packet.size() + 2);
        return;
    }
    // A ScanBus reply names the node that answers.
    if (packet.size() < 2) {
        drop_can_packet(packet, "ScanBus reply without its node id");
        return;
    }
    // Goes out unwrapped, since byte 1 already names the node.
    usb_.send_packet(packet.data(), packet.size());
    // The first node to answer becomes the target for unaddressed host packets. Later answers do
    // not replace it; the host can do so with a two-byte GatewayWrap.
    if (!is_valid_vorn_id(selected_actuator_)) {
        selected_actuator_ = byte_at(packet, 1);
    }
}

void AppGateway::drop_can_packet(std::span<const std::byte> packet, const char* reason) {
    // Counted whether or not logging is enabled.
    ++dropped_can_packets_;
    if (::mock::log::enabled()) {
        ::mock::log::device_line("[GW]drops (CAN)", packet_id_of(packet), packet.size(), "B", "from node",
                                 int{can_.get_last_sender_id()}, '-', reason, "@", ::mock::log::now());
    }
}

// --- from the host -----------------------------------------------------------------------------

void AppGateway::route_from_serial(std::span<const std::byte> packet, vorn::PacketSender* sender) {
    const auto id = static_cast<VornPacketID>(byte_at(packet, 0));
    if (::mock::log::enabled()) {
        if (id == VornPacketID::GatewayWrap && packet.size() > 2) {
            ::mock::log::device_line("[GW]receives (serial)", id, int{byte_at(packet, 1)},
                                     packet_id_of(packet.subspan(2)), packet.size() - 2, "B", "@", ::mock::log::now());
        } else {
            ::mock::log::device_line("[GW]receives (serial)", id, packet.size(), "B", "@", ::mock::log::now());
        }
    }
    switch (id) {
        case VornPacketID::ScanBus:
        case VornPacketID::HeartbeatPulse:
            // Only a packet of exactly 3 bytes names its destination, in byte 1; other lengths go
            // to all nodes. The packet is sent on whole either way.
            send_to_CAN(packet.size() == 3 ? byte_at(packet, 1) : comm::can::broadcast_id, packet);
            return;
        case VornPacketID::JumpToBootloader:
            // Byte 1 picks the mode: 1 for recovery, 2 for update. Without it, or with another
            // value, nothing happens.
            if (packet.size() >= 2 && byte_at(packet, 1) == 1) {
                bootlink::reset_in_recovery_mode(0);
            }
            if (packet.size() >= 2 && byte_at(packet, 1) == 2) {
                bootlink::reset_in_update_mode(0);
            }
            return;
        case VornPacketID::EraseNewApp:
            on_erase_new_app(sender);
            return;
        case VornPacketID::WriteNewAppData:
            on_write_new_app_data(packet, sender);
            return;
        case VornPacketID::BootloaderInstall:
            on_bootloader_install(packet, sender);
            return;
        case VornPacketID::CanBaudrate:
            on_can_baudrate(packet, sender);
            return;
        case VornPacketID::AsciiProtocol:
            // The text starts after the id byte. A command not handled here goes to the selected
            // node with its id byte still in front.
            if (!process_one_ascii_command(
                    std::string_view(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1))) {
                forward_to_selected(packet);
            }
            return;
        case VornPacketID::GatewayWrap: {
            vorn::buffer::BufferReader reader(packet.subspan(1));
            const auto node = reader.read<uint8_t>();
            // Two bytes only select a node, while longer packets deliver their payload and leave
            // the selection alone: 5 bytes send 3 to the named node. Selecting an id that
            // is_valid_vorn_id rejects stops forwarding until a ScanBus answer or another
            // selection sets a valid one.
            if (packet.size() == 2) {
                selected_actuator_ = node;
            } else {
                send_to_CAN(node, packet.subspan(2));
            }
            return;
        }
        case VornPacketID::GetVersion:
            // A second byte names the node to ask, which gets a request of just the id byte;
            // without it the gateway answers for itself.
            if (packet.size() > 1) {
                const std::array<std::byte, 1> request{id_byte(VornPacketID::GetVersion)};
                send_to_CAN(byte_at(packet, 1), request);
            } else {
                send_version(sender);
            }
            return;
        case VornPacketID::Reboot:
            // The reset does not return; if it did, control would run on into the PullSingleParam
            // case.
            NVIC_SystemReset();
        case VornPacketID::PullSingleParam:
            on_pull_single_param(packet, sender);
            return;
        case VornPacketID::PushSingleParam:
            on_push_single_param(packet, sender);
            return;
        default:
            // Ids not handled above are meant for the selected node and go there unchanged.
            forward_to_selected(packet);
            return;
    }
}

void AppGateway::forward_to_selected(std::span<const std::byte> packet) {
    // With no valid node selected the packet is dropped without a reply.
    if (is_valid_vorn_id(selected_actuator_)) {
        send_to_CAN(static_cast<uint8_t>(selected_actuator_), packet);
    }
}

void AppGateway::reply_status(vorn::PacketSender* sender, std::byte id, std::byte status) {
    const std::array<std::byte, 2> reply{id, status};
    send_packet(reply, sender);
}

void AppGateway::reply_i32(vorn::PacketSender* sender, std::byte id, int32_t value) {
    std::array<std::byte, 5> reply{id};
    // The value starts at offset 1, which is not aligned for an int32_t, so it is copied bytewise,
    // in the byte order of the machine.
    std::memcpy(reply.data() + 1, &value, sizeof value);
    send_packet(reply, sender);
}

// --- firmware download -------------------------------------------------------------------------

void AppGateway::on_erase_new_app(vorn::PacketSender* sender) {
    int result = 0;
    {
        // The inner block ends the lock before the reply is sent, so sending does not happen under
        // it.
        utils::sys_lock_scope_t lock;
        result = flash::erase_zone_if_not_empty(vorn::mock::get_flash_sector(download_sector));
    }
    reply_i32(sender, id_byte(VornPacketID::EraseNewApp), result);
}

void AppGateway::on_write_new_app_data(std::span<const std::byte> packet, vorn::PacketSender* sender) {
    vorn::buffer::BufferReader reader(packet.subspan(1));
    // The reads must follow the packet layout: chunk in 2 bytes, crc in 4, count in 1, then count
    // bytes of data. With the id byte that puts the data at offset 8 and limits it to 255 bytes. A
    // packet shorter than it claims raises in the reader, and no reply is sent.
    const auto chunk = reader.read<uint16_t>();
    const auto crc = reader.read<uint32_t>();
    const auto count = reader.read<uint8_t>();
    const std::span<const std::byte> data = reader.read_bytes(count);
    const int32_t result = bootlink::remote_write_data(vorn::mock::get_flash_sector(download_sector), chunk, crc, data);
    reply_i32(sender, id_byte(VornPacketID::WriteNewAppData), result);
}

void AppGateway::on_bootloader_install(std::span<const std::byte> packet, vorn::PacketSender* sender) {
    // The flag is optional: a packet without byte 1 counts as false, and update_bootloader is
    // called either way.
    const bool install = packet.size() >= 2 && byte_at(packet, 1) != 0;
    int32_t result = 0;
    {
        utils::sys_lock_scope_t lock;
        result = bootlink::update_bootloader(install);
    }
    reply_status(sender, id_byte(VornPacketID::BootloaderInstall), result == 0 ? SUCCESS_CODE : ERROR_CODE);
}

// --- configuration -----------------------------------------------------------------------------

gw_configuration AppGateway::read_stored_configuration() {
    gw_configuration conf{};
    // The record is the raw bytes of the struct, so changing the layout of gw_configuration
    // changes how records already stored are read.
    if (eeprom::read_bytes(std::as_writable_bytes(std::span(&conf, 1)), configuration_vaddr) !=
        eeprom::RetCode::success) {
        // A failed read may have filled part of conf, so it is reset to the defaults as a whole.
        conf = gw_configuration{};
    }
    return conf;
}

eeprom::RetCode AppGateway::store_configuration(const gw_configuration& conf) {
    utils::sys_lock_scope_t lock;
    return eeprom::write_bytes(std::as_bytes(std::span(&conf, 1)), configuration_vaddr,
                               configuration_table::VirtAddVarTab, store_timeout);
}

void AppGateway::on_can_baudrate(std::span<const std::byte> packet, vorn::PacketSender* sender) {
    const std::byte id = id_byte(VornPacketID::CanBaudrate);
    // Two bytes set the rate; any other length asks for the current one, which is returned as a
    // 32-bit value.
    if (packet.size() != 2) {
        reply_i32(sender, id, static_cast<int32_t>(configuration_.can_baudrate));
        return;
    }
    const uint8_t code = byte_at(packet, 1);
    if (!is_valid_baudrate(code)) {
        reply_status(sender, id, ERROR_CODE);
        return;
    }
    const std::array<std::byte, 2> announcement{id, packet[1]};
    // Has to go out before the controller is taken down below, while the nodes still listen at the
    // old rate.
    send_to_CAN(comm::can::broadcast_id, announcement);
    chThdSleepMilliseconds(baudrate_switch_delay_ms);
    const auto rate = static_cast<CAN_Baudrate>(code);
    // The live rate changes before the store is tried, so an error status at the end means the
    // rate was not saved, not that the switch failed.
    configuration_.can_baudrate = rate;
    can_.deinit_hw();
    can_.set_baudrate(rate);
    can_.init_hw(true);
    // Only the rate is stored: what was pushed without the store flag stays
    // live until the next start, as it would without this change.
    gw_configuration stored = read_stored_configuration();
    // If no record could be read, the defaults are the base and get stored together with the rate.
    stored.can_baudrate = rate;
    reply_status(sender, id, store_configuration(stored) == eeprom::RetCode::success ? SUCCESS_CODE : ERROR_CODE);
}

void AppGateway::on_pull_single_param(std::span<const std::byte> packet, vorn::PacketSender* sender) {
    if (packet.size() < 3) {
        return;
    }
    // The index is byte 2; byte 1 is not looked at here. A packet that is too short or an unknown
    // index gets no reply.
    const reflexio::member_descriptor_t* member = parameter(byte_at(packet, 2));
    if (member == nullptr) {
        return;
    }
    packet_buffer_[0] = id_byte(VornPacketID::PullSingleParam);
    // The value follows the id directly and the index is not repeated, so the host must remember
    // which parameter it asked for.
    const size_t size = member->serialize_value(std::span(packet_buffer_).subspan(1), &configuration_);
    send_packet(std::span(packet_buffer_).first(1 + size), sender);
}

void AppGateway::on_push_single_param(std::span<const std::byte> packet, vorn::PacketSender* sender) {
    if (packet.size() < 3) {
        return;
    }
    // Byte 1 is the store flag, byte 2 the index, and the value starts at byte 3.
    const uint8_t index = byte_at(packet, 2);
    const reflexio::member_descriptor_t* member = parameter(index);
    if (member == nullptr) {
        return;
    }
    const std::span<const std::byte> value = packet.subspan(3);
    if (value.empty()) {
        APP_THROW(reflexio::PartialDeserializationException, member->name, ": no data left for deserialization of",
                  reflexio::record_type_name<gw_configuration>());
    }
    // Only too few bytes are refused; extra ones after the value are let through.
    if (value.size() < member->serial_size()) {
        APP_THROW(reflexio::CorruptedDeserializationException, member->name, ": not enough data for deserialization of",
                  reflexio::record_type_name<gw_configuration>(), "required", member->serial_size(), "bytes, found",
                  value.size());
    }
    const std::byte id = id_byte(VornPacketID::PushSingleParam);
    // The value is read into a copy, so one that fails the checks never reaches the live
    // configuration.
    gw_configuration pushed = configuration_;
    member->deserialize_value(value, &pushed);
    // Only the parameter being pushed is checked, and only the node id and the bit rate have a
    // rule; the others pass.
    const bool valid =
        (index != static_cast<uint8_t>(parameter_index::can_bus_id) || is_valid_vorn_id(pushed.can_bus_id)) &&
        (index != static_cast<uint8_t>(parameter_index::can_baudrate) ||
         is_valid_baudrate(static_cast<int>(pushed.can_baudrate)));
    if (!valid) {
        reply_status(sender, id, ERROR_CODE);
        return;
    }
    const uint8_t previous_node_id = configuration_.can_bus_id;
    configuration_ = pushed;
    // With store flag 0 the value stays live until the next start and success is reported.
    // Otherwise the whole live configuration is written, including earlier pushes made without the
    // flag.
    const bool stored = byte_at(packet, 1) == 0 || store_configuration(configuration_) == eeprom::RetCode::success;
    reply_status(sender, id, stored ? SUCCESS_CODE : ERROR_CODE);
    // The bus takes the new node id only after the reply has gone out, and only if the id really
    // changed.
    if (configuration_.can_bus_id != previous_node_id) {
        can_.set_node_id(configuration_.can_bus_id);
    }
}

// --- version -----------------------------------------------------------------------------------

void AppGateway::send_version(vorn::PacketSender* sender) {
    // The reply is the id byte followed by text fields joined by '|'. The label contains one '|'
    // itself, which makes the compiler the second field. If the fields do not fit into
    // packet_buffer_, the writer raises and nothing is sent.
    ReplyWriter writer(packet_buffer_);
    writer.put(id_byte(VornPacketID::GetVersion));
    writer.put(build_label);
    writer.put("|");
    writer.put(version::compilation_timestamp());
    writer.put("|");
    writer.put(version::git_rev());
    writer.put("|");
    writer.put(get_name());
    writer.put("|");
    // Kept in a local because the view handed to put points into it.
    const auto uid = hw::uid_text();
    writer.put(std::string_view(uid.data(), uid.size()));
    send_packet(writer.written(), sender);
}

}  // namespace vorn::gateway

#include "mc/commands/commands_handler.hpp"

#include "mc/vorn_mc.hpp"

#include <array>
#include <cstring>

namespace vorn {

namespace {

// Id byte plus every member of the feed at most: 83 bytes.
constexpr size_t upload_capacity = 1 + reflexio::binary_size<feed_state_t>();
thread_local std::array<std::byte, upload_capacity> upload_buffer{};

}  // namespace

CommandsHandler::CommandsHandler(vorn_mc_t& core) : commands::CommandsHandler(ascii_reply_id), mc(core) {}

void CommandsHandler::upload_state() {
    upload_buffer[0] = get_state_id;
    size_t size = 1;
    const uint64_t mask = mc.upload_mask;
    for (size_t i = 0; i < feed_state_t::s_member_var_register.size(); ++i) {
        if ((mask >> i) & 1u) continue;
        const reflexio::member_descriptor_t* member = feed_state_t::s_member_var_register[i];
        size += member->serialize_value(std::span<std::byte>(upload_buffer).subspan(size), &mc.feed);
    }
    send_packet(std::span<const std::byte>(upload_buffer.data(), size), nullptr);
}

void CommandsHandler::send_fault_state() {
    const std::array<std::byte, 3> packet{fault_feed_id, fault_notification, static_cast<std::byte>(mc.get_fault())};
    send_packet(packet, nullptr);
}

void CommandsHandler::send_hfi_L(uint8_t index, float inductance_uh) {
    std::array<std::byte, 6> packet{hfi_inductance_id, std::byte{index}};
    std::memcpy(packet.data() + 2, &inductance_uh, sizeof(float));
    send_packet(packet.data(), packet.size());
}

void CommandsHandler::process_packet_impl(std::span<const std::byte> /*packet*/, PacketSender* /*sender*/) {
    // The host packets are dispatched by the command layer; none is handled
    // here yet.
}

bool CommandsHandler::has_reply(std::byte /*packet_id*/) const { return false; }

}  // namespace vorn

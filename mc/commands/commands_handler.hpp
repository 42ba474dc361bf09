// vorn::CommandsHandler: the actuator's command layer. Every packet a
// transport decodes reaches it through the base (commands::CommandsHandler),
// and it sends the packets the firmware emits on its own: the state feed, the
// fault notifications and the HFI inductance points.
//
// This is the part the firmware core needs. The dispatch of host packets
// (setpoints, state, faults, configuration, text shell) is the command
// layer's own work and is added to `process_packet_impl`; until then every
// host packet is ignored.
//
// Threads: packets are handled on the processing thread of the transport that
// delivered them; `upload_state` and `send_fault_state` run on "control::feed"
// and use buffers of their own. All are fibers of the device's sim thread.
#pragma once

#include "comm/device/commands_handler.hpp"

#include <cstdint>

namespace vorn {

class vorn_mc_t;

class CommandsHandler : public commands::CommandsHandler {
public:
    static constexpr std::byte ascii_reply_id{21};
    static constexpr std::byte get_state_id{235};
    static constexpr std::byte fault_feed_id{20};
    static constexpr std::byte fault_notification{5};
    static constexpr std::byte hfi_inductance_id{76};

    explicit CommandsHandler(vorn_mc_t& core);

    // [235][the feed members whose upload-mask bit is clear] to the recorded
    // sender.
    void upload_state();
    // [20, 5, present fault] to the recorded sender.
    void send_fault_state();
    // [76, index, float32 uH] through the handler's own sender.
    void send_hfi_L(uint8_t index, float inductance_uh);

protected:
    void process_packet_impl(std::span<const std::byte> packet, PacketSender* sender) override;
    bool has_reply(std::byte packet_id) const override;

private:
    vorn_mc_t& mc;
};

}  // namespace vorn

/*
 * Wraps each outgoing payload in a CAN frame and publishes it on the bus currently set.
 */
#include "mock/devices/sim_can_adapter.hpp"

#include "mock/devices/can_bus.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/make_string.hpp"

namespace vorn {

void SimCANAdapter::send_one_frame(ControllerID destination, CANPacketId kind, const std::byte* data, uint8_t length) {
    const auto frame =
        ::comm::can::CANBus::make_frame(::comm::can::make_can_id(get_node_id(), kind, destination), data, length);
    ::comm::can::CANBus* bus = bus_.load();
    // Tests the one loaded copy, so a concurrent set_bus cannot turn the pointer null before
    // publish_frame is called.
    if (bus == nullptr) {
        app_utils::BlockIndent(
            app_utils::make_string(app_utils::parsePrettyFunction(__PRETTY_FUNCTION__), "CAN is not plugged"), false);
        return;
    }
    bus->publish_frame(frame, get_node_id(), this, get_baudrate());
}

}  // namespace vorn

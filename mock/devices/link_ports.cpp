/*
 * Checks and builds the extended-identifier frames for the simulated bus, and defines each sim
 * thread's link pointers.
 */
#include "mock/devices/link_ports.hpp"

#include "app_utils/exception.hpp"

#include <cstring>

namespace comm::can {

rx_can_frame_t bus_port_t::frame_of(uint32_t id, const std::byte* data, uint8_t length) {
    if (id > max_extended_id) APP_THROW(app_utils::Exception, "CAN (Extended) ID must not exceed 29 bits");
    if (length > max_frame_payload) APP_THROW(app_utils::Exception, "max CAN payload exceeded:", int{length});
    rx_can_frame_t frame;
    frame.id = id;
    frame.extended = 1;
    frame.length = length;
    // An empty frame may come with null data, which memcpy must not be given even for zero bytes.
    if (length != 0) std::memcpy(frame.data, data, length);
    return frame;
}

frame_ptr bus_port_t::make_frame(uint32_t id, const std::byte* data, uint8_t length) {
    // frame_of runs first, so a refused frame raises before anything is allocated.
    return std::make_shared<const rx_can_frame_t>(frame_of(id, data, length));
}

}  // namespace comm::can

namespace vorn::mock {

thread_local constinit link_ptr<serial_pipe_port_t> usb_connection;
thread_local constinit link_ptr<HybridThread> usb_reader;
thread_local constinit link_ptr<serial_pipe_port_t> uart_connection;
thread_local constinit link_ptr<comm::can::BusAdapter> initialized_can_adapter;
thread_local constinit link_ptr<comm::can::bus_port_t> plugged_can_bus;

}  // namespace vorn::mock

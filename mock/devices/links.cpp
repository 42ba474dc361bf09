#include "mock/devices/links.hpp"

namespace vorn::mock {

thread_local constinit link_ptr<MockConnection> usb_connection;
thread_local constinit link_ptr<HybridThread> usb_reader;
thread_local constinit link_ptr<MockConnection> uart_connection;
thread_local constinit link_ptr<comm::can::BusAdapter> initialized_can_adapter;
thread_local constinit link_ptr<comm::can::CANBus> plugged_can_bus;

}  // namespace vorn::mock

/*
 * Gives the link pointers their storage; constant initialisation makes each null before code of a
 * new thread reads it.
 */
#include "mock/devices/links.hpp"

namespace vorn::mock {

constinit thread_local MockConnection* usb_connection = nullptr;
constinit thread_local HybridThread* usb_reader = nullptr;
constinit thread_local MockConnection* uart_connection = nullptr;
constinit thread_local CANAdapter* initialized_can_adapter = nullptr;
constinit thread_local comm::can::CANBus* plugged_can_bus = nullptr;

}  // namespace vorn::mock

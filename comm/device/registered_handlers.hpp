// The serial transports of a device, as its periodic checks and its
// communication report reach them: the USB slot and the UART slot, filled by
// the transports when they start. Per device (thread-local to its sim thread),
// so one device's checks never tick another device's transports.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "comm/packet_handler.hpp"

namespace comm {

struct registered_handlers_t {
    vorn::PacketHandler* usb = nullptr;
    vorn::PacketHandler* uart = nullptr;
};

APP_MODULE_LOCAL extern thread_local constinit registered_handlers_t registered_handlers;

// One receive time-out tick of each registered handler, USB first; the
// firmware's checks call it every millisecond.
void tick_registered_handlers();

}  // namespace comm

/*
 * Passes the receive time-out tick to the calling thread's own USB and UART transports, skipping a
 * slot that is still null.
 */
#include "comm/device/registered_handlers.hpp"
#include "app_utils/thread_local_address.hpp"

namespace comm {

APP_MODULE_LOCAL thread_local constinit registered_handlers_t registered_handlers;

void tick_registered_handlers() {
    if (registered_handlers.usb != nullptr) {
        registered_handlers.usb->rx_timeout_tick();
    }
    if (registered_handlers.uart != nullptr) {
        registered_handlers.uart->rx_timeout_tick();
    }
}

}  // namespace comm

/*
 * Runs the firmware's USB serial calls through a temporary usb_endpoint_t; reader and connection
 * outlive it in the thread's link variables.
 */
#include "mock/devices/usb_serial.hpp"

#include "mock/devices/link_ports.hpp"

namespace comm::usb::serial {

namespace {

// Built on every call: the link variables belong to the calling sim thread.
vorn::mock::usb_endpoint_t<vorn::mock::serial_pipe_port_t, vorn::mock::link_ptr<vorn::mock::serial_pipe_port_t>,
                           vorn::mock::link_ptr<HybridThread>>
endpoint() {
    return {vorn::mock::usb_connection, vorn::mock::usb_reader};
}

}  // namespace

void init(HybridThread* reader) { endpoint().init(reader); }

// Clears only the reader, so is_active turns false while send_buffer still delivers to a plugged
// pipe.
void stop() { endpoint().stop(); }

bool is_active() { return endpoint().is_active(); }

unsigned configured_cnt() { return 1; }

void send_buffer(const std::byte* data, size_t length) { endpoint().send_buffer(data, length); }

// Constant, since send_buffer keeps no timeout count.
unsigned get_write_timeout_count() { return 0; }

int stream_get_blocking() { return endpoint().stream_get_blocking(); }

}  // namespace comm::usb::serial

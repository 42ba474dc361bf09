#include "mock/devices/usb_serial.hpp"

#include "mock/devices/links.hpp"

// init, send_buffer and stream_get_blocking run usb_endpoint_t on the pipe
// type; they are defined with the pipe (usb_serial_link.cpp).
namespace comm::usb::serial {

void stop() { vorn::mock::usb_reader = nullptr; }

bool is_active() { return vorn::mock::usb_reader != nullptr; }

unsigned configured_cnt() { return 1; }

unsigned get_write_timeout_count() { return 0; }

}  // namespace comm::usb::serial

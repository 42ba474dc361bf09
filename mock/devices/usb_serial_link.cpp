#include "mock/devices/links.hpp"
#include "mock/devices/mock_connection.hpp"
#include "mock/devices/usb_serial.hpp"

namespace comm::usb::serial {

namespace {

// Built on every call: the link variables belong to the calling sim thread.
vorn::mock::usb_endpoint_t<vorn::mock::MockConnection, vorn::mock::link_ptr<vorn::mock::MockConnection>,
                           vorn::mock::link_ptr<HybridThread>>
endpoint() {
    return {vorn::mock::usb_connection, vorn::mock::usb_reader};
}

}  // namespace

void init(HybridThread* reader) { endpoint().init(reader); }

void send_buffer(const std::byte* data, size_t length) { endpoint().send_buffer(data, length); }

int stream_get_blocking() { return endpoint().stream_get_blocking(); }

}  // namespace comm::usb::serial

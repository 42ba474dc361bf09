// The firmware side of a simulated serial link, for small test devices that
// stand in for a firmware: a packet endpoint on the link, and the loop of a
// firmware thread that reads the UART link into it. Kept apart from
// helpers.hpp, as it brings the simulated links' namespace (vorn::mock) into
// whatever includes it. Header-only and without a test framework: the Python
// tests' probe module, which links none of the libraries, uses it too.
//
// Threads: a sim thread's fibers only.
#pragma once

#include "comm/packet_handler.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/link_ports.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace vorn::testing {

// A firmware's packet endpoint on one simulated serial link: process_byte
// decodes what the host sent, on_packet decides what to do with each packet,
// and what it sends goes byte by byte to the host side of `link` while that
// is plugged.
struct LinkEndpoint : BufferedPacketHandler<512> {
    std::function<void(LinkEndpoint&, const std::vector<std::byte>&)> on_packet;
    vorn::mock::link_ptr<vorn::mock::serial_pipe_port_t>* link = nullptr;

    void process_impl(const std::byte* data, size_t size) override {
        on_packet(*this, std::vector<std::byte>(data, data + size));
    }
    void send_impl(const std::byte* data, size_t size) override {
        if (vorn::mock::serial_pipe_port_t* connection = link->get()) {
            for (size_t i = 0; i < size; ++i)
                connection->get_owner().process_byte(data[i]);
        }
    }
};

// The body of a firmware thread that serves the device's UART link for good:
// every byte of the plugged link to `endpoint`, waiting for bytes on the
// link's event, and a look every millisecond while it is unplugged.
[[noreturn]] inline void serve_uart_link(DataReceiver& endpoint) {
    for (;;) {
        if (vorn::mock::serial_pipe_port_t* connection = vorn::mock::uart_connection.get()) {
            std::byte byte{};
            if (connection->pop_data(byte))
                endpoint.process_byte(byte);
            else
                connection->wait_data_thread_local();
        } else {
            chThdSleepMilliseconds(1);
        }
    }
}

}  // namespace vorn::testing

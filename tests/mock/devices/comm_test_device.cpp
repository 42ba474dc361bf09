/*
 * Runs a small firmware inside the simulation and records what reaches it, so that a test can
 * compare both ends of a link. On each boot firmware_main starts the offered links: a reader
 * thread pulls USB bytes into a LinkEndpoint, a fiber serves UART, and the CAN adapter joins the
 * plugged bus. Packets decoded on either serial link meet in one callback, which stores them and
 * then replies. The records are shared with the test's threads, so they are handed out as copies
 * taken under a mutex, and firmware_ready tells when the links are up.
 */
#include "comm_test_device.hpp"

#include "tests/support/link_endpoint.hpp"

#include "mock/devices/hw.can.hpp"
#include "mock/devices/link_ports.hpp"

#include <chrono>

namespace vorn::testing {

namespace {

constexpr std::byte version_id{230};

// One byte of the USB link; -1 once the link is unplugged.
int stream_get_blocking() {
    if (mock::usb_connection.get() == nullptr) {
        chThdYield();
        return -1;
    }
    // The link is looked up again on each pass: a wait may end without a byte, or because the link
    // went away, and a null link then ends the loop with -1.
    while (mock::serial_pipe_port_t* connection = mock::usb_connection.get()) {
        std::byte byte{};
        if (connection->pop_data(byte)) return std::to_integer<int>(byte);
        connection->wait_data_thread_local();
    }
    return -1;
}

}  // namespace

// --- IdleSim -------------------------------------------------------------------------------

IdleSim::IdleSim(std::string_view name)
    : SimulationController(
          [] {
              for (;;)
                  chThdSleepMilliseconds(1);
          },
          name) {
    // Started, so that tasks injected from now on are kept for its run.
    init(false);
}

IdleSim::~IdleSim() {
    // An exception that left a destructor would terminate the test program.
    try {
        stop();
    } catch (...) {
    }
}

// --- TestCanAdapter ------------------------------------------------------------------------

void TestCanAdapter::can_msg_signals() {
    if (!::mock::is_in_interrupt_context) outside_isr.store(true);
    {
        std::lock_guard lock(mutex);
        // Copies the slot that get_next_blank_frame() handed out, so this has to come before
        // write_index moves on.
        frames.push_back(ring[write_index]);
        times.push_back(now_us());
    }
    if (const size_t left = room.load(); left != SIZE_MAX && left > 0) room.store(left - 1);
    write_index = (write_index + 1) % ring.size();
    // Nothing else moves read_index, so a ring of 64 takes 63 frames without a drop; the 64th
    // wraps write_index to 0 and counts the first, and each later frame counts one more.
    if (write_index == read_index) {
        drops.fetch_add(1);
        read_index = (read_index + 1) % ring.size();
    }
}

std::vector<comm::can::rx_can_frame_t> TestCanAdapter::received() const {
    std::lock_guard lock(mutex);
    return frames;
}

std::vector<int64_t> TestCanAdapter::received_at() const {
    std::lock_guard lock(mutex);
    return times;
}

size_t TestCanAdapter::num_received() const {
    std::lock_guard lock(mutex);
    return frames.size();
}

// --- TestCommDevice ------------------------------------------------------------------------

TestCommDevice::TestCommDevice(std::string_view name, links_t links, std::string version)
    : CommSimController([this] { firmware_main(); }, name), links(links), version(std::move(version)) {}

// Stops while can, mutex and packets still exist, since the firmware uses them as long as it runs.
TestCommDevice::~TestCommDevice() { stop_and_log_error(); }

void TestCommDevice::run_until_init_done() {
    run_while([this] { return !firmware_ready.load(); });
}

void TestCommDevice::wait_messages_processed() {
    run_until_input_processed([] { return true; });
}

void TestCommDevice::sim_thread_local_init_hook() {
    // Clears the flag of an earlier run, so that run_until_init_done() waits until firmware_main
    // has set it again.
    firmware_ready.store(false);
    CommSimController::sim_thread_local_init_hook();
}

void TestCommDevice::request_reboot() {
    inject_custom_task_ll([] { throw reboot_exception_t(); }, run_now_value);
}

void TestCommDevice::transmit_can(uint32_t id, bytes_t data) {
    inject_custom_task_ll(
        [this, id, data = std::move(data)] {
            if (mock::plugged_can_bus.get() != nullptr)
                hw::can::transmit(can, can.get_baudrate(), id, data.data(), static_cast<uint8_t>(data.size()));
        },
        run_now_value);
}

std::vector<bytes_t> TestCommDevice::firmware_packets() const {
    std::lock_guard lock(mutex);
    return packets;
}

void TestCommDevice::firmware_main() {
    boots.fetch_add(1);
    const auto on_packet = [this](LinkEndpoint& endpoint, const bytes_t& packet) {
        {
            // The lock ends before the reply is sent, so firmware_packets() is not held up by the
            // link.
            std::lock_guard lock(mutex);
            packets.push_back(packet);
        }
        bytes_t reply = packet;
        if (!packet.empty() && packet[0] == version_id) {
            reply = {version_id};
            const bytes_t text = bytes_of(version);
            reply.insert(reply.end(), text.begin(), text.end());
        }
        endpoint.send_packet(reply.data(), reply.size());
    };
    thread_local LinkEndpoint usb;
    thread_local LinkEndpoint uart;
    usb.on_packet = on_packet;
    usb.link = &mock::usb_connection;
    uart.on_packet = on_packet;
    uart.link = &mock::uart_connection;

    if (links.usb && links.serve_usb) {
        thread_local TestReaderThread usb_read([this] {
            int c = 0;
            while ((c = stream_get_blocking()) >= 0)
                usb.process_byte(static_cast<std::byte>(c));
            reads_ended.fetch_add(1);
        });
        usb_read.start(NORMALPRIO);
        reader.store(&usb_read);
        // The USB endpoint's start: the reader is handed to a plugged link.
        mock::usb_reader = &usb_read;
        if (mock::serial_pipe_port_t* connection = mock::usb_connection.get()) {
            connection->set_reader_thread(&usb_read);
            connection->on_plug();
        }
    }
    if (links.uart) {
        // The lambda can name uart without a capture because thread_local variables have static
        // storage duration; a capture would rule out the conversion to a plain function pointer.
        chThdCreateStatic(
            nullptr, 0, NORMALPRIO, [](void*) { serve_uart_link(uart); }, nullptr);
    }
    if (links.can) {
        // The CAN hardware start.
        mock::initialized_can_adapter = &can;
        if (comm::can::bus_port_t* bus = mock::plugged_can_bus.get()) bus->connect_node(can);
    }
    // Set last, so that whoever waits for it finds the readers started and the CAN node connected.
    firmware_ready.store(true);
    for (;;)
        chThdSleepMilliseconds(100);
}

}  // namespace vorn::testing

/*
 * Runs the firmware of a simulated test device and gives the test thread access to it. The
 * firmware's main function builds the adapters around one handler, starts them, sets a ready flag
 * and then only sleeps, while other threads move the packets. The handler first notes each packet
 * in a list behind a mutex, then answers or echoes it. The firmware belongs to its sim thread, so
 * tests wait for the ready flag and then reach it through tasks run there.
 */
#include "transport_device.hpp"

#include "comm/buffer_reader.hpp"
#include "comm/device/registered_handlers.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/threads/looping_thread.hpp"

namespace vorn::testing {

namespace {

// Empty until firmware_main has run on this thread, and firmware() does not check for that.
thread_local std::unique_ptr<firmware_t> device_firmware;

// The firmware's 1 ms checks: the serial framing time-outs.
class checks_thread_t final : public PeriodicThread {
public:
    checks_thread_t() : PeriodicThread("control::checks", 1000) {}
    void run_inside_loop() override { ::comm::tick_registered_handlers(); }
};

}  // namespace

bytes_t random_bytes(std::mt19937& rng, size_t n) {
    bytes_t out(n);
    for (auto& b : out)
        b = static_cast<std::byte>(rng() & 0xFF);
    return out;
}

void RecordingHandler::process_packet_impl(std::span<const std::byte> packet, PacketSender* sender) {
    device_.record(packet, sender);
    if (packet[0] == version_id) {
        // The leading blank holds the place of the id, which overwrites it.
        bytes_t reply = bytes_of(" vorn_test-1.0.0");
        reply[0] = version_id;
        send_packet(reply, sender);
    } else if (packet[0] == read_id) {
        buffer::BufferReader reader(packet.subspan(1));
        const auto value = reader.read<uint32_t>();
        bytes_t reply{read_id, SUCCESS_CODE};
        // Lowest byte first, as in the request: a body of 1 2 3 4 comes back as 1 2 3 4.
        for (int i = 0; i < 4; ++i)
            reply.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
        send_packet(reply, sender);
    } else if (device_.echo.load()) {
        send_packet(packet, sender);
    }
}

TransportDevice::TransportDevice(std::string_view name, transport_options_t options)
    : CommSimController([this] { firmware_main(); }, name), options_(options) {}

// Stops the simulation while the members that its threads use, such as the mutex and the list,
// still exist.
TransportDevice::~TransportDevice() { stop_and_log_error(); }

firmware_t& TransportDevice::firmware() { return *device_firmware; }

void TransportDevice::sim_thread_local_init_hook() {
    ready.store(false);
    CommSimController::sim_thread_local_init_hook();
}

void TransportDevice::run_until_init_done() {
    run_while([this] { return !ready.load(); });
}

// Looks at USB and UART only; CAN tests have to wait for their packets themselves.
void TransportDevice::wait_messages_processed() {
    run_until_input_processed([] { return firmware().usb.process_done() && firmware().uart.process_done(); });
}

void TransportDevice::with_firmware(const std::function<void(firmware_t&)>& f) {
    run_custom_task(
        "with_firmware", [&f] { f(firmware()); }, true, true);
}

void TransportDevice::post_to_firmware(std::function<void(firmware_t&)> f) {
    // Owns the function, because the caller may have returned before it runs.
    inject_custom_task_ll([f = std::move(f)] { f(firmware()); }, run_now_value);
}

void TransportDevice::record(std::span<const std::byte> packet, PacketSender* sender) {
    firmware_t& fw = firmware();
    const char* via = sender == &fw.usb ? "usb" : sender == &fw.uart ? "uart" : sender == &fw.can ? "can" : "none";
    std::lock_guard lock(mutex_);
    received_.push_back({bytes_t(packet.begin(), packet.end()), via});
}

std::vector<received_t> TransportDevice::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

size_t TransportDevice::num_received() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

void TransportDevice::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

void TransportDevice::firmware_main() {
    utils::sys_lock_scope_t::init();
    device_firmware = std::make_unique<firmware_t>(*this, options_.can_buffers);
    firmware_t& fw = *device_firmware;
    fw.usb.init();
    fw.uart.init(115200);
    fw.can.init(options_.can_node, true);
    thread_local checks_thread_t checks;
    checks.start(NORMALPRIO);
    // Set last, so a waiting test finds all transports started.
    ready.store(true);
    for (;;)
        chThdSleepMilliseconds(100);
}

}  // namespace vorn::testing

#include "client/serial_vorn_sim.hpp"

#include "app_utils/make_string.hpp"
#include "mock/devices/comm_simulation_controller.hpp"

namespace vorn {

SerialVornSim::SerialVornSim(ConnectionType connection_type, std::shared_ptr<CommSimController> device)
    : connection_type(connection_type), device(std::move(device)) {}

std::shared_ptr<CommSimController> SerialVornSim::getConnectionOrThrow(bool must_be_open) const {
    if (must_be_open && !is_open)
        throw SerialPortNotOpenedException(app_utils::make_string(port_name, "serial conn not open"));
    if (auto alive = device.lock()) return alive;
    throw SerialPortNotOpenedException(app_utils::make_string(port_name, "serial conn not responding"));
}

void SerialVornSim::throwIOException() const {
    throw SerialIOException(__FILE__, __LINE__, port_name + " is not responding");
}

void SerialVornSim::open() {
    const auto sim = getConnectionOrThrow(false);
    const bool plugged = sim->is_plugged(connection_type);
    if (plugged && sim->has_serial(connection_type)) {
        is_open = true;
        if (sim->is_tracking_real_time()) return;
        throw NewTimeSourceException(sim);
    }
    throw SerialPortNotOpenedException(
        app_utils::make_string(port_name, connection_type, plugged ? "unresponsive" : "not plugged-in"));
}

void SerialVornSim::close() {
    if (is_open) {
        if (const auto sim = device.lock()) sim->discard_host_link(connection_type);
    }
    is_open = false;
}

void SerialVornSim::setTimeout(uint32_t /*read_ms*/, uint32_t write_ms) {
    write_timeout = std::chrono::milliseconds(write_ms);
}

size_t SerialVornSim::write(std::span<const std::byte> data) {
    size_t taken = 0;
    if (!getConnectionOrThrow(true)->receive_bytes(connection_type, data, taken, write_timeout)) throwIOException();
    if (taken != data.size()) {
        throw SerialIOException(__FILE__, __LINE__,
                                app_utils::make_string(port_name, "write timed out: the device took", taken, "of",
                                                       data.size(), "bytes within", write_timeout.count(),
                                                       "ms: its pipe is full of bytes it has not read"));
    }
    return data.size();
}

size_t SerialVornSim::read(std::span<std::byte> data) {
    if (!getConnectionOrThrow(true)->pop_bytes(connection_type, data)) throwIOException();
    return data.size();
}

size_t SerialVornSim::available() {
    size_t count = 0;
    if (!getConnectionOrThrow(true)->available_bytes(connection_type, count)) throwIOException();
    return count;
}

}  // namespace vorn

#pragma once
// The host's serial port over a simulated device: the facade that
// SerialConnWrapper attaches when it opens a mock port. Reads and writes go to
// the device's byte pipes of one link; a device that is gone, unplugged or
// without that link is reported through the serial library's exception types,
// so the packet handler treats a simulated port like a real one.
//
// The facade refers to the device weakly: the mock-device registry owns it.
// Each call keeps the device alive for its own duration only.
//
// As a real port does, a write waits for room in the device's pipe for at most
// the write time-out, and fails (serial::IOException) when the device has not
// read enough of what it holds by then. Closing drops what the host left
// behind on the link: a next connection starts on a clean link.
//
// Threads: no lock of its own; the wrapper serialises open and close against
// the other calls (see serial_conn.hpp), and the device's own locks make
// reading and writing from different threads safe.

#include <chrono>
#include <memory>
#include <string>

#include "client/serial_conn.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

class CommSimController;

class SerialVornSim : public SerialConnInterface {
public:
    SerialVornSim(ConnectionType connection_type, std::shared_ptr<CommSimController> device);

    bool isOpen() const override { return is_open; }
    /// Opens when the device's link is plugged and offered. A simulation that does not
    /// track real time raises NewTimeSourceException after opening: the connecting
    /// handler takes the simulation's clock.
    void open() override;
    /// The device drops the bytes left on the link in both directions.
    void close() override;
    /// Every byte, or SerialIOException "<port> write timed out ..." when the device's
    /// pipe has not made room for them within the write time-out.
    size_t write(std::span<const std::byte> data) override;
    /// Keeps the write time-out; the facade never waits to read.
    void setTimeout(uint32_t read_ms, uint32_t write_ms) override;
    size_t read(std::span<std::byte> data) override;
    size_t available() override;
    void setPort(const std::string& name) override { port_name = name; }

    /// The device for the duration of one call; raises PortNotOpenedException
    /// "<port> serial conn not open" (when `must_be_open`) or "... not responding".
    std::shared_ptr<CommSimController> getConnectionOrThrow(bool must_be_open) const;
    [[noreturn]] void throwIOException() const;

private:
    ConnectionType connection_type;
    std::weak_ptr<CommSimController> device;
    bool is_open = false;
    std::string port_name;
    std::chrono::milliseconds write_timeout{0};
};

}  // namespace vorn
